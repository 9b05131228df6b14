"""The render bench: Vellumark's batch host against FFmpeg, ImageMagick and oiiotool stamping the
same frames in the same run, and RenderFrame alone against its in-process floor.

Run by `./vellumark bench` (which builds everything and installs the peers it can):
    python3 bench_render.py WORKDIR

Each case runs every tool once a round, in an order rotated from round to round; the table gives
medians, frames a second, each tool's time over Vellumark's (above 1: Vellumark is faster) and the
bytes the tool wrote. A peer that is not installed is reported as skipped. FFmpeg stamps a sequence in one process
(-threads for its codecs and filters); ImageMagick and oiiotool take one process a frame, as many
at once as there are threads. VM_BENCH_ROUNDS sets the rounds (default 3).
"""

import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

BIN = os.environ["VM_BENCH_BIN"]  # the build's bin/: the programs of both trees
VMRENDER = os.path.join(BIN, "vmrender")
WINE_RUN = os.path.join(BIN, "wine-run")
SERVER = os.path.join(BIN, "vmbatch.exe")
RENDER_FRAME_BENCH = os.path.join(BIN, "render_frame_bench.exe")
PNG_CODEC_BENCH = os.path.join(BIN, "png_codec_bench")
ROUNDS = int(os.environ.get("VM_BENCH_ROUNDS", "3"))
FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"
LINES = ["%d The quick brown fox jumps over the la" % i for i in range(5)]  # 40 characters each
SIZE = 24


def sh(args, **kw):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, **kw)


def have(tool):
    return shutil.which(tool) is not None


def make_plates(work):
    """100 frames of 1080p 16-bit RGBA PNG and 20 frames of 2160p OpenEXR half: gradients with
    noise in every bit, ten (four) distinct frames repeated."""
    png_dir, exr_dir = os.path.join(work, "plates_png"), os.path.join(work, "plates_exr")
    if not os.path.exists(os.path.join(png_dir, "p_0099.png")):
        os.makedirs(png_dir, exist_ok=True)
        for n in range(10):
            sh(["convert", "-size", "1920x1080", "gradient:#%02x4060-#e0c0%02x" % (n * 20, 255 - n * 20),
                "-attenuate", "0.4", "+noise", "Gaussian", "-alpha", "set", "-depth", "16",
                "PNG64:" + os.path.join(png_dir, "p_%04d.png" % n)])
        for n in range(10, 100):
            shutil.copy(os.path.join(png_dir, "p_%04d.png" % (n % 10)), os.path.join(png_dir, "p_%04d.png" % n))
    if not os.path.exists(os.path.join(exr_dir, "p_0019.exr")):
        os.makedirs(exr_dir, exist_ok=True)
        for n in range(4):
            sh(["convert", "-size", "3840x2160", "gradient:#%02x4060-#e0c0a0" % (n * 40), "-attenuate", "0.3",
                "+noise", "Gaussian", "-alpha", "set", "-define", "exr:color-type=RGBA",
                os.path.join(exr_dir, "p_%04d.exr" % n)])
        for n in range(4, 20):
            shutil.copy(os.path.join(exr_dir, "p_%04d.exr" % (n % 4)), os.path.join(exr_dir, "p_%04d.exr" % n))
    return png_dir, exr_dir


def block(work):
    path = os.path.join(work, "bench.vmset")
    args = [WINE_RUN, SERVER, "settings", "new", "-o", path, "--size", str(SIZE), "--color", "1,1,1",
            "--font", "Arial", "--x", "0", "--y", "0"]
    for line in LINES:
        args += ["--line", line]
    with open(os.path.join(work, "settings.log"), "w") as log:
        sh(args, stdout=log, stderr=log)
    return path


def commands(plates, ext, frames, out, vmset, threads=None):
    """name -> command line stamping frames 0..frames-1 of plates/p_%04d.EXT into out/o_%04d.EXT."""
    src, dst = os.path.join(plates, "p_%04d." + ext), os.path.join(out, "o_%04d." + ext)
    last = str(frames - 1)
    vm = [VMRENDER, "render", "--in", src, "--out", dst, "--frames", "0-" + last, "--settings", vmset]
    if threads:
        vm += ["--jobs", str(threads)]
    cmds = {"Vellumark": vm}
    if have("ffmpeg"):
        draw = ",".join("drawtext=fontfile=%s:text='%s':fontsize=%d:fontcolor=white:x=0:y=%d:ft_load_flags=monochrome"
                        % (FONT, line, SIZE, i * SIZE) for i, line in enumerate(LINES))
        ff = ["ffmpeg", "-y", "-v", "error"]
        if threads:
            ff += ["-threads", str(threads), "-filter_threads", str(threads)]
        ff += ["-start_number", "0", "-i", src, "-frames:v", str(frames), "-vf", draw]
        if ext == "png":
            ff += ["-pix_fmt", "rgba64be"]
        else:
            ff += ["-c:v", "exr", "-format", "half", "-pix_fmt", "gbrapf32le"]
        cmds["FFmpeg"] = ff + ["-start_number", "0", dst]
    if have("convert"):
        # One convert a frame, as many at once as the machine has cores (mogrify takes one core).
        im = ["-font", FONT, "-pointsize", str(SIZE), "+antialias", "-fill", "white", "-gravity", "NorthWest"]
        for i, line in enumerate(LINES):
            im += ["-annotate", "+0+%d" % (i * SIZE), line]
        if ext == "png":
            im += ["-depth", "16"]
        script = "printf '%%04d\\n' $(seq 0 %d) | xargs -P %d -I{} convert %s %s %s" % (
            frames - 1, threads or os.cpu_count(), shlex.quote(os.path.join(plates, "p_{}." + ext)),
            " ".join(shlex.quote(a) for a in im), shlex.quote(os.path.join(out, "o_{}." + ext)))
        cmds["ImageMagick"] = ["sh", "-c", script]
    if have("oiiotool"):
        # Likewise: this oiiotool runs the frames of a sequence one after another.
        oi = []
        for i, line in enumerate(LINES):
            oi += ["--text:x=0:y=%d:size=%d:font=%s:color=1,1,1,1" % ((i + 1) * SIZE, SIZE, FONT), line]
        if ext == "exr":
            oi += ["-d", "half"]
        script = "printf '%%04d\\n' $(seq 0 %d) | xargs -P %d -I{} oiiotool %s %s -o %s" % (
            frames - 1, threads or os.cpu_count(), shlex.quote(os.path.join(plates, "p_{}." + ext)),
            " ".join(shlex.quote(a) for a in oi), shlex.quote(os.path.join(out, "o_{}." + ext)))
        cmds["oiiotool"] = ["sh", "-c", script]
    return cmds


def run_case(title, work, plates, ext, frames, vmset, threads=None, only=None):
    names = [n for n in commands(plates, ext, frames, "", vmset, threads) if not only or n in only]
    times = {n: [] for n in names}
    sizes = {}
    for r in range(ROUNDS):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            out = os.path.join(work, "out", name)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            cmd = commands(plates, ext, frames, out, vmset, threads)[name]
            with open(os.path.join(work, "tool.log"), "a") as log:
                start = time.monotonic()
                rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log).returncode
                elapsed = time.monotonic() - start
            written = [f for f in os.listdir(out) if f.endswith("." + ext)]
            if rc != 0 or len(written) != frames:
                raise SystemExit("%s: %s failed (status %d, %d of %d frames); see %s" %
                                 (title, name, rc, len(written), frames, os.path.join(work, "tool.log")))
            times[name].append(elapsed)
            sizes[name] = sum(os.path.getsize(os.path.join(out, f)) for f in written)
    base = statistics.median(times["Vellumark"])
    print("\n%s (%d frames, median of %d)\n" % (title, frames, ROUNDS))
    print("| tool | median s | frames/s | time / Vellumark's | output MB |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name in names:
        m = statistics.median(times[name])
        print("| %s | %.2f | %.1f | %.2f | %.1f |" % (name, m, frames / m, m / base, sizes[name] / 1e6))
    for peer in only or ("FFmpeg", "ImageMagick", "oiiotool"):
        if peer not in names:
            print("| %s | skipped: not installed | | | |" % peer)
    sys.stdout.flush()


def render_frame(work):
    csv = os.path.join(work, "render_frame.csv")
    with open(csv, "w") as out, open(os.path.join(work, "render_frame.log"), "w") as log:
        sh([WINE_RUN, RENDER_FRAME_BENCH], stdout=out, stderr=log)
    print("\nRenderFrame alone against its floor (a zeroed copy of the frame, every row read and written back)\n")
    print("| frame | characters a line | RenderFrame ms | floor ms | ratio |")
    print("| --- | ---: | ---: | ---: | ---: |")
    with open(csv) as f:
        next(f)
        for line in f:
            w, h, chars, render, floor, ratio = line.strip().split(",")
            print("| %sx%s | %s | %s | %s | %s |" % (w, h, chars, render, floor, ratio))


def png_codecs(work, plate):
    csv = os.path.join(work, "png_codecs.csv")
    with open(csv, "w") as out:
        sh([PNG_CODEC_BENCH, plate, work], stdout=out)
    print("\nPNG codecs on one 1080p 16-bit RGBA plate (deflate level 6, median of 5)\n")
    print("| codec | encode ms | bytes | decode ms | reads back the same |")
    print("| --- | ---: | ---: | ---: | --- |")
    with open(csv) as f:
        next(f)
        for line in f:
            print("| %s |" % " | ".join(line.strip().split(",")))


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    print("Machine: %d cores, %s" % (os.cpu_count(), open("/proc/cpuinfo").read().split("model name")[1].split(":")[1].split("\n")[0].strip()))
    png_dir, exr_dir = make_plates(work)
    vmset = block(work)
    png_codecs(work, os.path.join(png_dir, "p_0003.png"))
    run_case("1080p 16-bit RGBA PNG, five 40-character lines at 24 px, all cores", work, png_dir, "png", 100, vmset)
    run_case("The same, 4 threads", work, png_dir, "png", 100, vmset, threads=4, only=("Vellumark", "FFmpeg"))
    run_case("One frame of it", work, png_dir, "png", 1, vmset)
    run_case("2160p OpenEXR half", work, exr_dir, "exr", 20, vmset)
    render_frame(work)


if __name__ == "__main__":
    main()
