"""The render bench: Vellumark's batch host against FFmpeg, ImageMagick and oiiotool stamping the
same frames in the same run, and RenderFrame alone against its in-process floor.

Run by `./vellumark bench [DIR]` (which builds everything and installs the peers it can):
    VM_BENCH_BIN=build/bin python3 bench_render.py WORKDIR

What it holds to:
- Every tool is given the same CPUs (taskset) and told the same number of threads, counted from
  the CPU affinity mask, never from the machine's core count: Vellumark `--jobs N`; FFmpeg
  `-threads N` for its decoder and its encoder and `-filter_threads N`; ImageMagick and oiiotool,
  which take one process a frame, min(N, frames) processes at once, each with N / processes
  threads (`-limit thread`, `--threads`).
- Every peer is run at every compression setting it has for the format (FFmpeg
  `-compression_level 0-9` x `-pred none|mixed`, `-compression_algo`, `-compression`; ImageMagick
  `-quality` levels 0-9 x filters none|adaptive, `-compress`; oiiotool `png:compressionLevel`
  0-9 x `png:filter` default|none, `--compression zip:1-9`, `--compression`) on a few frames; its
  "fastest correct" command is the fastest setting whose output is right and at most 5% larger than
  Vellumark's, and is then timed on the whole case beside the peer's default command.
- Every output of every tool, in every round, is read back by an independent reader (OpenImageIO's
  Python module) and compared with its plate: the sample type asked for (16-bit, 8-bit, half), the
  frame size, no pixel changed outside a generous box around the text, and the text drawn. A tool
  whose output is wrong is printed as wrong, with what was wrong, and its time is not shown.
- Each case runs every command once a round, in an order rotated from round to round; the tables
  give medians, frames a second, the cores each tool kept busy (CPU time over wall time), each
  peer's time over Vellumark's (above 1: Vellumark is faster) and the bytes written.

VM_BENCH_ROUNDS sets the rounds (default 3); VM_BENCH_CASES a comma-separated list of the cases to
run (default all: see CASE_NAMES); VM_BENCH_BIN is the build's bin/ folder (the programs of both trees).
Vellumark's runs use a Wine prefix of the bench's own (WORKDIR/wineprefix), whose server is started
pinned like the case's tools and kept between runs, as it is between a user's runs. So are its
frame servers (VELLUMARK_SERVER_LINGER 3600: the peers' runs between two of Vellumark's take longer
than the default 30 s): each case's first Vellumark run, which starts them, is timed apart from the
rounds and printed beside them, and the cores a run kept busy count the frame servers it took from
the keeper or left with it.
"""

import os
import sys


def _reader_modules_or_reexec():
    """The reader needs Debian's python3-openimageio and python3-numpy: when this Python lacks them
    (another Python first on PATH) and the system's has them, the bench runs under the system's."""
    try:
        import numpy  # noqa: F401
        import OpenImageIO  # noqa: F401
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system] + sys.argv)
        raise SystemExit("bench: the output reader needs python3-openimageio and python3-numpy "
                         "(tools/install-packages bench)")


_reader_modules_or_reexec()

import collections  # noqa: E402
import concurrent.futures  # noqa: E402
import multiprocessing  # noqa: E402
import platform  # noqa: E402
import resource  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import OpenImageIO as oiio  # noqa: E402

BIN = os.path.abspath(os.environ["VM_BENCH_BIN"])
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY = os.path.join(ROOT, "vellumark")  # the user's command, for the end-to-end case
VMRENDER = os.path.join(BIN, "vmrender")
WINE_RUN = os.path.join(BIN, "wine-run")
SERVER = os.path.join(BIN, "vmbatch.exe")
RENDER_FRAME_BENCH = os.path.join(BIN, "render_frame_bench.exe")
PNG_CODEC_BENCH = os.path.join(BIN, "png_codec_bench")
ROUNDS = int(os.environ.get("VM_BENCH_ROUNDS", "3"))
FONT = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"
LINES = ["%d The quick brown fox jumps over the la" % i for i in range(5)]  # 40 characters each
# The same block with per-frame text (--tokens): every line has tokens, each line about as long
# once expanded, so that the run with tokens draws as much as the run without.
TOKEN_LINES = ["%d {var.shot} frame {frame:04} of {frame_end} {timecode}" % i for i in range(5)]
TOKEN_BLOCK = "tokens.vmset"
TOKEN_ARGS = ["--tokens", "--var", "shot=SH042", "--fps", "24", "--timecode-start", "01:00:00:00"]
SIZE = 24  # pixels: the font height and the line pitch
# Where any of the tools may draw, in pixels (x0, y0, x1, y1): the text starts at the top left,
# no glyph is wider than the size, and a sixth line of slack takes descenders and each tool's own
# idea of where a line's top is.
TEXT_BOX = (0, 0, len(LINES[0]) * SIZE, (len(LINES) + 1) * SIZE)
TEXT_PIXELS = 1000  # fewer changed pixels in the box than this: the text was not drawn
SIZE_SLACK = 1.05  # a peer's fastest command may write at most this times Vellumark's bytes
FINALISTS = 3  # the sweep's fastest settings, timed again before one is chosen
RUN_TIMEOUT = 3600  # seconds: a command still running then has hung
MASK = sorted(os.sched_getaffinity(0))


def cpu_list(cpus):
    """taskset's list form of a set of CPU numbers: 0-3,8."""
    cpus, parts, i = sorted(cpus), [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(parts)


def percent(ratio):
    """RATIO - 1 as a signed percentage: +3.8%, -2.2%."""
    return "%+.1f%%" % (round((ratio - 1) * 100, 1) + 0.0)


def say(text=""):
    print(text)
    sys.stdout.flush()


def sh(args, **kw):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, **kw)


# ---------------------------------------------------------------------------------------------
# Plates

Format = collections.namedtuple("Format", "key ext sample what")
PNG16 = Format("png16", "png", "uint16", "16-bit RGBA PNG")
PNG8 = Format("png8", "png", "uint8", "8-bit RGBA PNG")
TIFF16 = Format("tiff16", "tif", "uint16", "16-bit RGBA TIFF, zip")
EXR = Format("exr", "exr", "half", "RGBA OpenEXR half, uncompressed")

# A set of plates: COUNT frames p_0000.EXT ... in DIR, of FMT, WIDTH x HEIGHT.
Plates = collections.namedtuple("Plates", "key dir fmt count width height what")


def pattern(plates):
    return os.path.join(plates.dir, "p_%04d." + plates.fmt.ext)


def link_frames(folder, ext, distinct, count):
    """Frames distinct..count-1 as hard links to the first DISTINCT frames, in turn."""
    for n in range(distinct, count):
        src, dst = (os.path.join(folder, "p_%04d.%s" % (k, ext)) for k in (n % distinct, n))
        if not os.path.exists(dst):
            try:
                os.link(src, dst)
            except OSError:
                shutil.copy(src, dst)


def noise_plate(path, width, height, n, fmt):
    """ImageMagick's gradient with Gaussian noise in every bit, opaque alpha."""
    if fmt is EXR:
        sh(["convert", "-size", "%dx%d" % (width, height), "gradient:#%02x4060-#e0c0a0" % (n * 40 % 256),
            "-attenuate", "0.3", "+noise", "Gaussian", "-alpha", "set", "-define", "exr:color-type=RGBA", path])
    else:
        sh(["convert", "-size", "%dx%d" % (width, height), "gradient:#%02x4060-#e0c0%02x" % (n * 20 % 256, 255 - n * 20 % 256),
            "-attenuate", "0.4", "+noise", "Gaussian", "-alpha", "set", "-depth", "16", "PNG64:" + path])


def gradient_plate(path, width, height, n):
    """A smooth 16-bit gradient with noise in its four low bits only, opaque alpha."""
    rng = np.random.default_rng(n)
    t = np.linspace(0.0, 1.0, height)[:, None, None]
    top = np.array([n * 5000 % 60000, 16448, 24672])
    bottom = np.array([57568, 49344, 65535 - n * 5000 % 60000])
    rgb = top + (bottom - top) * t + np.linspace(0, 2000, width)[None, :, None]
    rgb = np.clip(rgb + rng.integers(0, 16, (height, width, 3)), 0, 65535).astype(np.uint16)
    px = np.concatenate([rgb, np.full((height, width, 1), 65535, np.uint16)], axis=2)
    write_image(path, px, "uint16")


def write_image(path, px, sample):
    out = oiio.ImageOutput.create(path)
    spec = oiio.ImageSpec(px.shape[1], px.shape[0], px.shape[2], sample)
    if not (out and out.open(path, spec) and out.write_image(px) and out.close()):
        raise SystemExit("bench: cannot write %s: %s" % (path, oiio.geterror()))


def converted_plate(src, path, fmt):
    """SRC in another format: oiiotool, keeping every sample (8 bits: rounded)."""
    args = ["oiiotool", src, "-d", fmt.sample]
    if fmt is TIFF16:
        args += ["--compression", "zip"]
    sh(args + ["-o", path])


def make_plates(work):
    """Every set of plates the cases use, each made once in WORK (ten distinct frames, or four at
    2160p, repeated by links): key -> Plates."""
    specs = [
        ("bench16", PNG16, 100, 1920, 1080, "bench plates (noise in every bit)", lambda p, n: noise_plate(p, 1920, 1080, n, PNG16)),
        ("gradient16", PNG16, 100, 1920, 1080, "gradient plates with low-bit noise", lambda p, n: gradient_plate(p, 1920, 1080, n)),
        ("exr", EXR, 20, 3840, 2160, "noise in every bit", lambda p, n: noise_plate(p, 3840, 2160, n, EXR)),
        ("tiff16", TIFF16, 50, 1920, 1080, "the bench plates", None),
        ("png8", PNG8, 50, 1920, 1080, "the bench plates rounded to 8 bits", None),
        ("small16", PNG16, 1000, 640, 360, "noise in every bit", lambda p, n: noise_plate(p, 640, 360, n, PNG16)),
    ]
    plates = {}
    for key, fmt, count, width, height, what, make in specs:
        folder = os.path.join(work, "plates", key)
        distinct = 4 if fmt is EXR else 10
        done = os.path.join(folder, ".made")
        if not os.path.exists(done):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            def one(n, folder=folder, fmt=fmt, make=make):
                path = os.path.join(folder, "p_%04d.%s" % (n, fmt.ext))
                if make:
                    make(path, n)
                else:
                    converted_plate(os.path.join(work, "plates", "bench16", "p_%04d.png" % n), path, fmt)
            with concurrent.futures.ThreadPoolExecutor(len(MASK)) as pool:
                list(pool.map(one, range(distinct)))
            link_frames(folder, fmt.ext, distinct, count)
            open(done, "w").close()
        plates[key] = Plates(key, folder, fmt, count, width, height, what)
    return plates


def settings_block(work, name, lines):
    path = os.path.join(work, name)
    args = [WINE_RUN, SERVER, "settings", "new", "-o", path, "--size", str(SIZE), "--color", "1,1,1",
            "--font", "Arial", "--x", str(TEXT_BOX[0]), "--y", str(TEXT_BOX[1])]
    for line in lines:
        args += ["--line", line]
    with open(os.path.join(work, "settings.log"), "a") as log:
        sh(args, stdout=log, stderr=log)
    return path


# ---------------------------------------------------------------------------------------------
# The tools. A Job is what a command stamps: frames 0..FRAMES-1 of PLATES into OUT/o_%04d.EXT,
# with THREADS threads. A Setting is a peer's options for one compression setting, with the words
# the tables show for it.

Job = collections.namedtuple("Job", "plates frames out threads")
Setting = collections.namedtuple("Setting", "label args")
DEFAULT = "default"


def out_pattern(job):
    return os.path.join(job.out, "o_%04d." + job.plates.fmt.ext)


class Vellumark:
    """vmrender with the bench's settings block (TOKENS: the block with tokens, and TOKEN_ARGS);
    ENTRY: through the user's ./vellumark render."""
    name = "Vellumark"

    def __init__(self, label="Vellumark", extra=(), entry=False, tokens=False):
        self.label, self.entry, self.tokens = label, entry, tokens
        self.extra = list(extra) + (TOKEN_ARGS if tokens else [])

    def argv(self, job, vmset):
        program = [ENTRY] if self.entry else [VMRENDER]
        if self.tokens:
            vmset = os.path.join(os.path.dirname(vmset), TOKEN_BLOCK)
        args = program + ["render", "--in", pattern(job.plates), "--out", out_pattern(job),
                          "--frames", "0-%d" % (job.frames - 1), "--settings", vmset, "--jobs", str(job.threads)]
        if job.plates.fmt is PNG8:
            args += ["--depth", "8"]
        return args + self.extra


class Peer:
    name = None
    programs = ()

    def __init__(self):
        self.program = next((p for p in self.programs if shutil.which(p)), None)

    def available(self):
        return self.program is not None

    def default(self, fmt):
        return Setting(DEFAULT, [])

    def settings(self, fmt):
        """Every compression setting for FMT, the sweep's candidates."""
        raise NotImplementedError

    def argv(self, job, setting):
        raise NotImplementedError

    def version(self):
        raise NotImplementedError


class FFmpeg(Peer):
    """One process a sequence: five drawtext filters, monochrome glyphs. Its chain stays at 16 bits
    (rgba64be -> gbrap16le for drawtext -> rgba64be); OpenEXR goes through gbrapf32le."""
    name = "FFmpeg"
    programs = ("ffmpeg",)
    OUTPUT = {"png16": ["-pix_fmt", "rgba64be"], "png8": ["-pix_fmt", "rgba"],
              "tiff16": ["-pix_fmt", "rgba64le"], "exr": ["-c:v", "exr", "-format", "half", "-pix_fmt", "gbrapf32le"]}

    def default(self, fmt):
        # The case asks for zip TIFF; FFmpeg's own default would be packbits.
        return Setting(DEFAULT, ["-compression_algo", "deflate"] if fmt is TIFF16 else [])

    def settings(self, fmt):
        if fmt is TIFF16:
            return [Setting("-compression_algo " + a, ["-compression_algo", a]) for a in ("deflate", "lzw", "packbits", "raw")]
        if fmt is EXR:
            return [Setting("-compression " + c, ["-compression", c]) for c in ("none", "rle", "zip1", "zip16")]
        return [Setting("-pred %s -compression_level %d" % (p, l), ["-pred", p, "-compression_level", str(l)])
                for p in ("none", "mixed") for l in range(10)]

    def argv(self, job, setting):
        t = str(job.threads)
        draw = ",".join("drawtext=fontfile=%s:text='%s':fontsize=%d:fontcolor=white:x=%d:y=%d:ft_load_flags=monochrome"
                        % (FONT, line, SIZE, TEXT_BOX[0], TEXT_BOX[1] + i * SIZE) for i, line in enumerate(LINES))
        return ([self.program, "-nostdin", "-y", "-v", "error", "-filter_threads", t,
                 "-threads", t, "-start_number", "0", "-i", pattern(job.plates),
                 "-frames:v", str(job.frames), "-vf", draw, "-threads", t]
                + self.OUTPUT[job.plates.fmt.key] + setting.args + ["-start_number", "0", out_pattern(job)])

    def version(self):
        return first_line([self.program, "-version"])


def per_frame_script(job, program_args):
    """sh -c text running PROGRAM_ARGS once a frame ({} is the frame's four digits), as many at
    once as there are threads, and the threads each process gets."""
    processes = max(1, min(job.threads, job.frames))
    each = max(1, job.threads // processes)
    args = [a.replace("{threads}", str(each)) for a in program_args]
    return ["sh", "-c", "printf '%%04d\\n' $(seq 0 %d) | xargs -P %d -I{} %s" % (
        job.frames - 1, processes, " ".join(shlex.quote(a) for a in args))]


def frame_paths(job):
    return (os.path.join(job.plates.dir, "p_{}." + job.plates.fmt.ext),
            os.path.join(job.out, "o_{}." + job.plates.fmt.ext))


class ImageMagick(Peer):
    """One convert a frame: -annotate of each line without antialiasing."""
    name = "ImageMagick"
    programs = ("magick", "convert-im6.q16", "convert")  # Debian's ImageMagick 6 under its own name first
    OUTPUT = {"png16": (["-depth", "16"], "PNG64:"), "png8": (["-depth", "8"], "PNG32:"),
              "tiff16": (["-depth", "16"], ""), "exr": ([], "")}

    def default(self, fmt):
        return Setting(DEFAULT, ["-compress", "Zip"] if fmt is TIFF16 else [])

    def settings(self, fmt):
        if fmt is TIFF16:
            return [Setting("-compress Zip -quality %d" % (l * 10), ["-compress", "Zip", "-quality", str(l * 10)])
                    for l in range(1, 10)]
        if fmt is EXR:
            return [Setting("-compress " + c, ["-compress", c]) for c in ("None", "RLE", "Zip", "ZipS", "Piz")]
        # The tens digit is zlib's level, the ones digit the row filter (0 none, 5 adaptive).
        return [Setting("-quality %d" % (l * 10 + f), ["-quality", str(l * 10 + f)]) for f in (0, 5) for l in range(10)]

    def argv(self, job, setting):
        src, dst = frame_paths(job)
        depth, prefix = self.OUTPUT[job.plates.fmt.key]
        args = [self.program, "-limit", "thread", "{threads}", src, "-font", FONT, "-pointsize", str(SIZE),
                "+antialias", "-fill", "white", "-gravity", "NorthWest"]
        for i, line in enumerate(LINES):
            args += ["-annotate", "+%d+%d" % (TEXT_BOX[0], TEXT_BOX[1] + i * SIZE), line]
        return per_frame_script(job, args + depth + setting.args + [prefix + dst])

    def version(self):
        return first_line([self.program, "-version"])


class Oiiotool(Peer):
    """One oiiotool a frame: --text of each line (its y is the baseline)."""
    name = "oiiotool"
    programs = ("oiiotool",)

    def settings(self, fmt):
        if fmt is TIFF16:
            return [Setting("--compression zip:%d" % l, ["--compression", "zip:%d" % l]) for l in range(1, 10)]
        if fmt is EXR:
            return [Setting("--compression " + c, ["--compression", c]) for c in ("none", "rle", "zip", "zips", "piz")]
        # This OpenImageIO's PNG writer takes its level from png:compressionLevel (not from
        # --compression zip:N) and its row filter from png:filter (0 libpng's choice, 8 none).
        return [Setting("png:compressionLevel %d%s" % (l, " png:filter 8" if f else ""),
                        ["--attrib", "png:compressionLevel", str(l)] + (["--attrib", "png:filter", "8"] if f else []))
                for f in (0, 8) for l in range(10)]

    def argv(self, job, setting):
        src, dst = frame_paths(job)
        args = [self.program, "--threads", "{threads}", src]
        for i, line in enumerate(LINES):
            args += ["--text:x=%d:y=%d:size=%d:font=%s:color=1,1,1,1" % (
                TEXT_BOX[0], TEXT_BOX[1] + (i + 1) * SIZE, SIZE, FONT), line]
        return per_frame_script(job, args + ["-d", job.plates.fmt.sample] + setting.args + ["-o", dst])

    def version(self):
        return first_line([self.program, "--version"])


PEERS = [FFmpeg(), ImageMagick(), Oiiotool()]


def first_line(args):
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "?"


# ---------------------------------------------------------------------------------------------
# The reader: every output against its plate.

_plate_cache = {}


def read_pixels(path):
    """(sample type name, pixels as a height x width x channels array of that type) or a problem."""
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)  # samples as stored, alpha never applied
    image = oiio.ImageInput.open(path, config)
    if not image:
        return None, "unreadable: %s" % oiio.geterror().strip()
    spec = image.spec()
    px = image.read_image(oiio.UNKNOWN)
    image.close()
    if px is None:
        return None, "unreadable: %s" % oiio.geterror().strip()
    bits = spec.get_int_attribute("oiio:BitsPerSample", 0)
    sample = str(spec.format)
    if bits and bits != spec.format.size() * 8:
        sample = "%d-bit" % bits
    return sample, px.reshape(spec.height, spec.width, spec.nchannels)


def as_bits(px):
    """Samples as unsigned integers of their width, so that equality is bit for bit."""
    return px.view({1: np.uint8, 2: np.uint16, 4: np.uint32}[px.dtype.itemsize])


def check_frames(task):
    """Checks outputs against one plate: TASK = (plate, [(frame, output)], sample asked). Answers
    [(frame, problem or None)]."""
    plate_path, outputs, sample = task
    if _plate_cache.get("path") != plate_path:
        _plate_cache.clear()
        _plate_cache["path"] = plate_path
        _plate_cache["pixels"] = read_pixels(plate_path)[1]
    plate = _plate_cache["pixels"]
    x0, y0, x1, y1 = TEXT_BOX
    answers = []
    for frame, path in outputs:
        got, px = read_pixels(path)
        if px is None:
            answers.append((frame, got))
            continue
        if got != sample:
            answers.append((frame, "%s samples where %s were asked" % (got, sample)))
            continue
        if px.shape[:2] != plate.shape[:2]:
            answers.append((frame, "%dx%d, not %dx%d" % (px.shape[1], px.shape[0], plate.shape[1], plate.shape[0])))
            continue
        if px.shape[2] == 3 and plate.shape[2] == 4:  # no alpha stored: opaque
            opaque = np.full(px.shape[:2] + (1,), 1 if px.dtype.kind == "f" else np.iinfo(px.dtype).max, px.dtype)
            px = np.concatenate([px, opaque], axis=2)
        if px.shape[2] != plate.shape[2]:
            answers.append((frame, "%d channels, not %d" % (px.shape[2], plate.shape[2])))
            continue
        changed = np.any(as_bits(px) != as_bits(plate), axis=2)
        inside = int(np.count_nonzero(changed[y0:y1, x0:x1]))
        changed[y0:y1, x0:x1] = False
        outside = int(np.count_nonzero(changed))
        if outside:
            ys, xs = np.nonzero(changed)
            worst = np.abs(px.astype(np.float64) - plate.astype(np.float64))[changed].max()
            answers.append((frame, "%d pixels changed outside the text box (within x %d-%d, y %d-%d; "
                                   "largest change %.6g)" % (outside, xs.min(), xs.max(), ys.min(), ys.max(), worst)))
        elif inside < TEXT_PIXELS:
            answers.append((frame, "no text: %d pixels changed in the text box" % inside))
        else:
            answers.append((frame, None))
    return answers


class Reader:
    """Checks a job's outputs on every CPU of the mask, each worker taking the outputs of one
    plate (plates are linked copies of a few frames, so each is read once a worker)."""

    def __init__(self):
        self.pool = multiprocessing.get_context("spawn").Pool(len(MASK))

    def check(self, job):
        """(bytes written, problem or None)."""
        groups, written = collections.OrderedDict(), 0
        for n in range(job.frames):
            out = out_pattern(job) % n
            if not os.path.exists(out):
                return written, "frame %d not written" % n
            written += os.path.getsize(out)
            st = os.stat(pattern(job.plates) % n)
            key = (st.st_dev, st.st_ino)
            groups.setdefault(key, (pattern(job.plates) % n, []))[1].append((n, out))
        tasks = [(plate, outs, job.plates.fmt.sample) for plate, outs in groups.values()]
        problems = [(f, p) for answers in self.pool.map(check_frames, tasks) for f, p in answers if p]
        if not problems:
            return written, None
        problems.sort()
        frame, problem = problems[0]
        more = " (and %d more frames wrong)" % (len(problems) - 1) if len(problems) > 1 else ""
        return written, "frame %d: %s%s" % (frame, problem, more)

    def close(self):
        self.pool.close()
        self.pool.join()


# ---------------------------------------------------------------------------------------------
# Running

Run = collections.namedtuple("Run", "seconds cpu bytes problem")


class Bench:
    def __init__(self, work):
        self.work = work
        self.log_path = os.path.join(work, "tool.log")
        self.reader = Reader()
        self.vmset = None
        self.winners = {}  # (peer name, plates key) -> (Setting or None, why none)
        self.summary = []  # (case title, {column: cell})
        # Vellumark's Wine server, of the bench's own prefix, and its frame servers: kept between
        # runs as between a user's runs one after another. Between two of Vellumark's runs of a
        # case the peers run, for longer than the frame servers' default linger of 30 s.
        self.env = dict(os.environ, WINEPREFIX=os.path.join(work, "wineprefix"),
                        VELLUMARK_WINESERVER_LINGER="3600", VELLUMARK_SERVER_LINGER="3600",
                        VELLUMARK_BUILD=os.path.dirname(BIN))

    def out_dir(self, slot):
        out = os.path.join(self.work, "out", slot)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        return out

    def server_seconds(self):
        """{pid: CPU seconds} of the bench prefix's frame servers now. A server that a run leaves
        with the keeper is no process the bench waits for, so its CPU time is not in its
        children's; a later run that takes it adds to it."""
        found = {}
        prefix = ("WINEPREFIX=" + self.env["WINEPREFIX"]).encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if prefix not in f.read().split(b"\0"):
                            continue
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if b"vmbatch.exe\0serve" not in f.read():
                            continue
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                found[int(entry)] = (int(fields[11]) + int(fields[12])) / TICKS
        return found

    def execute(self, argv, cpus):
        """Runs ARGV pinned to CPUS: (wall seconds, CPU seconds, exit status), the CPU time of its
        processes and of the frame servers it took or left with the keeper."""
        servers = self.server_seconds()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(self.log_path, "a") as log:
            log.write("\n$ %s\n" % " ".join(shlex.quote(a) for a in argv))
            log.flush()
            start = time.monotonic()
            proc = subprocess.Popen(["taskset", "-c", cpu_list(cpus)] + argv, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, env=self.env)
            try:
                rc = proc.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
            except BaseException:  # interrupted: the command goes with the bench
                proc.kill()
                proc.wait()
                raise
            seconds = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        cpu += sum(t - servers.get(pid, 0) for pid, t in self.server_seconds().items())
        return seconds, cpu, rc

    def run(self, argv, job, cpus):
        """Runs a command over JOB and checks every output: a Run."""
        seconds, cpu, rc = self.execute(argv, cpus)
        written, problem = self.reader.check(job)
        if rc != 0:
            problem = "exit status %d (see %s)" % (rc, self.log_path)
        shutil.rmtree(job.out, ignore_errors=True)
        return Run(seconds, cpu, written, problem)

    def restart_wine(self, cpus):
        """Stops the bench prefix's Wine server and starts it again pinned to CPUS, so that the
        frame server's Wine processes run where the case's tools do."""
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.log_path, "a") as log:
            sh(["taskset", "-c", cpu_list(cpus), WINE_RUN, SERVER, "--help"], stdout=log, stderr=log, env=self.env)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- the compression sweep

    def winner(self, peer, plates):
        """PEER's fastest correct setting on PLATES whose output is at most SIZE_SLACK times
        Vellumark's: (Setting or None, why none). Each setting runs once on as many frames as the
        mask has CPUs (at least 4), with every CPU of the mask, and the FINALISTS fastest of those
        that fit run ROUNDS times more; the choice is kept for the run."""
        key = (peer.name, plates.key)
        if key not in self.winners:
            self.sweep(plates)
        return self.winners[key]

    def sweep(self, plates):
        frames = min(plates.count, max(4, len(MASK)))
        threads = len(MASK)
        started = time.monotonic()
        job = Job(plates, frames, self.out_dir("sweep"), threads)
        self.restart_wine(MASK)
        ours = self.run(Vellumark().argv(job, self.vmset), job, MASK)
        if ours.problem:
            raise SystemExit("bench: Vellumark's output is wrong: %s" % ours.problem)
        say("\nCompression sweep on %d frames of %s (%s), %d threads: Vellumark %.2f s, %d bytes. Each setting runs"
            % (frames, plates.what, plates.fmt.what, threads, ours.seconds, ours.bytes))
        say("once; a candidate must be correct and at most %d%% larger than Vellumark's output; the %d fastest"
            " candidates run %d times more, and the fastest median is chosen.\n" % (round((SIZE_SLACK - 1) * 100), FINALISTS, ROUNDS))
        say("| tool | setting | s | bytes / Vellumark's | result |")
        say("| --- | --- | ---: | ---: | --- |")
        for peer in PEERS:
            if not peer.available():
                self.winners[(peer.name, plates.key)] = (None, "not installed")
                continue
            tried = []
            for setting in peer.settings(plates.fmt):
                job = Job(plates, frames, self.out_dir(peer.name), threads)
                r = self.run(peer.argv(job, setting), job, MASK)
                tried.append((setting, r))
            fits = sorted(((r.seconds, i) for i, (s, r) in enumerate(tried)
                           if not r.problem and r.bytes <= ours.bytes * SIZE_SLACK))
            # One run each ranks the settings; the few fastest run again, ROUNDS rotated rounds,
            # so that a moment's noise does not choose.
            finalists = [tried[i][0] for _, i in fits[:FINALISTS]]
            medians = {}
            for r in range(ROUNDS if len(finalists) > 1 else 0):
                for setting in finalists[r % len(finalists):] + finalists[:r % len(finalists)]:
                    job = Job(plates, frames, self.out_dir(peer.name), threads)
                    again = self.run(peer.argv(job, setting), job, MASK)
                    medians.setdefault(setting.label, []).append(float("inf") if again.problem else again.seconds)
            best = min(finalists, key=lambda f: statistics.median(medians.get(f.label, [0]))) if finalists else None
            for setting, r in tried:
                if r.problem:
                    result = "wrong: " + r.problem
                elif r.bytes > ours.bytes * SIZE_SLACK:
                    result = "too large"
                else:
                    result = "fastest correct" if setting is best else "correct"
                    if setting.label in medians:
                        result += " (again: median %.2f s of %d)" % (statistics.median(medians[setting.label]), ROUNDS)
                say("| %s | `%s` | %s | %.3f | %s |" % (peer.name, setting.label,
                                                          "" if r.problem else "%.2f" % r.seconds, r.bytes / ours.bytes, result))
            why = None if best else ("no setting correct" if all(r.problem for _, r in tried)
                                     else "no correct setting within %d%% of Vellumark's bytes" % round((SIZE_SLACK - 1) * 100))
            self.winners[(peer.name, plates.key)] = (best, why)
        say("\n(sweep: %.0f s)" % (time.monotonic() - started))

    # --- a timed case

    def case(self, title, plates, frames, cpus, threads, vellumark=(Vellumark(),), defaults=True,
             fastest=True, ffmpeg_default=False, winners_from=None, column=None):
        """Times Vellumark's commands (the first is the base of every ratio) and the peers' commands
        side by side over ROUNDS rotated rounds: each peer's default (DEFAULTS; FFMPEG_DEFAULT for
        FFmpeg's alone) and its fastest correct command (FASTEST) as swept on WINNERS_FROM plates
        (default PLATES). Prints the case's table and adds its row to the summary."""
        entries = []  # (column, tool label, setting label, argv function)
        for v in vellumark:
            entries.append((v.label, v.label, "", lambda job, v=v: v.argv(job, self.vmset)))
        skipped, unfit = [], {}
        for peer in PEERS:
            if not peer.available():
                skipped.append(peer.name)
                continue
            if defaults or (ffmpeg_default and peer.name == "FFmpeg"):
                d = peer.default(plates.fmt)
                entries.append((peer.name + " default", peer.name, d.label, lambda job, p=peer, s=d: p.argv(job, s)))
            if fastest:
                best, why = self.winner(peer, winners_from or plates)
                if best:
                    entries.append((peer.name + " fastest", peer.name, best.label, lambda job, p=peer, s=best: p.argv(job, s)))
                else:
                    unfit[peer.name + " fastest"] = why
        started = time.monotonic()  # after any sweep, which says its own time
        self.restart_wine(cpus)
        # The case's first run of Vellumark starts its frame servers under Wine; the runs after it
        # take them from the keeper, as a user's next run does. It is timed apart from the rounds.
        job = Job(plates, frames, self.out_dir("case"), threads)
        first = self.run(entries[0][3](job), job, cpus)
        runs = {e[0]: [] for e in entries}
        for r in range(ROUNDS):
            order = entries[r % len(entries):] + entries[:r % len(entries)]
            for col, _, _, argv in order:
                if any(r.problem for r in runs[col]):
                    continue  # wrong once: not run again, its time would not be shown
                job = Job(plates, frames, self.out_dir("case"), threads)
                runs[col].append(self.run(argv(job), job, cpus))
        base = runs[entries[0][0]]
        if first.problem or any(r.problem for r in base):
            raise SystemExit("bench: %s: Vellumark's output is wrong: %s" % (title, next(r.problem for r in [first] + base if r.problem)))
        base_s = statistics.median(r.seconds for r in base)
        base_bytes = base[0].bytes
        say("\n%s: %d frames of %dx%d, %s (%s); %s, %d thread%s; median of %d\n" % (
            title, frames, plates.width, plates.height, plates.fmt.what, plates.what,
            "CPUs %s" % cpu_list(cpus) if cpus != MASK else "every CPU of the mask", threads,
            "" if threads == 1 else "s", ROUNDS))
        say("| tool | setting | median s | frames/s | cores used | time / Vellumark's | output MB | bytes / Vellumark's |")
        say("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        cells = {}
        for col, tool, label, _ in entries:
            rs = runs[col]
            wrong = next((r.problem for r in rs if r.problem), None)
            shown = "`%s`" % label if label else ""
            if wrong:
                say("| %s | %s | wrong: %s | | | | | |" % (tool, shown, wrong))
                cells[col] = "wrong"
                continue
            s = statistics.median(r.seconds for r in rs)
            cpu = statistics.median(r.cpu / r.seconds for r in rs)
            size = rs[0].bytes / base_bytes
            say("| %s | %s | %.2f | %.1f | %.1f | %.2f | %.1f | %.3f |" % (
                tool, shown, s, frames / s, cpu, s / base_s, rs[0].bytes / 1e6, size))
            if col == entries[0][0]:
                cells[col] = "%.2f s (first run %.2f s)" % (s, first.seconds)
            elif label in ("", DEFAULT):
                cells[col] = "%.2f" % (s / base_s) + ("" if abs(size - 1) < 0.0005 else " (%s bytes)" % percent(size))
            else:
                cells[col] = "%.2f (`%s`, %s bytes)" % (s / base_s, label, percent(size))
        for col, why in unfit.items():
            say("| %s | fastest correct | none: %s | | | | | |" % (col.split()[0], why))
            cells[col] = "none: " + why
        for name in skipped:
            say("| %s | | skipped: not installed | | | | | |" % name)
        say("\n%s's first run of the case, its frame servers started under Wine: %.2f s (%.1f cores)"
            % (entries[0][1], first.seconds, first.cpu / first.seconds))
        say("\n(case: %.0f s)" % (time.monotonic() - started))
        self.summary.append((title, cells))

    # --- memory

    def memory(self, title, plates, frames):
        """Peak resident memory of Vellumark (vmrender and the frame server apart) and of each peer's
        fastest correct command, sampled from /proc, with every CPU of the mask."""
        commands = [("Vellumark", "", lambda job: Vellumark().argv(job, self.vmset))]
        for peer in PEERS:
            if peer.available():
                best, why = self.winner(peer, plates)
                if best:
                    commands.append((peer.name + " fastest", best.label, lambda job, p=peer, s=best: p.argv(job, s)))
        self.restart_wine(MASK)
        say("\n%s: %d frames of %dx%d %s, every CPU of the mask, %d threads; peak resident memory, "
            "sampled every 20 ms\n" % (title, frames, plates.width, plates.height, plates.fmt.what, len(MASK)))
        say("| tool | setting | peak MB, all its processes together (shared pages split) | peaks of its largest processes, MB |")
        say("| --- | --- | ---: | --- |")
        cells = {}
        for col, label, argv in commands:
            job = Job(plates, frames, self.out_dir("memory"), len(MASK))
            total, peaks, rc = peak_memory(["taskset", "-c", cpu_list(MASK)] + argv(job), self.env, self.log_path)
            written, problem = self.reader.check(job)
            shutil.rmtree(job.out, ignore_errors=True)
            if rc or problem:
                say("| %s | %s | wrong: %s | |" % (col.split()[0], "`%s`" % label if label else "",
                                                  problem or "exit status %d" % rc))
                cells[col] = "wrong"
                continue
            top = sorted(peaks.items(), key=lambda kv: -kv[1])[:3]
            say("| %s | %s | %.0f | %s |" % (col.split()[0], "`%s`" % label if label else "", total / 1024,
                                            ", ".join("%s %.0f" % (name, kb / 1024) for name, kb in top)))
            cells[col] = "%.0f MB" % (total / 1024)
            if col == "Vellumark":
                cells[col] = "%.0f MB together (peaks: %s)" % (total / 1024, ", ".join("%s %.0f MB" % (n, kb / 1024) for n, kb in top[:2]))
        self.summary.append((title, cells))


def process_tree(root):
    """The pids of ROOT and its descendants, now."""
    parents = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                parents[int(stat[stat.rindex(")") + 2:].split()[1])].append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo += parents.get(pid, [])
    return tree


def memory_kb(pid):
    """(program name, proportional resident kB, peak resident kB) of PID, or None once it is gone.
    The proportional size splits each shared page among the processes that map it (the frame
    slots are mapped by both of Vellumark's programs), so that a tree's sizes add up."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rollup = dict(line.split(":", 1) for line in f if ":" in line)
        return status["Name"].strip(), int(rollup["Pss"].split()[0]), int(status["VmHWM"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


def peak_memory(argv, env, log_path):
    """Runs ARGV, sampling its process tree every 20 ms: (peak of the tree's proportional
    resident kB added up, {program name: largest peak resident kB of a process of that name},
    exit status)."""
    with open(log_path, "a") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        total, peaks = 0, {}
        try:
            while proc.poll() is None:
                now = 0
                for pid in process_tree(proc.pid):
                    m = memory_kb(pid)
                    if m:
                        name, pss, hwm = m
                        now += pss
                        peaks[name] = max(peaks.get(name, 0), hwm)
                total = max(total, now)
                time.sleep(0.02)
        except BaseException:  # interrupted: the command goes with the bench
            proc.kill()
            proc.wait()
            raise
    return total, peaks, proc.returncode


# ---------------------------------------------------------------------------------------------
# The parts alone

def render_frame(bench):
    csv = os.path.join(bench.work, "render_frame.csv")
    with open(csv, "w") as out, open(os.path.join(bench.work, "render_frame.log"), "w") as log:
        sh([WINE_RUN, RENDER_FRAME_BENCH], stdout=out, stderr=log, env=bench.env)
    say("\nRenderFrame alone against its floor (a zeroed copy of the frame, every row read and written back)\n")
    say("| frame | characters a line | RenderFrame ms | floor ms | ratio |")
    say("| --- | ---: | ---: | ---: | ---: |")
    with open(csv) as f:
        next(f)
        for line in f:
            w, h, chars, render, floor, ratio = line.strip().split(",")
            say("| %sx%s | %s | %s | %s | %s |" % (w, h, chars, render, floor, ratio))


def png_codecs(bench, plate):
    csv = os.path.join(bench.work, "png_codecs.csv")
    with open(csv, "w") as out:
        sh([PNG_CODEC_BENCH, plate, bench.work], stdout=out)
    say("\nPNG codecs on one 1080p 16-bit RGBA plate (deflate level 6, median of 5)\n")
    say("| codec | encode ms | bytes | decode ms | reads back the same |")
    say("| --- | ---: | ---: | ---: | --- |")
    with open(csv) as f:
        next(f)
        for line in f:
            say("| %s |" % " | ".join(line.strip().split(",")))


# ---------------------------------------------------------------------------------------------

def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(next(line for line in f if line.startswith("MemTotal")).split()[1])
    system = platform.system()
    try:
        with open("/etc/os-release") as f:
            system = dict(line.rstrip().split("=", 1) for line in f if "=" in line).get("PRETTY_NAME", system).strip('"')
    except OSError:
        pass
    say("Machine: %s; %d CPUs in the affinity mask (%s) of %d online; %.1f GiB of memory; %s, Linux %s"
        % (model, len(MASK), cpu_list(MASK), os.cpu_count(), mem_kb / 2**20, system, platform.release()))
    say("Load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    for peer in PEERS:
        say("%s: %s" % (peer.name, peer.version() if peer.available() else "not installed (skipped)"))


def cpu_ticks():
    """(stolen, all) ticks of every CPU since boot, from /proc/stat: the time the host running this
    machine took from it, and all of its time."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    return fields[7], sum(fields)


# Clock ticks a second, the unit of /proc/PID/stat's CPU times.
TICKS = os.sysconf("SC_CLK_TCK")

# Above this share of stolen time, the machine was not the bench's own.
STOLEN_MOST = 0.05


# The cases, by the names VM_BENCH_CASES takes.
CASE_NAMES = ["codecs", "png", "gradient", "threads4", "threads1", "cores2", "cores1", "frame",
              "exr", "tiff", "png8", "memory", "long", "renderframe"]


def main():
    work = os.path.abspath(sys.argv[1])
    os.makedirs(work, exist_ok=True)
    wanted = os.environ.get("VM_BENCH_CASES", ",".join(CASE_NAMES)).split(",")
    unknown = [c for c in wanted if c not in CASE_NAMES]
    if unknown:
        raise SystemExit("bench: unknown case %s (cases: %s)" % (", ".join(unknown), " ".join(CASE_NAMES)))
    started = time.monotonic()
    ticks_at_start = cpu_ticks()
    machine()
    plates = make_plates(work)
    bench = Bench(work)
    bench.vmset = settings_block(work, "bench.vmset", LINES)
    settings_block(work, TOKEN_BLOCK, TOKEN_LINES)
    n, two, one = len(MASK), MASK[:2], MASK[:1]
    bench16 = plates["bench16"]
    try:
        if "codecs" in wanted:
            png_codecs(bench, os.path.join(bench16.dir, "p_0003.png"))
        if "png" in wanted:
            bench.case("100 x 1080p16 PNG, bench plates (noise in every bit)", bench16, 100, MASK, n)
        if "gradient" in wanted:
            bench.case("the same frames on gradient plates with low-bit noise", plates["gradient16"], 100, MASK, n)
        # The thread and core counts: fewer frames, so that the slowest commands stay within minutes.
        if "threads4" in wanted:
            bench.case("4 threads", bench16, 20, MASK, 4, defaults=False, ffmpeg_default=True)
        if "threads1" in wanted:
            bench.case("1 thread", bench16, 10, MASK, 1, defaults=False, ffmpeg_default=True)
        if "cores2" in wanted:
            bench.case("2 cores", bench16, 10, two, len(two), defaults=False, ffmpeg_default=True)
        if "cores1" in wanted:
            bench.case("1 core", bench16, 10, one, 1, defaults=False, ffmpeg_default=True)
        if "frame" in wanted:
            bench.case("one 1080p16 frame end to end", bench16, 1, MASK, n,
                       vellumark=(Vellumark("./vellumark render", entry=True), Vellumark("vmrender alone")))
        if "exr" in wanted:
            bench.case("20 x 2160p OpenEXR half", plates["exr"], 20, MASK, n)
        if "tiff" in wanted:
            bench.case("50 x 1080p 16-bit TIFF zip", plates["tiff16"], 50, MASK, n)
        if "png8" in wanted:
            bench.case("50 x 1080p 8-bit PNG", plates["png8"], 50, MASK, n)
        if "memory" in wanted:
            bench.memory("memory at 2160p (OpenEXR half)", plates["exr"], 20)
        if "long" in wanted:
            # The same run with per-frame text beside it, as a ratio over the run without.
            bench.case("1,000 x 640x360 16-bit PNG", plates["small16"], 1000, MASK, n, defaults=False,
                       winners_from=bench16,
                       vellumark=(Vellumark(), Vellumark("Vellumark with tokens", tokens=True)))
        if "renderframe" in wanted:
            render_frame(bench)
    finally:
        bench.stop_wine()
        bench.reader.close()
    print_summary(bench, started, ticks_at_start)


def print_summary(bench, started, ticks_at_start):
    if not bench.summary:
        return
    columns = ["FFmpeg default", "FFmpeg fastest", "ImageMagick default", "ImageMagick fastest",
               "oiiotool default", "oiiotool fastest"]
    say("\nSummary: each peer's time over Vellumark's (above 1: Vellumark is faster); \"fastest\" is the peer's"
        " fastest correct command at most %d%% larger than Vellumark's output (swept on the 1080p16 bench plates"
        " for the thread, core, one-frame and 1,000-frame rows); wrong: its output is wrong, not timed.\n"
        % round((SIZE_SLACK - 1) * 100))
    say("| case | Vellumark | %s |" % " | ".join(columns))
    say("| --- | ---: |%s" % (" ---: |" * len(columns)))
    for title, cells in bench.summary:
        vm = next((v for k, v in cells.items() if k not in columns), "")
        extra = [("%s %s" % (k, v)) for k, v in cells.items() if k not in columns and v != vm]
        say("| %s | %s%s | %s |" % (title, vm, "; " + "; ".join(extra) if extra else "",
                                    " | ".join(cells.get(c, "") for c in columns)))
    say("\nLoad average at the end: %s; the bench took %.0f s." % (
        " ".join(open("/proc/loadavg").read().split()[:3]), time.monotonic() - started))
    stolen, ticks = (now - then for now, then in zip(cpu_ticks(), ticks_at_start))
    share = stolen / ticks if ticks else 0.0
    say("CPU time taken by the machine's host (stolen) during the bench: %.1f%%%s" % (
        share * 100, "; above %.0f%%, the timings are of a machine shared with others and compare with no "
        "other run" % (STOLEN_MOST * 100) if share > STOLEN_MOST else ""))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.stderr.write("bench: interrupted\n")
        sys.exit(130)
