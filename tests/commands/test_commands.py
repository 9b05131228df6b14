"""End-to-end tests of the batch host's commands, run as a user runs them.

Output files are read back with Python's png module, not with the tool's own
code, and the pixels that text covers come from glyph_oracle, which asks the
platform's GDI directly. Each test works in a temporary directory of its own.

Run by ctest: python3 test_commands.py CLASSNAME, with VM_WINE_RUN, VM_TOOL (vmbatch.exe),
VM_NATIVE (the native vmrender, which runs `render` and `demo`) and VM_ORACLE in the environment.
"""

import json
import math
import struct
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import png

WINE_RUN = os.environ.get("VM_WINE_RUN", "")
TOOL = os.environ.get("VM_TOOL", "")
NATIVE = os.environ.get("VM_NATIVE", "")
ORACLE = os.environ.get("VM_ORACLE", "")
WRONG_CLASS_PLUGIN = os.environ.get("VM_WRONG_CLASS_PLUGIN", "")
HOLDING_PLUGIN = os.environ.get("VM_HOLDING_PLUGIN", "")
REFUSE_RESERVATIONS = os.environ.get("VM_REFUSE_RESERVATIONS", "")
HOLD_THE_LOAD = os.environ.get("VM_HOLD_THE_LOAD", "")
HOLD_FLUSH = os.environ.get("VM_HOLD_FLUSH", "")

WHITE = (65535, 65535, 65535, 65535)
DEFAULT_TEXT = "Orvantic"  # the plug-in's default first line
DEFAULT_FACE, DEFAULT_SIZE = "Arial", 10


def command(args):
    """The command line that runs a tool command as the entry script does."""
    if args and args[0] in ("render", "demo"):
        return [NATIVE] + [str(a) for a in args]
    return [WINE_RUN, TOOL] + [str(a) for a in args]


def native_env():
    env = dict(os.environ, VELLUMARK_WINE_RUN=WINE_RUN, VELLUMARK_FRAME_SERVER=TOOL)
    return env


def run(args, cwd=None, env=None):
    """Runs the tool, in native_env() updated with `env` (a value of None unsets the variable);
    (exit status, stdout, stderr)."""
    environment = native_env()
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    p = subprocess.run(command(args), cwd=cwd, stdin=subprocess.DEVNULL, env=environment,
                       capture_output=True, timeout=240)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def covered(lines, x, y, width, height, face=DEFAULT_FACE, size=DEFAULT_SIZE, charset=0, codepage=None):
    """The set of (x, y) pixels the platform's glyphs cover. Lines of str are passed as the platform
    gives arguments; lines of bytes are those bytes exactly, drawn in a process of `codepage`
    (default: the caller's locale) with a font of character set `charset`."""
    raw = any(isinstance(line, bytes) for line in lines)
    args = [WINE_RUN, ORACLE, "--charset", str(charset)] + (["--hex"] if raw else [])
    args += [face, str(size), str(x), str(y), str(width), str(height)]
    args += [line.hex() if raw else line for line in lines]
    env = dict(os.environ)
    if codepage is not None:
        env["VELLUMARK_CODEPAGE"] = str(codepage)
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True, env=env)
    return {tuple(int(v) for v in line.split()) for line in p.stdout.decode().splitlines()}


def write_png(path, width, height, planes, depth, seed):
    """A PNG of random samples; returns its pixels widened to RGBA16 as the tool must read them:
    8-bit samples times 257, grey copied to r, g, b, no alpha meaning 65535."""
    rnd = random.Random(seed)
    top = (1 << depth) - 1
    rows = [[rnd.randint(0, top) for _ in range(width * planes)] for _ in range(height)]
    writer = png.Writer(width, height, greyscale=planes in (1, 2), alpha=planes in (2, 4), bitdepth=depth)
    with open(path, "wb") as f:
        writer.write(f, rows)
    scale = 257 if depth == 8 else 1
    pixels = []
    for row in rows:
        out = []
        for i in range(width):
            s = [v * scale for v in row[i * planes:(i + 1) * planes]]
            if planes == 1:
                s = [s[0], s[0], s[0], 65535]
            elif planes == 2:
                s = [s[0], s[0], s[0], s[1]]
            elif planes == 3:
                s = s + [65535]
            out.append(tuple(s))
        pixels.append(out)
    return pixels


def read_png(path):
    """(width, height, bit depth, rows of RGBA tuples) of an RGBA PNG, read independently."""
    width, height, rows, info = png.Reader(filename=path).read()
    assert info["planes"] == 4 and info["alpha"] and not info["greyscale"], info
    pixels = []
    for row in rows:
        row = list(row)
        pixels.append([tuple(row[i * 4:(i + 1) * 4]) for i in range(width)])
    return width, height, info["bitdepth"], pixels


def magick_rgba(path):
    """(width, height, rows of RGBA16 tuples) of any image, read by ImageMagick: a reader
    independent of the tool's. No alpha reads as 65535."""
    dims = subprocess.run(["identify", "-format", "%w %h\\n", path], capture_output=True, check=True,
                          timeout=60).stdout.decode().split()
    width, height = int(dims[0]), int(dims[1])
    raw = subprocess.run(["convert", path + "[0]", "-alpha", "on", "-depth", "16", "-endian", "MSB", "rgba:-"],
                         capture_output=True, check=True, timeout=60).stdout
    values = struct.unpack(">%dH" % (len(raw) // 2), raw)
    rows = [[tuple(values[(y * width + x) * 4:(y * width + x) * 4 + 4]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


def png_chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc & 0xFFFFFFFF)


def raw_png(width, height, depth, colour, filtered_rows, palette=None, after_idat=b"", stream=None, methods=(0, 0, 0),
            before_idat=b"", end=True):
    """A PNG assembled chunk by chunk, for damage that no PNG writer makes. `methods` are the header's
    compression, filter and interlace methods."""
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, *methods))
    if palette is not None:
        data += png_chunk(b"PLTE", palette)
    data += before_idat + png_chunk(b"IDAT", zlib.compress(filtered_rows) if stream is None else stream)
    return data + after_idat + (png_chunk(b"IEND", b"") if end else b"")


def float_bits(value):
    """The 32-bit pattern of a float."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


def write_float_tiff(path, width, height, patterns):
    """An uncompressed RGBA TIFF of 32-bit float samples given as their bit patterns (row-major, four a
    pixel, alpha unassociated): the samples at the edges of the type (NaN payloads, infinities,
    subnormals) that image tools do not make on purpose."""
    data = struct.pack("<%dI" % len(patterns), *patterns)
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 4, None), (259, 3, 1, 1), (262, 3, 1, 2),
            (273, 4, 1, None), (277, 3, 1, 4), (278, 4, 1, height), (279, 4, 1, len(data)), (284, 3, 1, 1),
            (338, 3, 1, 2), (339, 3, 4, None)]
    ifd_size = 2 + 12 * len(tags) + 4
    bits_at = 8 + ifd_size
    format_at = bits_at + 8
    data_at = format_at + 8
    out = bytearray(struct.pack("<2sHI", b"II", 42, 8) + struct.pack("<H", len(tags)))
    for tag, kind, count, value in tags:
        if tag == 258:
            out += struct.pack("<HHII", tag, kind, count, bits_at)
        elif tag == 339:
            out += struct.pack("<HHII", tag, kind, count, format_at)
        elif tag == 273:
            out += struct.pack("<HHII", tag, kind, count, data_at)
        elif kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + struct.pack("<4H", 32, 32, 32, 32) + struct.pack("<4H", 3, 3, 3, 3) + data
    with open(path, "wb") as f:
        f.write(out)


def oiio_info(path, verbose=False):
    """oiiotool's description of an image: its first line (size, channels, sample types), or with
    `verbose` every line after the file's name (channel list and every attribute)."""
    lines = subprocess.run(["oiiotool", "--info"] + (["-v"] if verbose else []) + [path], capture_output=True,
                           check=True, timeout=60).stdout.decode().splitlines()
    lines = [l for l in lines if not l.startswith("Reading ")]
    return lines[1:] if verbose else lines[0].split(":", 1)[1].strip()


def oiio_float_patterns(path, workdir):
    """(width, height, channels, rows of pixels of 32-bit float patterns) of any image: every channel
    widened to float by oiiotool (exact for half and float samples; alpha as stored) and read back from
    the uncompressed TIFF it writes."""
    flat = os.path.join(workdir, os.path.basename(path) + ".float.tif")
    subprocess.run(["oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", path, "-d", "float", "--compression",
                    "none", "-o", flat], check=True, timeout=60, capture_output=True)
    with open(flat, "rb") as f:
        d = f.read()
    e = "<" if d[:2] == b"II" else ">"
    at = struct.unpack(e + "I", d[4:8])[0]
    fields = {}
    for i in range(struct.unpack(e + "H", d[at:at + 2])[0]):
        tag, kind, count = struct.unpack(e + "HHI", d[at + 2 + 12 * i:at + 10 + 12 * i])
        if kind not in (3, 4):
            continue  # text and rationals: none of the fields read here
        size = {3: 2, 4: 4}[kind]
        raw = d[at + 10 + 12 * i:at + 14 + 12 * i]
        if size * count > 4:
            raw = d[struct.unpack(e + "I", raw)[0]:][:size * count]
        fields[tag] = struct.unpack(e + ("H" if kind == 3 else "I") * count, raw[:size * count])
    width, height, channels = fields[256][0], fields[257][0], fields[277][0]
    assert fields[259] == (1,) and set(fields[258]) == {32} and set(fields.get(339, (3,))) == {3}, fields
    data = b"".join(d[o:o + n] for o, n in zip(fields[273], fields[279]))
    values = struct.unpack(e + "%dI" % (width * height * channels), data[:width * height * channels * 4])
    rows = [[values[(y * width + x) * channels:(y * width + x + 1) * channels] for x in range(width)]
            for y in range(height)]
    return width, height, channels, rows


def write_luminance_chroma_exr(path, width, height):
    """A valid one-part OpenEXR of luminance and chroma (Y at every pixel, RY and BY at every second
    pixel of every second line: the subsampled kind), uncompressed, written field by field."""
    def attr(name, kind, data):
        return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(data)) + data
    channels = [("BY", 2), ("RY", 2), ("Y", 1)]
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", 1, 0, s, s) for n, s in channels) + b"\0"
    box = struct.pack("<4i", 0, 0, width - 1, height - 1)
    head = b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + attr("channels", "chlist", chlist)
    head += attr("compression", "compression", b"\0") + attr("dataWindow", "box2i", box)
    head += attr("displayWindow", "box2i", box) + attr("lineOrder", "lineOrder", b"\0")
    head += attr("pixelAspectRatio", "float", struct.pack("<f", 1))
    head += attr("screenWindowCenter", "v2f", struct.pack("<2f", 0, 0))
    head += attr("screenWindowWidth", "float", struct.pack("<f", 1)) + b"\0"
    chunks = []
    for y in range(height):
        data = b"".join(struct.pack("<H", 0x3800) * (width // s) for _, s in channels if y % s == 0)
        chunks.append(struct.pack("<ii", y, len(data)) + data)
    at = len(head) + 8 * height
    table = b""
    for c in chunks:
        table += struct.pack("<Q", at)
        at += len(c)
    with open(path, "wb") as f:
        f.write(head + table + b"".join(chunks))


def stamp(pixels, mask, colour):
    out = [list(row) for row in pixels]
    for x, y in mask:
        out[y][x] = colour
    return out


def word(channel):
    """A colour channel (0 to 1) as the filter writes it: times 65535, truncated."""
    return int(math.trunc(channel * 65535.0)) & 0xFFFF


def project(point, camera, width, height):
    """The pixel a world point lands on: the stand-in's documented camera model, Z-up world,
    camera looking down -z, f = (W/2)/tan(fov/2), rounded half up. None when not finite."""
    pos, target, fov = camera["position"], camera["target"], camera["fov"]
    sub = lambda a, b: [a[i] - b[i] for i in range(3)]
    dot = lambda a, b: sum(a[i] * b[i] for i in range(3))
    cross = lambda a, b: [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
    norm = lambda a: [v / math.sqrt(dot(a, a)) for v in a]
    z = norm(sub(pos, target))
    x = norm(cross([0, 0, 1], z))
    y = cross(z, x)
    d = sub(point, pos)
    cx, cy, cz = dot(d, x), dot(d, y), dot(d, z)
    if cz == 0:
        return None
    f = (width / 2) / math.tan(math.radians(fov) / 2)
    sx, sy = width / 2 + f * cx / -cz, height / 2 - f * cy / -cz
    for s in (sx, sy):  # the cases are chosen away from rounding ties
        assert abs(s - math.floor(s) - 0.5) > 0.01, (sx, sy)
    return math.floor(sx + 0.5), math.floor(sy + 0.5)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmbatch-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def settings(self, name, *args):
        path = self.path(name)
        rc, out, err = run(["settings", "new", "-o", path] + list(args))
        self.assertEqual(rc, 0, err)
        return path

    def show(self, path):
        rc, out, err = run(["settings", "show", path])
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def assertPixels(self, path, expected, depth=16):
        width, height, bitdepth, pixels = read_png(path)
        self.assertEqual((width, height, bitdepth), (len(expected[0]), len(expected), depth))
        wrong = [(x, y, pixels[y][x], expected[y][x]) for y in range(height) for x in range(width)
                 if pixels[y][x] != expected[y][x]]
        self.assertEqual(wrong[:5], [], "%d pixels differ in %s" % (len(wrong), path))


class RenderPixels(Workspace):
    """Every input kind comes out bit for bit where no text is, and the text where GDI puts it."""

    W, H = 48, 20

    def test_input_kinds_and_output_encodings(self):
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        self.assertTrue(mask)
        cases = [  # name, planes, depth, extra options, output depth
            ("grey8", 1, 8, [], 16), ("grey16", 1, 16, [], 16), ("greyalpha8", 2, 8, [], 16),
            ("rgb8", 3, 8, [], 16), ("rgb16", 3, 16, [], 16), ("rgba8", 4, 8, [], 16),
            ("rgba16", 4, 16, [], 16), ("store", 4, 16, ["--compression", "0"], 16),
            ("smallest", 4, 16, ["--compression", "9", "--jobs", "1"], 16),
            ("eightbit", 4, 16, ["--depth", "8"], 8),
        ]
        for seed, (name, planes, depth, options, out_depth) in enumerate(cases):
            with self.subTest(name):
                src, dst = self.path(name + ".png"), self.path(name + "_out.png")
                expected = stamp(write_png(src, self.W, self.H, planes, depth, seed), mask, WHITE)
                rc, out, err = run(["render", "--in", src, "--out", dst] + options)
                self.assertEqual((rc, out, err), (0, "", ""))
                if out_depth == 8:
                    expected = [[tuple((v * 255 + 32767) // 65535 for v in p) for p in row] for row in expected]
                self.assertPixels(dst, expected, out_depth)

    def test_relative_paths_from_the_current_directory_and_names_with_spaces(self):
        os.mkdir(self.path("my frames"))
        pixels = write_png(self.path("my frames", "in 1.png"), self.W, self.H, 3, 8, 7)
        rc, out, err = run(["render", "--in", "my frames/in 1.png", "--out", "my frames/out 1.png"], cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("my frames", "out 1.png"),
                          stamp(pixels, covered([DEFAULT_TEXT], 0, 0, self.W, self.H), WHITE))

    def test_frames_that_fill_their_slots_to_the_last_byte(self):
        # 128 x 64 pixels of 8 bytes are one slot of 65536 bytes exactly; with --jobs 1 a run of three
        # frames keeps three slots, and frame 2 fills the last one to the end of the file.
        W, H = 128, 64
        mask = covered([DEFAULT_TEXT], 0, 0, W, H)
        inputs = {n: write_png(self.path("in_%d.png" % n), W, H, 4, 16, n) for n in range(3)}
        rc, out, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out_%d.png"),
                            "--frames", "0-2", "--jobs", "1"])
        self.assertEqual((rc, err), (0, ""))
        for n in range(3):
            self.assertPixels(self.path("out_%d.png" % n), stamp(inputs[n], mask, WHITE))

    def test_a_run_whose_later_slots_cannot_be_had_goes_on_with_fewer_frames_in_flight(self):
        # Past the first two slots, none can be reserved: the run says so once and writes every
        # frame through the two it has.
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        inputs = {n: write_png(self.path("in_%d.png" % n), self.W, self.H, 4, 16, n) for n in range(8)}
        rc, out, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out_%d.png"),
                            "--frames", "0-7", "--jobs", "4"],
                           env={"LD_PRELOAD": REFUSE_RESERVATIONS, "VM_TEST_RESERVATIONS": "2"})
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"^vellumark: warning: fewer frames in flight than the \d+ planned: /dev/shm: "
                              r"no room for a frame in flight \(64 KiB: No space left on device\)\n$")
        for n in range(8):
            self.assertPixels(self.path("out_%d.png" % n), stamp(inputs[n], mask, WHITE))

    def test_a_frames_bytes_depend_on_the_frame_alone_not_on_the_run_its_threads_or_its_chunk(self):
        # The same three frames as one run at 1, 2 and 15 threads, as the two chunks of a farm run, and each
        # alone: every output byte for byte the first run's, in every format and fast path. Rows of 2 KiB
        # (256 pixels of 16 bits) make several segments of the default coder; the runs of a case span more
        # than a second, so that a writer that dates its files with the clock is seen.
        W, H = 256, 150
        for n in range(3):
            write_png(self.path("plate_%d.png" % n), W, H, 4, 16, 40 + n)
        made = {  # kind of plate: the command that makes plate_N.EXT of plate_N.png
            "exr zip": (["oiiotool", "{src}", "-d", "half", "--compression", "zip", "-o", "{dst}"], "exr"),
            "exr piz": (["oiiotool", "{src}", "-d", "half", "--compression", "piz", "-o", "{dst}"], "piz.exr"),
            "tiff zip": (["convert", "{src}", "-depth", "16", "-compress", "Zip", "{dst}"], "tif"),
        }
        for kind, (make, ext) in made.items():
            for n in range(3):
                subprocess.run([a.format(src=self.path("plate_%d.png" % n), dst=self.path("plate_%d.%s" % (n, ext)))
                                for a in make], check=True, timeout=60, capture_output=True)
        cases = [  # name, plates, output, options
            ("PNG, the default coder", "png", "png", []), ("PNG 8-bit, the default coder", "png", "png", ["--depth", "8"]),
            ("PNG at level 1", "png", "png", ["--compression", "1"]),
            ("OpenEXR the host writes", "exr", "exr", []), ("OpenEXR through OpenImageIO", "piz.exr", "exr", []),
            ("TIFF strips", "tif", "tif", []), ("PNG into TIFF", "png", "tif", []), ("PNG into OpenEXR", "png", "exr", []),
            ("PNG into DPX", "png", "dpx", []), ("PNG into JPEG", "png", "jpg", []),
        ]
        for name, plates, out, options in cases:
            with self.subTest(name):
                folder = self.path(name)
                os.mkdir(folder)
                plate, output = self.path("plate_%d." + plates), "out_%d." + out

                def render(label, jobs, args):
                    os.makedirs(os.path.join(folder, label), exist_ok=True)
                    rc, _, err = run(["render", "--jobs", jobs] + options + [
                        a.replace("{out}", os.path.join(folder, label, output)).replace("{in}", plate) for a in args])
                    self.assertEqual((rc, err), (0, ""), label)

                started = time.time()
                render("one run, 1 thread", "1", ["--in", "{in}", "--out", "{out}", "--frames", "0-2"])
                runs = ["one run, 1 thread"]
                for jobs in ("2", "15"):
                    render("one run, %s threads" % jobs, jobs, ["--in", "{in}", "--out", "{out}", "--frames", "0-2"])
                    runs.append("one run, %s threads" % jobs)
                for frames in ("0", "1-2"):
                    render("chunks", "15", ["--in", "{in}", "--out", "{out}", "--frames", frames, "--run-frames", "0-2"])
                time.sleep(max(0.0, 1.1 - (time.time() - started)))
                for n in range(3):
                    render("alone", "15", ["--in", plate % n, "--out", os.path.join(folder, "alone", output % n)])
                runs += ["chunks", "alone"]
                first = [open(os.path.join(folder, runs[0], output % n), "rb").read() for n in range(3)]
                self.assertEqual(len(set(first)), 3)
                for label in runs[1:]:
                    same = [open(os.path.join(folder, label, output % n), "rb").read() == first[n] for n in range(3)]
                    self.assertEqual(same, [True] * 3, label)

    def test_forced_progress_is_reported_in_a_log(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out_%d.png"),
                            "--frames", "5-7", "--progress"])
        self.assertEqual(rc, 0, err)
        # Counts are counts and frames are named by their numbers (the one last written).
        self.assertIn("vellumark: 0 of 3 frames done", err)
        self.assertRegex(err, r"vellumark: frame [5-7]: 3 of 3 done")
        self.assertIn("3 frames written in", err)


class FrameRanges(Workspace):
    """Frame lists as pipelines write them, outputs numbered from another first frame, frames
    already there left alone, and progress as JSON for tools."""

    W, H = 24, 10

    def plates(self, numbers):
        return {n: write_png(self.path("plate.%04d.png" % n), self.W, self.H, 3, 8, n) for n in numbers}

    def test_steps_lists_and_output_numbers(self):
        plates = self.plates([1001, 1003, 1005, 1010])
        rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("out.%04d.png"),
                            "--frames", "1001-1005x2,1010", "--out-first", "1", "--settings",
                            self.settings("empty.vmset", "--line", "")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["empty.vmset", "out.0001.png", "out.0003.png", "out.0005.png", "out.0010.png"] +
                         ["plate.%04d.png" % n for n in (1001, 1003, 1005, 1010)])
        self.assertPixels(self.path("out.0003.png"), plates[1003])
        self.assertPixels(self.path("out.0010.png"), plates[1010])

    def test_outputs_are_numbered_from_out_first_even_from_0(self):
        self.plates([0])
        cases = [  # --frames, --out-first (None: not given), the outputs
            ("5-6", "0", [0, 1]), ("5-6", None, [5, 6]), ("5-9x2", "3", [3, 5, 7]), ("20,25", "0", [0, 5]),
            ("999999998-999999999", None, [999999998, 999999999]), ("1-2", "999999998", [999999998, 999999999]),
        ]
        block = self.settings("empty.vmset", "--line", "")
        for k, (frames, first, numbers) in enumerate(cases):
            with self.subTest((frames, first)):
                folder = self.path("out%d" % k)
                os.mkdir(folder)
                rc, out, err = run(["render", "--in", self.path("plate.0000.png"), "--out", os.path.join(folder, "o_%d.png"),
                                    "--frames", frames, "--settings", block]
                                   + (["--out-first", first] if first is not None else []))
                self.assertEqual(rc, 0, err)
                self.assertEqual(sorted(os.listdir(folder)), sorted("o_%d.png" % n for n in numbers))

    def test_each_frame_has_its_own_text_within_the_run_and_after_skipped_frames(self):
        """{frame_index} and the run-wide tokens count within --run-frames; a frame after one
        that --skip-existing leaves has its own frame's text, never the skipped frame's."""
        W, H = 260, 24  # room for every character of the lines
        plates = {n: write_png(self.path("plate.%04d.png" % n), W, H, 3, 8, n) for n in (2, 4, 6, 8)}
        block = self.settings("slate.vmset", "--line", "f{frame} i{frame_index}/{frame_count} {frame_start}-{frame_end}",
                              "--line", "{input} {output} {timecode}")
        os.mkdir(self.path("out"))
        with open(self.path("out", "o_102.png"), "wb") as f:  # frame 4's output, there already
            f.write(b"already there")
        rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("out", "o_%d.png"),
                            "--frames", "2-8x2", "--run-frames", "0-18x2", "--out-first", "100", "--skip-existing",
                            "--settings", block, "--tokens", "--fps", "29.97", "--timecode-start", "00:00:59;28"])
        self.assertEqual(rc, 0, err)
        expected = {2: ["f2 i1/10 0-18", "plate.0002.png o_100.png 00:01:00;02"],
                    6: ["f6 i3/10 0-18", "plate.0006.png o_104.png 00:01:00;06"],
                    8: ["f8 i4/10 0-18", "plate.0008.png o_106.png 00:01:00;08"]}
        for n, lines in expected.items():
            self.assertPixels(self.path("out", "o_%d.png" % (n + 98)), stamp(plates[n], covered(lines, 0, 0, W, H), WHITE))
        with open(self.path("out", "o_102.png"), "rb") as f:
            self.assertEqual(f.read(), b"already there")

    def test_skip_existing_keeps_what_is_there_and_reports_json(self):
        self.plates([0, 1, 2, 3])
        block = self.settings("empty.vmset", "--line", "")
        with open(self.path("out_1.png"), "wb") as f:
            f.write(b"already there")
        rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("out_%d.png"),
                            "--frames", "0-3", "--settings", block, "--skip-existing", "--progress", "json"])
        self.assertEqual(rc, 0, err)
        with open(self.path("out_1.png"), "rb") as f:
            self.assertEqual(f.read(), b"already there")
        lines = [json.loads(line) for line in out.splitlines()]
        # Skipped frames are told first; the others as they are written, in any order.
        self.assertEqual((lines[0]["frame"], lines[0]["end"]), (1, "skipped"))
        self.assertEqual(sorted((l["frame"], l["end"], l["total"]) for l in lines[:-1]),
                         [(0, "written", 4), (1, "skipped", 4), (2, "written", 4), (3, "written", 4)])
        self.assertEqual(lines[-1]["summary"]["written"], 3)
        self.assertEqual(lines[-1]["summary"]["skipped"], 1)
        self.assertEqual(lines[-1]["summary"]["status"], 0)
        for l in lines[:-1]:
            self.assertEqual(l["output"], self.path("out_%d.png" % l["frame"]))

    def test_refusals(self):
        self.plates([0])
        cases = [
            (["--frames", "3,1"], '--frames "3,1": frames must ascend, each once (1 comes after 3)'),
            (["--frames", "0-4", "--run-frames", "0-3"], "--frames: frame 4 is not one of --run-frames 0-3"),
            (["--frames", "0", "--out-first", "-1"], 'render: --out-first "-1": expected 0 to 999999999'),
            # Output numbers end at 999999999, however they come about.
            (["--frames", "0", "--out-first", "1000000000"], 'render: --out-first "1000000000": expected 0 to 999999999'),
            (["--frames", "5-7", "--out-first", "999999998"],
             "--out-first 999999998: frame 7 would be numbered beyond 999999999"),
            (["--frames", "999999999-1000000000"], '--frames "999999999-1000000000": expected frames such as'),
            (["--frames", "0", "--progress", "xml"], 'render: --progress "xml": expected json, or no value'),
        ]
        for args, message in cases:
            with self.subTest(args):
                rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("o_%d.png")] + args)
                self.assertEqual(rc, 2, err)
                self.assertIn("vellumark: " + message, err)


    def test_hash_houdini_and_printf_fields_and_frames_below_zero(self):
        """#### (as Nuke writes it), $F4 (as Houdini does) and %04d name the same files; a frame
        below 0 has its sign before its zero-padded digits, as printf writes it: -005."""
        plates = {n: write_png(self.path("plate.%04d.png" % n), self.W, self.H, 3, 8, n + 20) for n in (-12, -5, -1, 0, 3)}
        block = self.settings("empty.vmset", "--line", "")
        cases = [  # --in, --out, the frames as typed, the outputs (frame, name)
            ("plate.####.png", "a.#.png", ["--frames", "-5-3x4"], [(-5, "a.-5.png"), (-1, "a.-1.png"), (3, "a.3.png")]),
            ("plate.$F4.png", "b_$F2.png", ["--frames=-12,0"], [(-12, "b_-12.png"), (0, "b_00.png")]),
            ("plate.%04d.png", "c.##.png", ["--frames", "-1-0"], [(-1, "c.-1.png"), (0, "c.00.png")]),
            ("plate.####.png", "d%#_$F.png", ["--frames", "-12--5x7"], [(-12, "d#_-12.png"), (-5, "d#_-5.png")]),
        ]
        for k, (inp, out, frames, outputs) in enumerate(cases):
            with self.subTest(out):
                folder = self.path("out%d" % k)
                os.mkdir(folder)
                rc, _, err = run(["render", "--in", self.path(inp), "--out", os.path.join(folder, out),
                                  "--settings", block] + frames)
                self.assertEqual(rc, 0, err)
                self.assertEqual(sorted(os.listdir(folder)), sorted(name for _, name in outputs))
                for n, name in outputs:
                    self.assertPixels(os.path.join(folder, name), plates[n])
        # A # in a name that holds no field, and names with a %d field, are files as before.
        still = write_png(self.path("take#1.png"), self.W, self.H, 3, 8, 7)
        rc, _, err = run(["render", "--in", self.path("take%#1.png"), "--out", self.path("still_%d.png"),
                          "--frames", "-1-0", "--settings", block])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("still_-1.png"), still)
        rc, _, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("e$x_%04d.png"),
                          "--frames", "3", "--settings", block])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("e$x_0003.png"), plates[3])

    def test_fields_that_cannot_be_read_are_one_line(self):
        self.plates([0])
        cases = [  # --in, --out, more options, the line
            ("plate.####.png", "o.%04d.####.png", ["--frames", "0"],
             '--out "{d}/o.%04d.####.png": more than one frame-number field (%04d and ####); write %# for a # that '
             'is no frame number'),
            ("p.$F4_#.png", "o_%d.png", ["--frames", "0"],
             '--in "{d}/p.$F4_#.png": more than one frame-number field ($F4 and #)'),
            ("take#1.png", "o.png", [],
             '--in "{d}/take#1.png" is a frame pattern: give the frames with --frames A-B (%# writes a # that is '
             'no frame number)'),
            ("plate.####.png", "o.png", ["--frames", "0-1"],
             '--out "{d}/o.png" has no frame-number field (such as %04d) but --frames gives 2 frames'),
            ("plate.####.png", "o_#.png", ["--frames", "-1000000000"],
             '--frames "-1000000000": expected frames such as 1-100, 1-100x2, 1-10,20,30-40, -10--1'),
        ]
        for inp, outp, args, message in cases:
            with self.subTest(message[:30]):
                rc, out, err = run(["render", "--in", self.path(inp), "--out", self.path(outp)] + args)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("vellumark: " + message.format(d=self.dir), err)

    def test_independent_frames_are_stamped_by_several_frame_servers_alike(self):
        """With no label following a node, the filters' settings are the same for every frame:
        frame servers stamp them side by side (one for every three threads), each frame as a
        single server would, with a scene or without."""
        n = 40
        inputs = [write_png(self.path("in_%02d.png" % k), self.W, self.H, 3, 16, k) for k in range(n)]
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 24, "camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90},
                       "nodes": [{"name": "ball", "position": [0, 0, 0]}]}, f)
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        for name, options in (("plain", []), ("scene", ["--scene", self.path("scene.json")])):
            with self.subTest(name):
                os.mkdir(self.path(name))
                p = subprocess.Popen(command(["render", "--in", self.path("in_%02d.png"), "--out",
                                              self.path(name, "o_%02d.png"), "--frames", "0-%d" % (n - 1),
                                              "--jobs", "8"] + options),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=native_env(), text=True)
                most = 0
                while p.poll() is None:
                    most = max(most, len(children_of(p.pid)))
                    time.sleep(0.005)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(most, 2, "frame servers seen at once")
                for k in range(n):
                    self.assertPixels(self.path(name, "o_%02d.png" % k), stamp(inputs[k], mask, WHITE))


class AnchoredLabel(Workspace):
    """A label follows a keyed node across frames and keeps its last place when the node cannot
    be projected, because one filter instance lives through the whole run."""

    W, H = 64, 48

    def test_label_follows_keyed_node(self):
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        keys = [{"frame": 0, "position": [-2, 0, 1]}, {"frame": 4, "position": [2, 0, 1]},
                {"frame": 6, "position": [0, -10, 1]}]  # frame 6: on the camera plane
        scene = {"fps": 24, "camera": camera,
                 "nodes": [{"name": "decoy", "position": [0, 0, 0]}, {"name": "ball", "keys": keys}]}
        with open(self.path("scene.json"), "w") as f:
            json.dump(scene, f)
        label = self.settings("label.vmset", "--node", "ball", "--line", "Ab", "--x", "1", "--y", "1",
                              "--color", "1,0,0")
        first, last = 2, 7
        inputs = {n: write_png(self.path("in_%02d.png" % n), self.W, self.H, 3, 16, n)
                  for n in range(first, last + 1)}
        rc, out, err = run(["render", "--in", self.path("in_%02d.png"), "--out", self.path("out_%03d.png"),
                            "--frames", "%d-%d" % (first, last), "--settings", label,
                            "--scene", self.path("scene.json")])
        self.assertEqual(rc, 0, err)

        def position(n):  # linear by frame between keys, held before the first and after the last
            if n >= keys[-1]["frame"]:
                return keys[-1]["position"]
            a, b = next((a, b) for a, b in zip(keys, keys[1:]) if a["frame"] <= n <= b["frame"])
            u = (n - a["frame"]) / (b["frame"] - a["frame"])
            return [p + (q - p) * u for p, q in zip(a["position"], b["position"])]

        place = None
        places = []
        for n in range(first, last + 1):
            place = project(position(n), camera, self.W, self.H) or place
            places.append(place)
            expected = stamp(inputs[n], covered(["Ab"], place[0], place[1], self.W, self.H), (65535, 0, 0, 65535))
            self.assertPixels(self.path("out_%03d.png" % n), expected)
        self.assertEqual(places, [(32, 21), (35, 21), (38, 21), (38, 18), (38, 18), (38, 18)])


    def test_without_a_scene_a_label_stays_at_its_place_with_a_warning(self):
        label = self.settings("label.vmset", "--node", "ball", "--line", "Ab", "--x", "3", "--y", "2")
        pixels = write_png(self.path("in.png"), self.W, self.H, 3, 16, 9)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out.png"), "--settings", label])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.splitlines(), ["vellumark: warning: %s: follows node \"ball\" but no --scene was given; "
                                            "the label stays at (3, 2)" % label])
        self.assertPixels(self.path("out.png"), stamp(pixels, covered(["Ab"], 3, 2, self.W, self.H), WHITE))


class Tokens(Workspace):
    """Per-frame text through the documented commands: the tokens typed into a block with
    settings new, stamped frame by frame with render --tokens, and every refusal before the
    first frame."""

    W, H = 160, 36

    def plates(self, numbers, name="plate.%04d.png"):
        return {n: write_png(self.path(name % n), self.W, self.H, 3, 16, n) for n in numbers}

    def render(self, *args):
        return run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("out.%04d.png")] + list(args))

    def test_lines_change_with_the_frame(self):
        plates = self.plates([1001, 1002, 1003])
        block = self.settings("slate.vmset", "--line", "{var.shot} f{frame:05} {timecode}",
                              "--line", "{frame_index}/{frame_count} {input} {{x}}", "--x", "2", "--y", "2")
        shown = self.show(block)["lines"][:2]
        self.assertEqual(shown, ["{var.shot} f{frame:05} {timecode}", "{frame_index}/{frame_count} {input} {{x}}"])
        rc, out, err = self.render("--frames", "1001-1003", "--settings", block, "--tokens", "--var", "shot=SH042",
                                   "--fps", "29.97", "--timecode-start", "00:00:59;29@1001")
        self.assertEqual(rc, 0, err)
        expected = {1001: ["SH042 f01001 00:00:59;29", "0/3 plate.1001.png {x}"],
                    1002: ["SH042 f01002 00:01:00;02", "1/3 plate.1002.png {x}"],
                    1003: ["SH042 f01003 00:01:00;03", "2/3 plate.1003.png {x}"]}
        for n, lines in expected.items():
            self.assertPixels(self.path("out.%04d.png" % n),
                              stamp(plates[n], covered(lines, 2, 2, self.W, self.H), WHITE))

    def test_without_tokens_the_lines_are_drawn_as_typed(self):
        plates = self.plates([7])
        block = self.settings("b.vmset", "--line", "{frame} {{x}}")
        rc, out, err = self.render("--frames", "7", "--settings", block)
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("out.0007.png"), stamp(plates[7], covered(["{frame} {{x}}"], 0, 0, self.W, self.H), WHITE))

    def test_lines_with_tokens_rendered_without_tokens_warn_once_unless_literal(self):
        plates = self.plates([1, 2])
        block = self.settings("slate.vmset", "--line", "SHOT {var.shot} F{frame:04}", "--line", "plain",
                              "--line", "{{braces}} alone")
        warning = ("vellumark: warning: %s: line 1 holds per-frame text ({var.shot}, {frame:04}) but is stamped as "
                   "written: give --tokens to expand it, or --literal to stamp it as it is" % block)
        # A second filter of the queue, its lines below the first's: its own warning.
        second = self.settings("second.vmset", "--line", "", "--line", "", "--line", "", "--line", "{frame}",
                               "--line", "{input}")
        warnings = [warning, "vellumark: warning: %s: lines 4 and 5 hold per-frame text ({frame}, {input}) but are "
                             "stamped as written: give --tokens to expand them, or --literal to stamp them as they "
                             "are" % second]
        for extra, expected in [([], warnings), (["--literal"], [])]:
            with self.subTest(extra):
                for name in os.listdir(self.dir):
                    if name.startswith("out."):
                        os.remove(self.path(name))
                rc, out, err = self.render("--frames", "1-2", "--settings", block, "--settings", second, "--jobs", "4",
                                           *extra)
                self.assertEqual(rc, 0, err)
                self.assertEqual([l for l in err.splitlines() if "warning" in l], expected, err)
                lines = ["SHOT {var.shot} F{frame:04}", "plain", "{{braces}} alone", "{frame}", "{input}"]
                self.assertPixels(self.path("out.0002.png"), stamp(plates[2], covered(lines, 0, 0, self.W, self.H), WHITE))
        rc, out, err = self.render("--frames", "1", "--settings", block, "--tokens", "--literal", "--var", "shot=A")
        self.assertEqual(rc, 2, err)
        self.assertIn("vellumark: render: --literal stamps the lines as written: it cannot go with --tokens", err)

    def test_every_unknown_token_of_every_line_is_named_with_the_closest(self):
        self.plates([1])
        block = self.settings("typo.vmset", "--line", "SHOT {var.shot} F{frme:04} {heigth}",
                              "--line", "{timcode} {zzzzzzzz}")
        rc, out, err = self.render("--frames", "1", "--settings", block, "--tokens")
        self.assertEqual(rc, 2, err)
        self.assertEqual(err.splitlines(), [
            "vellumark: %s: line 1: unknown token {frme:04}; did you mean {frame}?" % block,
            "vellumark: %s: line 1: unknown token {heigth}; did you mean {height}?" % block,
            "vellumark: %s: line 2: unknown token {timcode}; did you mean {timecode}?" % block,
            "vellumark: %s: line 2: unknown token {zzzzzzzz}" % block,
        ])
        self.assertFalse(os.path.exists(self.path("out.0001.png")))

    def test_the_timecode_is_the_frames_own_in_any_range_and_chunk(self):
        """Frame 110 has one timecode whether rendered in 100-110 or alone: counted from the
        frame --timecode-start names (00:00:00:00 at frame 0 without it), backwards past
        midnight as a clock counts."""
        W, H = 200, 12
        plates = {n: write_png(self.path("plate.%04d.png" % n), W, H, 3, 8, n) for n in [-1] + list(range(100, 111))}
        block = self.settings("tc.vmset", "--line", "{frame} {timecode}")
        cases = [  # options, frames rendered, the frame looked at, its line
            (["--timecode-start", "01:00:00:00@100"], "100-110", 110, "110 01:00:00:10"),
            (["--timecode-start", "01:00:00:00@100"], "110", 110, "110 01:00:00:10"),
            (["--timecode-start", "01:00:00:00@100", "--run-frames", "0-200"], "110", 110, "110 01:00:00:10"),
            ([], "100-110", 110, "110 00:00:03:20"),
            ([], "110", 110, "110 00:00:03:20"),
            (["--timecode-start", "00:00:03:00"], "110", 110, "110 00:00:06:20"),
            ([], "-1", -1, "-1 23:59:59:29"),
            (["--fps", "29.97", "--timecode-start", "00:10:00;00@100"], "100-110", 100, "100 00:10:00;00"),
            (["--fps", "29.97", "--timecode-start", "00:10:00;00@101"], "100", 100, "100 00:09:59;29"),
        ]
        for k, (options, frames, n, line) in enumerate(cases):
            with self.subTest((options, frames)):
                folder = self.path("o%d" % k)
                os.mkdir(folder)
                rate = [] if "--fps" in options else ["--fps", "30"]
                rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", os.path.join(folder, "%04d.png"),
                                    "--frames", frames, "--settings", block, "--tokens"] + rate + options)
                self.assertEqual(rc, 0, err)
                self.assertPixels(os.path.join(folder, "%04d.png" % n), stamp(plates[n], covered([line], 0, 0, W, H), WHITE))
        for start, message in [("01:00:00:00@x", '--timecode-start "01:00:00:00@x": expected a timecode HH:MM:SS:FF'),
                               ("01:00:00:00@", '--timecode-start "01:00:00:00@": expected a timecode HH:MM:SS:FF')]:
            with self.subTest(start):
                rc, out, err = run(["render", "--in", self.path("plate.0100.png"), "--out", self.path("x.png"),
                                    "--settings", block, "--tokens", "--timecode-start", start])
                self.assertEqual(rc, 2, err)
                self.assertIn("vellumark: " + message, err)

    def test_the_plates_own_timecode(self):
        W, H = 120, 12
        for n, (ext, depth, tc) in enumerate([("exr", "half", "01:02:03:04"), ("dpx", "uint16", "10:00:00:12")]):
            path = self.path("plate.%04d.%s" % (n, ext))
            subprocess.run(["oiiotool", "--pattern", "constant:color=0.2,0.3,0.4", "%dx%d" % (W, H), "3", "-d", depth,
                            "--attrib:type=timecode", "smpte:TimeCode", tc, "-o", path], check=True, timeout=60,
                           capture_output=True)
            with self.subTest(ext):
                block = self.settings("p.vmset", "--line", "{plate_timecode}")
                rc, out, err = run(["render", "--in", path, "--out", self.path("p%d.png" % n), "--settings", block,
                                    "--tokens"])
                self.assertEqual(rc, 0, err)
                width, height, rows = magick_rgba(self.path("p%d.png" % n))
                drawn = {(x, y) for y in range(height) for x in range(width) if rows[y][x] == WHITE}
                self.assertEqual(drawn, covered([tc], 0, 0, W, H))
        write_png(self.path("bare.png"), W, H, 3, 8, 1)
        rc, out, err = run(["render", "--in", self.path("bare.png"), "--out", self.path("b.png"), "--settings", block,
                            "--tokens"])
        self.assertEqual(rc, 2, err)
        self.assertIn("vellumark: frame 0: %s: line 1: bare.png has no timecode ({plate_timecode})" % block, err)
        self.assertFalse(os.path.exists(self.path("b.png")))

    def test_a_block_without_tokens_gives_the_same_bytes_and_keeps_its_anchor(self):
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        keys = [{"frame": 0, "position": [-2, 0, 1]}, {"frame": 2, "position": [0, -10, 1]},
                {"frame": 3, "position": [2, 0, 1]}]  # frame 2: on the camera plane
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 24, "camera": camera, "nodes": [{"name": "ball", "keys": keys}]}, f)
        plates = self.plates([0, 1, 2, 3])
        plain = self.settings("plain.vmset", "--node", "ball", "--line", "Ab")
        counted = self.settings("counted.vmset", "--node", "ball", "--line", "f{frame}")
        outputs = {}
        for name, args in [("without", []), ("with", ["--tokens"])]:
            rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path(name + ".%d.png"),
                                "--frames", "0-3", "--settings", plain, "--scene", self.path("scene.json")] + args)
            self.assertEqual(rc, 0, err)
            outputs[name] = [open(self.path(name + ".%d.png" % n), "rb").read() for n in range(4)]
        self.assertEqual(outputs["with"], outputs["without"])
        # Lines that change every frame leave the anchor as it was: on frame 2 the label stays
        # where frame 1 put it.
        rc, out, err = run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path("tok.%d.png"),
                            "--frames", "1-2", "--settings", counted, "--scene", self.path("scene.json"), "--tokens"])
        self.assertEqual(rc, 0, err)
        place = project([-1, -5, 1], camera, self.W, self.H)  # where frame 1 put it
        self.assertPixels(self.path("tok.2.png"), stamp(plates[2], covered(["f2"], place[0], place[1], self.W, self.H), WHITE))

    def test_problems_are_named_before_the_first_frame(self):
        self.plates([1, 2])
        block = self.path("a.vmset")
        cases = [
            ("{frme}", [], block + ": line 1: unknown token {frme}"),
            ("{frame:x}", [], block + ": line 1: {frame:x}: a width such as 04 (zero-filled) or 4, up to 32"),
            ("{var.take}", [], block + ": line 1: no --var take was given ({var.take})"),
            ("{meta.reel}", [], "frame 1: " + block + ": line 1: plate.0001.png has no attribute \"reel\" ({meta.reel})"),
            ("x" * 240 + "{frame:32}", [], "frame 1: " + block + ": line 1: after expansion it is 272 bytes; a line holds 255"),
            ("{frame}", ["--timecode-start", "00:01:00;00", "--fps", "29.97"],
             "--timecode-start \"00:01:00;00\": a drop-frame timecode skips frames 0 and 1 of that minute"),
            # A day its month does not have, a field not of two or four digits.
            ("{date}", ["--run-date", "2026-02-29 00:00:00"], '--run-date "2026-02-29 00:00:00": expected YYYY-MM-DD HH:MM:SS'),
            ("{date}", ["--run-date", "2026-04-31 12:00:00"], '--run-date "2026-04-31 12:00:00": expected YYYY-MM-DD HH:MM:SS'),
            ("{date}", ["--run-date", "+026-01-01 00:00:00"], '--run-date "+026-01-01 00:00:00": expected YYYY-MM-DD HH:MM:SS'),
        ]
        for line, extra, message in cases:
            with self.subTest(line[:20]):
                block = self.settings("a.vmset", "--line", line)
                rc, out, err = self.render("--frames", "1-2", "--settings", block, "--tokens", *extra)
                self.assertEqual(rc, 2, err)
                self.assertIn("vellumark: " + message, err)
                self.assertFalse(any(name.startswith("out.") for name in os.listdir(self.dir)), os.listdir(self.dir))
        rc, out, err = self.render("--frames", "1", "--var", "a=b")
        self.assertEqual(rc, 2, err)
        self.assertIn("render: --var gives a value to per-frame text: it needs --tokens", err)

    def test_the_run_date_comes_from_the_option_or_source_date_epoch(self):
        W, H = 200, 12
        plate = write_png(self.path("plate.0001.png"), W, H, 3, 8, 1)
        block = self.settings("d.vmset", "--line", "{date:%j %y %F} {datetime:%T}")
        cases = [  # options, environment, the line
            (["--run-date", "2024-12-31 23:59:58"], {}, "366 24 2024-12-31 23:59:58"),
            (["--run-date", "2100-03-01 00:00:00"], {"SOURCE_DATE_EPOCH": "0"}, "060 00 2100-03-01 00:00:00"),
            ([], {"SOURCE_DATE_EPOCH": "951868800"}, "061 00 2000-03-01 00:00:00"),
            ([], {"SOURCE_DATE_EPOCH": "253402300799"}, "365 99 9999-12-31 23:59:59"),
        ]
        for options, env, line in cases:
            with self.subTest(line):
                rc, out, err = run(["render", "--in", self.path("plate.0001.png"), "--out", self.path("o.png"),
                                    "--settings", block, "--tokens"] + options, env=env)
                self.assertEqual(rc, 0, err)
                self.assertPixels(self.path("o.png"), stamp(plate, covered([line], 0, 0, W, H), WHITE))
        for epoch in ("1e9", "-1", "253402300800", "99999999999999999999"):
            with self.subTest(epoch):
                rc, out, err = run(["render", "--in", self.path("plate.0001.png"), "--out", self.path("n.png"),
                                    "--settings", block, "--tokens"], env={"SOURCE_DATE_EPOCH": epoch})
                self.assertEqual(rc, 2, err)
                self.assertIn("vellumark: SOURCE_DATE_EPOCH \"%s\": expected seconds since 1970" % epoch, err)
                self.assertFalse(os.path.exists(self.path("n.png")))

    def test_a_problem_of_every_frame_of_a_long_run_is_named_at_once(self):
        """In time and memory of a batch of frames, not of the run's: what cannot differ between
        frames is found once, and past the first problems the check stops."""
        write_png(self.path("plate.png"), 16, 8, 3, 8, 1)
        os.mkdir(self.path("out"))
        frames = 100000
        cases = [
            ("{var.shot} {frame}", [r"vellumark: \S+/a\.vmset: line 1: no --var shot was given \(\{var\.shot\}\)"]),
            # The same problem in every frame, counted in them all.
            ("f{frame} {meta.reel}", [r"vellumark: frame 0: \S+: line 1: plate\.png has no attribute \"reel\" "
                                      r"\(\{meta\.reel\}\) \(and in 99999 more frames\)"]),
            # A problem of its own in every frame: ten named, then the check stops.
            ("x" * 240 + "{frame:16}", [r"vellumark: frame %d: \S+: line 1: after expansion it is 256 bytes; a line holds "
                                        r"255: \"x+ +%d\"" % (n, n) for n in range(10)]
             + [r"vellumark: \.\.\. and 502 more problems of the frames' text up to frame 511 \(the frames after it were "
                r"not checked\)"]),
        ]
        for line, expected in cases:
            with self.subTest(line[:20]):
                block = self.settings("a.vmset", "--line", line)
                rc, out, err = run(["render", "--in", self.path("plate.png"), "--out", self.path("out", "o_%d.png"),
                                    "--frames", "0-%d" % (frames - 1), "--settings", block, "--tokens"])
                self.assertEqual(rc, 2, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), len(expected), err[:2000])
                for got, pattern in zip(lines, expected):
                    self.assertRegex(got, "^" + pattern + "$")
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_attributes_of_the_input(self):
        plates = {}
        for n in (5, 6):
            path = self.path("plate.%04d.exr" % n)
            subprocess.run(["oiiotool", "--pattern", "constant:color=0.2,0.3,0.4,1", "%dx%d" % (self.W, self.H), "4",
                            "-d", "half", "--attrib", "shot", "SH%03d" % n, "-o", path], check=True, timeout=60,
                           capture_output=True)
        block = self.settings("m.vmset", "--line", "{meta.shot}")
        rc, out, err = run(["render", "--in", self.path("plate.%04d.exr"), "--out", self.path("m.%d.png"),
                            "--frames", "5-6", "--settings", block, "--tokens"])
        self.assertEqual(rc, 0, err)
        for n in (5, 6):
            width, height, rows = magick_rgba(self.path("m.%d.png" % n))
            mask = covered(["SH%03d" % n], 0, 0, self.W, self.H)
            drawn = {(x, y) for y in range(height) for x in range(width) if rows[y][x] == WHITE}
            self.assertEqual(drawn, mask)


class FilterQueue(Workspace):
    """Each --settings is one filter; they run in the order given, each on the previous one's output."""

    def test_two_filters_apply_in_order(self):
        W, H = 40, 24
        red = self.settings("red.vmset", "--line", "AB", "--x", "2", "--y", "3", "--size", "14",
                            "--color", "1,0,0")
        green = self.settings("green.vmset", "--line", "AB", "--x", "5", "--y", "6", "--size", "14",
                              "--color", "#00FF00", "--font", "Courier New")
        pixels = write_png(self.path("in.png"), W, H, 4, 16, 3)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out.png"),
                            "--settings", red, "--settings", green])
        self.assertEqual(rc, 0, err)
        red_mask = covered(["AB"], 2, 3, W, H, size=14)
        green_mask = covered(["AB"], 5, 6, W, H, face="Courier New", size=14)
        self.assertTrue(red_mask & green_mask and red_mask - green_mask)
        expected = stamp(stamp(pixels, red_mask, (65535, 0, 0, 65535)), green_mask, (0, 65535, 0, 65535))
        self.assertPixels(self.path("out.png"), expected)


class SettingsCommands(Workspace):
    def test_new_sets_fields_over_the_plugin_defaults_and_make_round_trips(self):
        defaults = self.show(self.settings("defaults.vmset"))
        self.assertEqual((defaults["magic"], defaults["lines"], defaults["size"], defaults["font"]["lfFaceName"]),
                         ("0x6FE90E10", [DEFAULT_TEXT, "", "", "", ""], DEFAULT_SIZE, DEFAULT_FACE))
        block = self.settings("a.vmset", "--line", "one", "--line", "x" * 255, "--x", "-5", "--y", "7",
                              "--size", "24", "--color", "0.25,0.5,1", "--font", "Times New Roman",
                              "--node", "Ball 01")
        shown = self.show(block)
        expected = json.loads(json.dumps(defaults))
        expected.update({"lines": ["one", "x" * 255, "", "", ""], "x": -5, "y": 7, "size": 24,
                         "color": {"r": 0.25, "g": 0.5, "b": 1.0}, "nodeName": "Ball 01"})
        expected["font"].update({"lfFaceName": "Times New Roman", "lfHeight": 24})
        self.assertEqual(shown, expected)
        self.assertEqual(list(shown), ["magic", "nodeName", "x", "y", "color", "lines", "font", "size"])

        with open(self.path("a.json"), "w") as f:
            json.dump(shown, f)
        rc, out, err = run(["settings", "make", self.path("a.json"), "-o", self.path("b.vmset")])
        self.assertEqual(rc, 0, err)
        with open(block, "rb") as a, open(self.path("b.vmset"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        # make takes any number a stored block can hold, a colour beyond 0 to 1 too
        with open(self.path("partial.json"), "w") as f:
            json.dump({"y": 3, "font": {"lfWeight": 700}, "color": {"r": 1.5, "g": -0.5}}, f)
        rc, out, err = run(["settings", "make", self.path("partial.json"), "-o", self.path("c.vmset")])
        self.assertEqual(rc, 0, err)
        expected = json.loads(json.dumps(defaults))
        expected["y"] = 3
        expected["font"]["lfWeight"] = 700
        expected["color"].update({"r": 1.5, "g": -0.5})
        self.assertEqual(self.show(self.path("c.vmset")), expected)

    def test_a_text_field_without_its_zero_shows_and_makes_as_the_filter_reads_it(self):
        # Each text field filled to its width, as no filter writes it but a block file may hold it:
        # the filter reads such a field cut at its width, its last byte taken for the zero.
        fields = ([("nodeName", 4, 260)] + [("lines[%d]" % i, 284 + 256 * i, 256) for i in range(5)]
                  + [("font.lfFaceName", 1592, 32)])
        path = self.settings("full.vmset", "--size", "12")
        with open(path, "rb") as f:
            block = bytearray(f.read())
        read = bytearray(block)  # what the filter reads
        for k, (name, at, width) in enumerate(fields):
            block[at:at + width] = bytes([ord("a") + k]) * width
            read[at:at + width] = bytes([ord("a") + k]) * (width - 1) + b"\0"
        with open(path, "wb") as f:
            f.write(block)

        rc, out, err = run(["settings", "show", path])
        self.assertEqual(rc, 0, err)
        shown = json.loads(out)
        self.assertEqual((shown["nodeName"], shown["lines"], shown["font"]["lfFaceName"]),
                         ("a" * 259, [chr(ord("b") + i) * 255 for i in range(5)], "g" * 31))
        self.assertEqual(err.splitlines(), ["vellumark: warning: %s: %s has no zero byte: the filter reads its "
                                            "first %d bytes, as shown" % (path, name, width - 1)
                                            for name, at, width in fields])
        with open(self.path("full.json"), "w") as f:
            f.write(out)
        made = self.path("made.vmset")
        rc, out, err = run(["settings", "make", self.path("full.json"), "-o", made])
        self.assertEqual((rc, err), (0, ""))
        with open(made, "rb") as f:
            self.assertEqual(f.read(), bytes(read))

        # and the filter draws the two blocks alike
        write_png(self.path("in.png"), 64, 72, 3, 16, 5)
        for name in ("full", "made"):
            rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path(name + ".png"),
                                "--settings", self.path(name + ".vmset")])
            self.assertEqual(rc, 0, err)
        self.assertEqual(read_png(self.path("full.png")), read_png(self.path("made.png")))

    def test_hex_colours_are_red_green_blue(self):
        shown = self.show(self.settings("hex.vmset", "--color", "#336699"))
        self.assertEqual(shown["color"], {"r": 0.2, "g": 0.4, "b": 0.6})

    def test_a_block_without_o_goes_to_a_pipe_and_never_to_a_terminal(self):
        with open(self.path("a.json"), "w") as f:
            json.dump({"lines": ["piped"]}, f)
        with open(self.settings("a.vmset", "--line", "piped"), "rb") as f:
            expected = f.read()
        for args in (["new", "--line", "piped"], ["make", self.path("a.json")]):
            with self.subTest(args[0]):
                p = subprocess.run(command(["settings"] + args), stdin=subprocess.DEVNULL, capture_output=True,
                                   env=native_env(), timeout=120)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(p.stdout, expected)

                master, terminal = pty.openpty()
                try:
                    p = subprocess.run(command(["settings"] + args), stdin=subprocess.DEVNULL, stdout=terminal,
                                       stderr=subprocess.PIPE, env=native_env(), timeout=120)
                    os.close(terminal)
                    terminal = -1
                    shown = b""
                    while select.select([master], [], [], 0)[0]:
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # the terminal's other end is closed
                            break
                        if not chunk:
                            break
                        shown += chunk
                finally:
                    os.close(master)
                    if terminal >= 0:
                        os.close(terminal)
                self.assertEqual(p.returncode, 2)
                self.assertIn(b"the block is binary: give -o FILE or redirect stdout", p.stderr)
                self.assertEqual(shown, b"")

    def test_a_write_that_fails_leaves_the_old_file_and_no_temporary_file(self):
        # Past 1000 bytes the system refuses the tool's writes (the file size limit), so the
        # 1628-byte block cannot be written whole.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        os.mkdir(self.path("out"))
        with open(self.path("out", "old.vmset"), "wb") as f:
            f.write(b"old")
        for name in ("old.vmset", "new.vmset"):
            with self.subTest(name):
                p = subprocess.run(command(["settings", "new", "-o", self.path("out", name)]),
                                   stdin=subprocess.DEVNULL, capture_output=True, env=native_env(), timeout=120,
                                   preexec_fn=limited)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 2, err)
                self.assertIn(self.path("out", name) + ": cannot write (", err)
                self.assertEqual(os.listdir(self.path("out")), ["old.vmset"])
                with open(self.path("out", "old.vmset"), "rb") as f:
                    self.assertEqual(f.read(), b"old")

    def test_errors_name_the_field_or_file_and_write_nothing(self):
        with open(self.path("typo.json"), "w") as f:
            json.dump({"font": {"lfWieght": 700}}, f)
        with open(self.path("short.vmset"), "wb") as f:
            f.write(b"\x10\x0e\xe9\x6f" + bytes(96))
        with open(self.path("twice.json"), "w") as f:  # the library would keep the second alone
            f.write('{"size": 12, "font": {"lfHeight": 12, "lfWeight": 700, "lf\\u0048eight": 14}}')
        out = self.path("out.vmset")
        cases = [
            (["make", self.path("twice.json"), "-o", out], "twice.json: font: the field \"lfHeight\" is given twice"),
            # Past a Windows program's command line (32767 characters), which Wine refuses without a word.
            (["new", "-o", out, "--line", "x" * 40000], "vellumark: --line: a value of 40000 bytes; the command line "
                                                        "of a Windows program holds at most 32767 characters in all"),
            (["new", "-o", out, "--font=" + "F" * 33000], "vellumark: --font: a value of 33007 bytes"),
            (["show", "s" * 32800], "vellumark: an argument: a value of 32800 bytes"),
            (["new", "-o", out, "--line", "x" * 256], "--line 1: 256 bytes do not fit; the field holds 255"),
            (["new", "-o", out, "--font", "F" * 32], "--font: 32 bytes do not fit; the field holds 31"),
            (["new", "-o", out, "--node", "n" * 260], "--node: 260 bytes do not fit; the field holds 259"),
            (["new", "-o", out] + ["--line", "a"] * 6, "at most 5 --line options"),
            (["new", "-o", out, "--color", "1,2"], "--color \"1,2\": expected R,G,B"),
            # a channel outside 0 to 1 would wrap into another colour
            (["new", "-o", out, "--color", "1.5,0.5,0"], "--color \"1.5,0.5,0\": red \"1.5\" is outside 0 to 1"),
            (["new", "-o", out, "--color", "0,-0.25,1"], "--color \"0,-0.25,1\": green \"-0.25\" is outside 0 to 1"),
            (["new", "-o", out, "--color", "0,0,1.0001"], "--color \"0,0,1.0001\": blue \"1.0001\" is outside 0 to 1"),
            (["make", self.path("typo.json"), "-o", out], "typo.json: font: unknown field \"lfWieght\""),
            (["show", self.path("short.vmset")], "short.vmset: not a settings block (100 bytes; a block is 1628 bytes)"),
            (["show", self.path("none.vmset")], "none.vmset: missing"),
        ]
        for args, message in cases:
            with self.subTest(args[0] + " " + message):
                rc, stdout, err = run(["settings"] + args)
                self.assertEqual(rc, 2)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(out))


class CodePages(Workspace):
    """Blocks hold their text in the code page of the host that saved them: the settings commands
    convert between UTF-8 and it, and the frame server draws it as the platform does in it."""

    W, H = 96, 48
    # Half-width katakana is one byte; the others are a lead byte and a trail byte, which may be
    # 0x40 to 0x7E ("\\" for the second byte of ソ and 表, "A" for ア's, "{" for 本's).
    LINES = ["ｱソ表A本日", "能力"]
    NODE = "ボール"
    FACE, CHARSET, SIZE = "VL Gothic", 128, 16  # 128: SHIFTJIS_CHARSET, the font character set of 932

    def test_japanese_blocks_convert_and_draw_as_the_platform_draws_them_in_code_page_932(self):
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        with open(self.path("scene.json"), "w", encoding="utf-8") as f:
            json.dump({"camera": camera, "nodes": [{"name": self.NODE, "position": [-3, 0, 2]}]}, f,
                      ensure_ascii=False)
        args = ["--font", self.FACE, "--size", self.SIZE, "--node", self.NODE, "--color", "0,1,0"]
        for line in self.LINES:
            args += ["--line", line]
        path = self.settings("label.vmset", "--codepage", "932", *args)
        with open(path, "rb") as f:
            block = f.read()
        encoded = [line.encode("cp932") for line in self.LINES]
        self.assertEqual(block[284:284 + 256], encoded[0].ljust(256, b"\0"))
        self.assertEqual(block[284 + 256:284 + 512], encoded[1].ljust(256, b"\0"))
        self.assertEqual(block[4:264], self.NODE.encode("cp932").ljust(260, b"\0"))
        self.assertEqual(block[1564 + 23], self.CHARSET)  # lfCharSet: the code page's, as its font chooser gives

        rc, out, err = run(["settings", "show", path, "--codepage", "932"])
        self.assertEqual((rc, err), (0, ""))
        shown = json.loads(out)
        self.assertEqual((shown["lines"][:2], shown["nodeName"]), (self.LINES, self.NODE))
        with open(self.path("label.json"), "w") as f:
            f.write(out)
        rc, out, err = run(["settings", "make", self.path("label.json"), "-o", self.path("made.vmset"),
                            "--codepage", "932"])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("made.vmset"), "rb") as f:
            self.assertEqual(f.read(), block)

        pixels = write_png(self.path("in.png"), self.W, self.H, 3, 16, 11)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out.png"), "--settings", path,
                            "--scene", self.path("scene.json"), "--codepage", "932"])
        self.assertEqual((rc, err), (0, ""))
        x, y = project([-3, 0, 2], camera, self.W, self.H)
        mask = covered(encoded, x, y, self.W, self.H, self.FACE, self.SIZE, self.CHARSET, codepage=932)
        # The same bytes read one by one, as a single-byte code page reads them, draw other glyphs.
        self.assertNotEqual(mask, covered(encoded, x, y, self.W, self.H, self.FACE, self.SIZE, self.CHARSET,
                                          codepage=1252))
        self.assertPixels(self.path("out.png"), stamp(pixels, mask, (0, 65535, 0, 65535)))

        # In the default code page the scene's node name cannot even be a host's.
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out2.png"), "--settings", path,
                            "--scene", self.path("scene.json")])
        self.assertEqual(rc, 2)
        self.assertIn("scene.json: nodes[0].name: the name has characters outside code page 1252", err)

    def test_bytes_that_are_no_character_show_as_u_fffd_with_a_warning(self):
        path = self.settings("odd.vmset")
        with open(path, "rb") as f:
            block = bytearray(f.read())
        block[284 + 512:284 + 515] = b"A\x83\0"  # a lead byte before the zero: the filter pairs it with the zero
        with open(path, "wb") as f:
            f.write(block)
        rc, out, err = run(["settings", "show", path, "--codepage", "932"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["lines"][2], "A\ufffd")
        self.assertEqual(err.splitlines(), ["vellumark: warning: %s: lines[2] holds bytes that are no character of "
                                            "code page 932: they show as U+FFFD, which make cannot store" % path])
        rc, out, err = run(["settings", "show", path])  # in 1252 every byte is a character
        self.assertEqual((rc, err, json.loads(out)["lines"][2]), (0, "", "A\u0192"))

    def test_each_refusal_is_one_line(self):
        with open(self.path("euro.json"), "w", encoding="utf-8") as f:
            json.dump({"lines": ["5 €"]}, f, ensure_ascii=False)
        write_png(self.path("in.png"), 4, 4, 3, 8, 1)
        out = self.path("out.vmset")
        expected = 'expected a Windows ANSI code page: 874, 932, 936, 949, 950 or 1250 to 1258'
        cases = [
            (["settings", "new", "-o", out, "--codepage", "932", "--line", "café"],
             'settings new: --line 1: "café" has characters outside code page 932'),
            (["settings", "new", "-o", out, "--line", "日本"],
             'settings new: --line 1: "日本" has characters outside code page 1252'),
            (["settings", "make", self.path("euro.json"), "-o", out, "--codepage", "932"],
             'euro.json: lines[0]: "5 €" has characters outside code page 932'),
            (["settings", "new", "-o", out, "--codepage", "65001"], '--codepage "65001": ' + expected),
            (["settings", "show", self.path("none.vmset"), "--codepage", "cp932"], '--codepage "cp932": ' + expected),
            (["render", "--in", self.path("in.png"), "--out", self.path("o.png"), "--codepage", "437"],
             '--codepage "437": ' + expected),
            (["setup", out, "--codepage", "1"], '--codepage "1": ' + expected),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args[:2]) + ": " + message):
                rc, stdout, err = run(args)
                self.assertEqual((rc, stdout), (2, ""), err)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(out) or os.path.exists(self.path("o.png")))

    def test_every_code_page_runs_and_a_server_in_another_is_refused(self):
        write_png(self.path("in.png"), 4, 4, 3, 8, 1)
        for codepage in (874, 932, 936, 949, 950) + tuple(range(1250, 1259)):
            with self.subTest(codepage):
                rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o.png"),
                                    "--codepage", codepage])
                self.assertEqual((rc, err), (0, ""))
        # A Wine wrapper that starts the server in the caller's locale
        wrapper = self.path("plain-wine-run")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nunset VELLUMARK_CODEPAGE\nexec "%s" "$@"\n' % WINE_RUN)
        os.chmod(wrapper, 0o755)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o2.png"), "--codepage", "932"],
                           env={"VELLUMARK_WINE_RUN": wrapper})
        self.assertEqual(rc, 2, err)
        self.assertEqual(err.splitlines(), [
            "vellumark: the frame server cannot read text in code page 932 as --codepage asks: this program runs in "
            "code page 1252, not 932 (its Wine wrapper must start it in that code page, as wine-run does with "
            "VELLUMARK_CODEPAGE)"])
        self.assertFalse(os.path.exists(self.path("o2.png")))


class RenderErrors(Workspace):
    """Bad usage and unusable input: exit status 2, one line naming the path and the problem,
    and nothing written."""

    def folder_of_length(self, length):
        """A new folder in the workspace whose path is `length` bytes, made a part at a time: the
        kernel takes no longer path whole."""
        path, at = self.dir, os.open(self.dir, os.O_RDONLY)
        try:
            while len(path) < length:
                name = "d" * min(200, length - len(path) - 1)
                os.mkdir(name, dir_fd=at)
                inner = os.open(name, os.O_RDONLY, dir_fd=at)
                os.close(at)
                at, path = inner, path + "/" + name
        finally:
            os.close(at)
        return path

    def test_each_error_path(self):
        W, H = 16, 8
        write_png(self.path("in.png"), W, H, 3, 8, 1)
        write_png(self.path("seq_1.png"), W, H, 3, 8, 1)
        with open(self.path("notes.png"), "w") as f:
            f.write("just some text\n")
        with open(self.path("anim.gif"), "wb") as f:
            f.write(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
        good = self.settings("good.vmset")
        with open(good, "rb") as f:
            block = bytearray(f.read())
        block[0:4] = b"\x00\x00\x00\x00"
        with open(self.path("wrongmagic.vmset"), "wb") as f:
            f.write(block)
        with open(self.path("scene.json"), "w") as f:
            json.dump({"camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50},
                       "nodes": [{"name": "a", "position": [0, 0, 0]},
                                 {"name": "b", "keys": [{"frame": "one", "position": [0, 0, 0]}]}]}, f)
        with open(self.path("broken.json"), "w") as f:
            f.write('{"fps": 24,\n "camera": }')
        with open(self.path("balls.json"), "w") as f:
            json.dump({"camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50},
                       "nodes": [{"name": n, "position": [0, 0, 0], "hidden": n == "wall"}
                                 for n in ("ball", "wall", "balloon", "post")]}, f)
        with open(self.path("empty.json"), "w") as f:
            json.dump({"camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50}}, f)
        typo = self.settings("typo.vmset", "--node", "bal")
        with open(self.path("big.vmset"), "wb") as f:  # read whole or not at all, never cut
            f.write(block * (2 * 1024 * 1024 // len(block) + 1))
        with open(self.path("deep.json"), "w") as f:
            f.write('{"fps": 24, "nodes": ' + "[" * 1000)
        with open(self.path("big.json"), "w") as f:
            f.write('{"fps": 24, "camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50}}')
            f.write(" " * (32 * 1024 * 1024))
        with open(self.path("twice.json"), "w") as f:  # the second "name" would be taken without a word
            f.write('{"camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50},\n'
                    ' "nodes": [{"name": "a", "position": [0, 0, 0], "name": "b"}]}')
        # Files that are no regular files: opening a FIFO without a writer waits for ever.
        os.mkfifo(self.path("fifo.png"))
        os.symlink(self.path("fifo.png"), self.path("to_fifo.png"))
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(self.path("socket.png"))
        with os.scandir("/dev") as devices:
            block_device = next((e.path for e in devices if stat.S_ISBLK(e.stat(follow_symlinks=False).st_mode)), None)
        os.mkdir(self.path("out"))
        os.mkdir(self.path("out", "taken.png"))
        os.symlink(self.path("in.png"), self.path("out", "alias.png"))
        os.mkfifo(self.path("out", "pipe.png"))
        # A folder whose path leaves no room for an output's temporary name (a path holds 4095 bytes).
        deep = self.folder_of_length(4096 - len("/frame_output_number.png") - 23)
        inp, out = self.path("in.png"), self.path("out", "o.png")
        cases = [
            ("a FIFO", ["--in", self.path("fifo.png"), "--out", out], "fifo.png: not a regular file (a FIFO)"),
            ("a link to a FIFO", ["--in", self.path("to_fifo.png"), "--out", out],
             "to_fifo.png: not a regular file (a FIFO)"),
            ("a character device", ["--in", "/dev/zero", "--out", out],
             "/dev/zero: not a regular file (a character device)"),
            ("a socket", ["--in", self.path("socket.png"), "--out", out], "socket.png: not a regular file (a socket)"),
            ("an output over a FIFO", ["--in", inp, "--out", self.path("out", "pipe.png")],
             "pipe.png: cannot write over a FIFO; an output is a regular file"),
            ("a name too long for its temporary name", ["--in", inp, "--out", self.path("out", "n" * 240 + ".png")],
             "n.png: the file name is too long: 244 bytes, and its temporary name 23 more; the file system takes "
             "names of at most 255 bytes"),
            ("a path too long for its temporary name", ["--in", inp, "--out", deep + "/frame_output_number.png"],
             "frame_output_number.png: the path is too long: 4073 bytes, and its temporary name 23 more; a path "
             "is at most 4095 bytes"),
            ("a field twice in the scene", ["--in", inp, "--out", out, "--scene", self.path("twice.json")],
             "twice.json: nodes[0]: the field \"name\" is given twice"),
            ("missing input", ["--in", self.path("nope.png"), "--out", out], "nope.png: missing"),
            ("one missing frame", ["--in", self.path("seq_%d.png"), "--out", self.path("out", "o_%d.png"),
                                   "--frames", "1-2"], "seq_2.png: missing"),
            ("not an image", ["--in", self.path("notes.png"), "--out", out], "notes.png: not an image"),
            ("unsupported", ["--in", self.path("anim.gif"), "--out", out],
             "anim.gif: unsupported image format (GIF); PNG, TIFF, OpenEXR, DPX and JPEG are read"),
            ("wrong magic", ["--in", inp, "--out", out, "--settings", good, "--settings", self.path("wrongmagic.vmset")],
             "wrongmagic.vmset: the filter refused the block (its magic is 0x00000000"),
            ("bad scene", ["--in", inp, "--out", out, "--scene", self.path("scene.json")],
             "scene.json: nodes[1].keys[0].frame: expected a number, found a string"),
            ("broken scene", ["--in", inp, "--out", out, "--scene", self.path("broken.json")],
             "broken.json: not valid JSON: line 2, column"),
            ("missing scene", ["--in", inp, "--out", out, "--scene", self.path("none.json")], "none.json: missing"),
            ("a node the scene does not have", ["--in", inp, "--out", out, "--scene", self.path("balls.json"),
                                                "--settings", good, "--settings", typo],
             "typo.vmset: follows node \"bal\", which %s does not have; its closest names there: \"ball\", "
             "\"wall\", \"balloon\"" % self.path("balls.json")),
            ("a node of a scene without nodes", ["--in", inp, "--out", out, "--scene", self.path("empty.json"),
                                                 "--settings", typo],
             "typo.vmset: follows node \"bal\", which %s does not have (it has no nodes)" % self.path("empty.json")),
            ("settings file over its limit", ["--in", inp, "--out", out, "--settings", self.path("big.vmset")],
             "big.vmset: too large: a settings file is at most 1 MiB"),
            ("scene nested too deep", ["--in", inp, "--out", out, "--scene", self.path("deep.json")],
             "deep.json: not valid here: arrays and objects nested more than 64 deep, at line 1, column 85"),
            ("scene over its limit", ["--in", inp, "--out", out, "--scene", self.path("big.json")],
             "big.json: too large: a scene file is at most 32 MiB"),
            ("no such directory", ["--in", inp, "--out", self.path("nodir", "o.png")],
             "nodir: output directory does not exist"),
            ("output is a directory", ["--in", inp, "--out", self.path("out", "taken.png")],
             "taken.png: cannot write: is a directory"),
            ("output is the input", ["--in", inp, "--out", self.path(".", "in.png")], "the output is an input"),
            ("output is a link to the input", ["--in", inp, "--out", self.path("out", "alias.png")],
             "the output is an input (the same file)"),
            ("pattern without frames", ["--in", self.path("seq_%d.png"), "--out", self.path("out", "o_%d.png")],
             "is a frame pattern: give the frames with --frames A-B"),
            ("many frames into one file", ["--in", inp, "--out", out, "--frames", "0-3"],
             "has no frame-number field (such as %04d) but --frames gives 4 frames"),
            ("bad range", ["--in", inp, "--out", out, "--frames", "5-2"], "the last frame comes before the first"),
            ("bad depth", ["--in", inp, "--out", out, "--depth", "14"], "--depth 14: expected 8 or 16 (or 10 or 12 for DPX and TIFF, half or float for OpenEXR and TIFF)"),
            ("unknown option", ["--in", inp, "--out", out, "--sttings", good], "unknown option --sttings"),
            ("missing plug-in", ["--in", inp, "--out", out, "--plugin", self.path("VELMARK.FLT")],
             "VELMARK.FLT: missing"),
            ("not a plug-in", ["--in", inp, "--out", out, "--plugin", self.path("notes.png")],
             "notes.png: cannot load the filter module"),
            ("an image-filter category of another super class", ["--in", inp, "--out", out, "--plugin", WRONG_CLASS_PLUGIN],
             "WRONGCLASS.FLT: the module has no image-filter class (category \"Image Filter\", super class 0xE00)"),
        ]
        if block_device:
            cases.append(("a block device", ["--in", block_device, "--out", out],
                          block_device + ": not a regular file (a block device)"))
        before = sorted(os.listdir(self.path("out")))
        for name, args, message in cases:
            with self.subTest(name):
                rc, stdout, err = run(["render"] + args)
                self.assertEqual((rc, stdout), (2, ""), err)
                self.assertIn(message, err)
                self.assertTrue(err.startswith("vellumark: "), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertEqual(sorted(os.listdir(self.path("out"))), before)

    def test_every_problem_of_a_run_is_named_in_one_go(self):
        write_png(self.path("in.png"), 16, 8, 3, 8, 1)
        with open(self.settings("good.vmset"), "rb") as f:
            block = bytearray(f.read())
        block[0:4] = b"\x00\x00\x00\x00"
        with open(self.path("wrongmagic.vmset"), "wb") as f:
            f.write(block)
        with open(self.path("short.vmset"), "wb") as f:
            f.write(block[:100])
        with open(self.path("scene.json"), "w") as f:
            json.dump({"camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50},
                       "nodes": [{"name": "a", "position": [0, 0, 0]},
                                 {"name": "b", "keys": [{"frame": "one", "position": [0, 0, 0]}]}]}, f)
        refused = ("%s: the filter refused the block (its magic is 0x00000000, a Vellumark block's is 0x6FE90E10)"
                   % self.path("wrongmagic.vmset"))
        blocks = ["--settings", self.path("wrongmagic.vmset"), "--settings", self.path("short.vmset"),
                  "--settings", self.path("good.vmset")]
        cases = [
            ("an input, the output folder, the scene and two blocks",
             ["--in", self.path("nope.png"), "--out", self.path("nodir", "o.png"), "--scene", self.path("scene.json")]
             + blocks,
             [self.path("nope.png") + ": missing",
              self.path("nodir") + ": output directory does not exist",
              self.path("scene.json") + ": nodes[1].keys[0].frame: expected a number, found a string",
              self.path("short.vmset") + ": not a settings block (100 bytes; a block is 1628 bytes)",
              refused]),
            ("many inputs and a block",
             ["--in", self.path("seq_%d.png"), "--out", self.path("o_%d.png"), "--frames", "1-3",
              "--settings", self.path("wrongmagic.vmset")],
             [self.path("seq_%d.png" % n) + ": missing" for n in (1, 2, 3)]
             + ["3 of 3 input files cannot be used; nothing was written", refused]),
            ("the frame server's problems alone",
             ["--in", self.path("in.png"), "--out", self.path("o.png"), "--scene", self.path("scene.json")] + blocks,
             [self.path("scene.json") + ": nodes[1].keys[0].frame: expected a number, found a string",
              self.path("short.vmset") + ": not a settings block (100 bytes; a block is 1628 bytes)",
              refused]),
        ]
        before = sorted(os.listdir(self.dir))
        for name, args, lines in cases:
            with self.subTest(name):
                rc, out, err = run(["render"] + args)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(err.splitlines(), ["vellumark: " + line for line in lines])
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_a_damaged_frame_fails_alone(self):
        W, H = 24, 12
        frames = {n: write_png(self.path("in_%d.png" % n), W, H, 3, 16, n) for n in range(3)}
        with open(self.path("in_1.png"), "rb") as f:
            data = f.read()
        with open(self.path("in_1.png"), "wb") as f:
            f.write(data[:60])  # the header survives, the image data does not
        os.mkdir(self.path("out"))
        rc, stdout, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                               "--frames", "0-2"])
        self.assertEqual(rc, 1, err)
        self.assertIn("frame 1: " + self.path("in_1.png") + ": damaged PNG", err)
        self.assertIn("1 of 3 frames failed", err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["o_0.png", "o_2.png"])
        mask = covered([DEFAULT_TEXT], 0, 0, W, H)
        for n in (0, 2):
            self.assertPixels(self.path("out", "o_%d.png" % n), stamp(frames[n], mask, WHITE))


class SetupErrors(Workspace):
    """setup refuses what it could not save or the filter would not take before any dialog opens:
    status 2, one line naming the file, the file as it was. (The dialog itself is driven in
    test_dialogs.py, on a display.)"""

    def test_each_refusal_names_the_file(self):
        good = self.settings("good.vmset")
        with open(good, "rb") as f:
            block = bytearray(f.read())
        block[0:4] = b"\x00\x00\x00\x00"
        with open(self.path("wrongmagic.vmset"), "wb") as f:
            f.write(block)
        with open(self.path("short.vmset"), "wb") as f:
            f.write(bytes(block[:100]))
        os.mkdir(self.path("folder.vmset"))
        with open(self.path("broken.json"), "w") as f:
            f.write("{")
        cases = [
            ("refused block", [self.path("wrongmagic.vmset")], "wrongmagic.vmset: the filter refused the block"),
            ("wrong size", [self.path("short.vmset")], "short.vmset: not a settings block (100 bytes"),
            ("a directory", [self.path("folder.vmset")], "folder.vmset: is a directory"),
            ("no such directory", [self.path("nodir", "new.vmset")], "new.vmset: cannot write: its directory does not exist"),
            ("bad scene", [good, "--scene", self.path("broken.json")], "broken.json: not valid JSON"),
            ("missing plug-in", [good, "--plugin", self.path("none.flt")], "none.flt: missing"),
            ("no file", [], "setup: give the settings file to edit"),
            ("two files", [good, good], "setup: unexpected argument"),
            # started through wine-run without VELLUMARK_CODEPAGE, the program runs in the caller's 1252
            ("another code page", [good, "--codepage", "932"],
             "setup: cannot edit text of code page 932: this program runs in code page 1252, not 932"),
        ]
        before = {name: open(self.path(name), "rb").read() for name in ("good.vmset", "wrongmagic.vmset", "short.vmset")}
        for name, args, message in cases:
            with self.subTest(name):
                rc, stdout, err = run(["setup"] + args, env={"VELLUMARK_CODEPAGE": None})
                self.assertEqual((rc, stdout), (2, ""), err)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                for file, data in before.items():
                    with open(self.path(file), "rb") as f:
                        self.assertEqual(f.read(), data, file)
        self.assertFalse(os.path.exists(self.path("nodir")))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["broken.json", "folder.vmset", "good.vmset", "short.vmset", "wrongmagic.vmset"])


class DamagedPng(Workspace):
    """Damage that a decoder can let through unseen fails the frame with one line naming the file:
    the other frames are written. What is not damage (palettes, transparency) reads as its pixels."""

    def test_each_kind_of_damage_fails_its_frame(self):
        W, H = 8, 4
        rows = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(W * 3)) for y in range(H))
        stream = zlib.compress(rows)
        cases = [
            ("bad CRC after the image", raw_png(W, H, 8, 2, rows, after_idat=png_chunk(b"tEXt", b"k\0v", crc=1)),
             "bad CRC in chunk tEXt"),
            ("bad Adler-32", raw_png(W, H, 8, 2, rows, stream=stream[:-4] + bytes(b ^ 0xFF for b in stream[-4:])),
             "bad compressed image data or Adler-32"),
            ("index beyond the palette",
             raw_png(W, H, 8, 3, b"".join(b"\0" + bytes(x % 5 for x in range(W)) for _ in range(H)),
                     palette=bytes([255, 0, 0, 0, 255, 0])),
             "palette index 2 at (2, 0) beyond its 2 palette entries"),
            ("more rows than the header", raw_png(W, H, 8, 2, rows + (b"\0" + bytes(W * 3)) * 5000),
             "image data beyond what its header calls for"),
            ("bytes after the stream", raw_png(W, H, 8, 2, rows, stream=stream + b"\1\2\3\4"),
             "data after the end of the compressed image data"),
            ("rows missing", raw_png(W, H, 8, 2, rows[:len(rows) // 2]), "image data ends early"),
            ("no IEND after the image data", raw_png(W, H, 8, 2, rows, end=False), "no IEND chunk"),
            ("compression method 1", raw_png(W, H, 8, 2, rows, methods=(1, 0, 0)), "compression method 1"),
            ("filter method 1", raw_png(W, H, 8, 2, rows, methods=(0, 1, 0)), "filter method 1"),
            ("interlace method 2", raw_png(W, H, 8, 2, rows, methods=(0, 0, 2)), "interlace method 2"),
            ("bit depth 4 for RGB", raw_png(W, H, 4, 2, rows), "bit depth 4 with colour type 2"),
            ("an unknown critical chunk", raw_png(W, H, 8, 2, rows, before_idat=png_chunk(b"CRIT", b"\0")),
             "critical chunk CRIT at byte 33"),
            ("IDAT chunks apart", raw_png(W, H, 8, 2, b"", stream=stream[:9],
                                          after_idat=png_chunk(b"tEXt", b"k\0v") + png_chunk(b"IDAT", stream[9:])),
             "IDAT chunks that do not follow each other"),
        ]
        good = write_png(self.path("in_0.png"), W, H, 3, 8, 1)
        for name, data, message in cases:
            with self.subTest(name):
                with open(self.path("in_1.png"), "wb") as f:
                    f.write(data)
                out = self.path("out_" + name.replace(" ", "_"))
                os.mkdir(out)
                rc, stdout, err = run(["render", "--in", self.path("in_%d.png"), "--out", os.path.join(out, "o_%d.png"),
                                       "--frames", "0-1"])
                self.assertEqual(rc, 1, err)
                self.assertIn("frame 1: " + self.path("in_1.png") + ": damaged PNG (" + message, err)
                self.assertEqual(sorted(os.listdir(out)), ["o_0.png"])

    def test_a_palette_image_within_its_palette_reads_as_its_colours(self):
        W, H = 8, 2
        with open(self.path("pal.png"), "wb") as f:
            f.write(raw_png(W, H, 2, 3, b"".join(b"\0" + bytes([0b00011011, 0b00011011]) for _ in range(H)),
                            palette=bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30])))
        settings = self.settings("none.vmset", "--line", "")
        rc, out, err = run(["render", "--in", self.path("pal.png"), "--out", self.path("out.png"), "--settings", settings])
        self.assertEqual(rc, 0, err)
        colours = [(65535, 0, 0, 65535), (0, 65535, 0, 65535), (0, 0, 65535, 65535), (2570, 5140, 7710, 65535)]
        self.assertPixels(self.path("out.png"), [colours * 2] * H)


    def test_a_transparent_key_colour_reads_as_transparent(self):
        W, H = 6, 2
        cases = [  # name, depth, colour type, samples a row, tRNS, the pixels read
            ("RGB 8", 8, 2, [10, 20, 30, 1, 2, 3, 10, 20, 30], struct.pack(">HHH", 10, 20, 30),
             [(2570, 5140, 7710, 0), (257, 514, 771, 65535), (2570, 5140, 7710, 0)]),
            ("RGB 16", 16, 2, [1000, 2000, 3000, 1000, 2000, 3001, 0, 0, 0], struct.pack(">HHH", 1000, 2000, 3000),
             [(1000, 2000, 3000, 0), (1000, 2000, 3001, 65535), (0, 0, 0, 65535)]),
            ("grey 8", 8, 0, [7, 8, 7], struct.pack(">H", 7), [(1799, 1799, 1799, 0), (2056, 2056, 2056, 65535),
                                                               (1799, 1799, 1799, 0)]),
        ]
        none = self.settings("none.vmset", "--line", "")
        for name, depth, colour, samples, trns, pixels in cases:
            with self.subTest(name):
                fmt = ">%dB" if depth == 8 else ">%dH"
                row = b"\0" + struct.pack(fmt % (len(samples) * 2), *(samples * 2))
                with open(self.path("key.png"), "wb") as f:
                    f.write(raw_png(W, H, depth, colour, row * H, before_idat=png_chunk(b"tRNS", trns)))
                rc, out, err = run(["render", "--in", self.path("key.png"), "--out", self.path("out.png"),
                                    "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                self.assertPixels(self.path("out.png"), [pixels * 2] * H)

class ImageFormats(Workspace):
    """TIFF, OpenEXR, DPX, JPEG and PNG in and out, read back by ImageMagick, oiiotool and Python's png
    module: samples as the README says, the text where GDI puts it, channels and metadata carried, and
    damage that each format's library reports failing its frame."""

    W, H = 40, 16

    def test_formats_in_and_out(self):
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        write_png(self.path("src.png"), self.W, self.H, 4, 16, 5)
        cases = [  # label, input made by ImageMagick, output, options, tolerance read back
            ("tiff16", ["-depth", "16"], "tif", "tif", [], 0),
            ("tiff8 to tiff16", ["-depth", "8"], "tif", "tiff", [], 0),
            ("exr half", ["-define", "exr:color-type=RGBA"], "exr", "exr", [], 32),
            ("exr float", ["-define", "exr:color-type=RGBA"], "exr", "exr", ["--depth", "float"], 1),
            ("dpx16", ["-depth", "16"], "dpx", "dpx", [], 0),
            ("tiff to png8", ["-depth", "16"], "tif", "png", ["--depth", "8"], 0),
            ("png16 with every row filter", ["-depth", "16", "-define", "png:compression-filter=5"], "png", "png", [], 0),
            ("png8 with every row filter", ["-depth", "8", "-define", "png:compression-filter=5"], "png", "png", [], 0),
            ("interlaced png", ["-depth", "16", "-interlace", "PNG"], "png", "png", [], 0),
        ]
        for label, make, in_ext, out_ext, options, tolerance in cases:
            with self.subTest(label):
                src, dst = self.path(label + "." + in_ext), self.path(label + "_out." + out_ext)
                subprocess.run(["convert", self.path("src.png")] + make + [src], check=True, timeout=60)
                _, _, reference = magick_rgba(src)
                rc, out, err = run(["render", "--in", src, "--out", dst] + options)
                self.assertEqual((rc, err), (0, ""))
                expected = stamp(reference, mask, WHITE)
                if "--depth" in options and "8" in options:
                    expected = [[tuple(((v * 255 + 32767) // 65535) * 257 for v in p) for p in row] for row in expected]
                width, height, pixels = magick_rgba(dst)
                self.assertEqual((width, height), (self.W, self.H))
                worst = max(abs(a - b) for y in range(self.H) for x in range(self.W)
                            for a, b in zip(pixels[y][x], expected[y][x]))
                self.assertLessEqual(worst, tolerance)

    def test_jpeg_in_and_out(self):
        write_png(self.path("src.png"), self.W, self.H, 3, 8, 6)
        subprocess.run(["convert", self.path("src.png"), "-quality", "95", self.path("in.jpg")], check=True, timeout=60)
        _, _, reference = magick_rgba(self.path("in.jpg"))
        settings = self.settings("none.vmset", "--line", "")
        rc, out, err = run(["render", "--in", self.path("in.jpg"), "--out", self.path("out.png"), "--settings", settings])
        self.assertEqual(rc, 0, err)
        _, _, _, pixels = read_png(self.path("out.png"))
        worst = max(abs(a - b) for y in range(self.H) for x in range(self.W) for a, b in zip(pixels[y][x], reference[y][x]))
        self.assertLessEqual(worst, 2 * 257)  # two decoders of one file: IDCT rounding at most
        rc, out, err = run(["render", "--in", self.path("in.jpg"), "--out", self.path("out.JPG")])
        self.assertEqual(rc, 0, err)
        info = subprocess.run(["identify", "-format", "%m %w %h %z", self.path("out.JPG")], capture_output=True,
                              check=True, timeout=60).stdout.decode()
        self.assertEqual(info, "JPEG %d %d 8" % (self.W, self.H))

    # Samples at the edges of the float and half types: above 1, below 0, tiny, subnormal, signed zero,
    # the largest, infinities and NaNs with payloads and sign.
    EDGES = [float_bits(v) for v in (4.0, -0.1, 1e-5, 0.5, 1.0, 0.0, 2.0, -1.0, 65504.0, 6.103515625e-05,
                                     5.960464477539063e-08, 1 / 3)] + [
        0x80000000, 0x00000001, 0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7FC12345, 0xFFC00001]

    def edge_plate(self, path):
        """A float plate in which every channel meets every edge sample."""
        per_row = self.W * 4
        write_float_tiff(path, self.W, self.H, [self.EDGES[(k + k // per_row) % len(self.EDGES)]
                                                for k in range(per_row * self.H)])

    def test_hdr_plates_keep_their_samples_where_the_text_is_not(self):
        self.edge_plate(self.path("plate.tif"))
        block = self.settings("label.vmset", "--color", "0.5,0.25,0")
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        text = [word(0.5) / 65535, word(0.25) / 65535, 0.0, 1.0]
        cases = [  # label, oiiotool's conversion of the plate (None: the plate itself), output, options, sample type
            ("float OpenEXR", ["-d", "float"], "exr", [], "float"),
            ("half OpenEXR", ["-d", "half"], "exr", [], "half"),
            ("half OpenEXR into float", ["-d", "half"], "exr", ["--depth", "float"], "float"),
            ("float TIFF", None, "tif", [], "float"),
            ("float OpenEXR into TIFF", ["-d", "float"], "tif", [], "float"),
        ]
        for label, convert, out_ext, options, samples in cases:
            with self.subTest(label):
                src = self.path("plate.tif")
                if convert is not None:
                    src = self.path(label + ".exr")
                    subprocess.run(["oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", self.path("plate.tif")] +
                                   convert + ["-o", src], check=True, timeout=60)
                dst = self.path(label + " out." + out_ext)
                rc, out, err = run(["render", "--in", src, "--out", dst, "--settings", block] + options)
                self.assertEqual((rc, err), (0, ""))
                self.assertRegex(oiio_info(dst), r"4 channel, %s " % samples)
                _, _, _, before = oiio_float_patterns(src, self.dir)
                _, _, _, after = oiio_float_patterns(dst, self.dir)
                changed = [(x, y) for y in range(self.H) for x in range(self.W)
                           if (x, y) not in mask and after[y][x] != before[y][x]]
                self.assertEqual(changed[:3], [], "%d pixels outside the text changed" % len(changed))
                self.assertIn(0x7FC12345 if samples == "float" and "half" not in label else 0x7FC12000,
                              {v for row in after for p in row for v in p})
                for x, y in mask:
                    got = [struct.unpack("<f", struct.pack("<I", v))[0] for v in after[y][x]]
                    for g, t in zip(got, text):
                        self.assertAlmostEqual(g, t, delta=1e-3, msg=(x, y))

    def test_layers_and_metadata_come_through(self):
        # An OpenEXR plate of half RGBA, a float depth and half normals, with a frame rate, a timecode,
        # chromaticities and custom attributes of several types.
        subprocess.run(["oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", "--pattern",
                        "fill:topleft=4,-0.1,0.00001,1:topright=0,1,2,0.5:bottomleft=-3,0.25,65504,1:bottomright=1,1,1,0",
                        "%dx%d" % (self.W, self.H), "4", "-d", "half",
                        "--pattern", "fill:top=1e6,-1,0.5:bottom=0.1,1,-0.5", "%dx%d" % (self.W, self.H), "3",
                        "--chnames", "Z,N.x,N.y", "--chappend",
                        "-d", "R=half,G=half,B=half,A=half,Z=float,N.x=half,N.y=half",
                        "--attrib:type=rational", "FramesPerSecond", "24000/1001",
                        "--attrib:type=timecode", "smpte:TimeCode", "01:00:00:01",
                        "--attrib:type=float[8]", "chromaticities", "0.64,0.33,0.3,0.6,0.15,0.06,0.3127,0.329",
                        "--attrib", "shotName", "sh010", "--attrib:type=int", "take", "3",
                        "--attrib:type=float", "lensMM", "35.5", "--compression", "piz",
                        "-o", self.path("plate.exr")], check=True, timeout=60)
        none = self.settings("none.vmset", "--line", "")
        rc, out, err = run(["render", "--in", self.path("plate.exr"), "--out", self.path("out.exr"), "--settings", none])
        self.assertEqual((rc, err), (0, ""))
        diff = subprocess.run(["oiiotool", "--diff", self.path("plate.exr"), self.path("out.exr")],
                              capture_output=True, timeout=60)
        self.assertEqual(diff.returncode, 0, diff.stdout.decode())
        self.assertIn("PASS", diff.stdout.decode())
        info = oiio_info(self.path("plate.exr"), verbose=True)
        self.assertIn("    channel list: R (half), G (half), B (half), A (half), Z (float), N.x (half), N.y (half)",
                      info)
        self.assertEqual(oiio_info(self.path("out.exr"), verbose=True), info)
        # With the text: only RGBA under the text differs; the layers stay.
        rc, out, err = run(["render", "--in", self.path("plate.exr"), "--out", self.path("text.exr")])
        self.assertEqual((rc, err), (0, ""))
        _, _, _, before = oiio_float_patterns(self.path("plate.exr"), self.dir)
        _, _, _, after = oiio_float_patterns(self.path("text.exr"), self.dir)
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        self.assertEqual({(x, y) for y in range(self.H) for x in range(self.W) if after[y][x][:4] != before[y][x][:4]},
                         mask)
        self.assertEqual([p[4:] for row in after for p in row], [p[4:] for row in before for p in row])
        # A format that holds RGBA alone: said once, before the first frame.
        rc, out, err = run(["render", "--in", self.path("plate.exr"), "--out", self.path("o_%d.png"), "--frames", "0-1"])
        self.assertEqual((rc, err), (0, "vellumark: warning: %s: its channels past RGBA (Z, N.x, N.y) are not written: "
                                       "PNG output holds RGBA alone (OpenEXR and TIFF hold them)\n" % self.path("plate.exr")))

    def test_header_fields_come_through_where_the_output_holds_them(self):
        size = "%dx%d" % (self.W, self.H)
        subprocess.run(["oiiotool", "--pattern", "fill:top=0,0,0:bottom=1,1,1", size, "3", "-d", "uint16",
                        "--attrib", "Artist", "Ann Example", "--attrib", "ImageDescription", "plate A",
                        "--attrib", "DocumentName", "reel 7", "--attrib", "Copyright", "(c) Example",
                        "--attrib", "HostComputer", "scanner-2", "--attrib:type=float", "XResolution", "300",
                        "--attrib:type=float", "YResolution", "300", "--attrib", "ResolutionUnit", "in",
                        "-o", self.path("plate.tif")], check=True, timeout=60)
        subprocess.run(["oiiotool", "--pattern", "fill:top=0,0,0:bottom=1,1,1", size, "3", "-d", "uint16",
                        "--attrib:type=timecode", "smpte:TimeCode", "01:00:00:01", "--attrib:type=float",
                        "dpx:FrameRate", "25", "--attrib", "dpx:InputDevice", "scanner-2", "--attrib",
                        "dpx:Transfer", "Printing density", "--attrib", "ImageDescription", "plate D",
                        "--attrib", "Copyright", "(c) Example", "-o", self.path("plate.dpx")], check=True, timeout=60)
        none = self.settings("none.vmset", "--line", "")
        wanted = {
            "tif": ['Artist: "Ann Example"', 'ImageDescription: "plate A"', 'DocumentName: "reel 7"',
                    'Copyright: "(c) Example"', 'HostComputer: "scanner-2"', "XResolution: 300", "YResolution: 300",
                    'ResolutionUnit: "in"'],
            "dpx": ["smpte:TimeCode: 01:00:00:01", "dpx:FrameRate: 25", 'dpx:InputDevice: "scanner-2"',
                    'dpx:Transfer: "Printing density"', 'ImageDescription: "plate D"', 'Copyright: "(c) Example"'],
        }
        for ext, fields in wanted.items():
            with self.subTest(ext):
                rc, out, err = run(["render", "--in", self.path("plate." + ext), "--out", self.path("out." + ext),
                                    "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                for lines in (oiio_info(self.path("plate." + ext), True), oiio_info(self.path("out." + ext), True)):
                    self.assertEqual([f for f in fields if "    " + f not in lines], [])
        # A DPX names its own file (100 bytes at 36): the output's name, not the temporary file's.
        with open(self.path("out.dpx"), "rb") as f:
            self.assertEqual(f.read(136)[36:].rstrip(b"\0"), b"out.dpx")
        # Across formats: the DPX's frame rate as OpenEXR's, its text fields in a PNG.
        rc, out, err = run(["render", "--in", self.path("plate.dpx"), "--out", self.path("out.exr"), "--settings", none])
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("    FramesPerSecond: 25/1 (25)", oiio_info(self.path("out.exr"), True))
        rc, out, err = run(["render", "--in", self.path("plate.dpx"), "--out", self.path("out.png"), "--settings", none])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("out.png"), "rb") as f:
            text = {bytes(data) for kind, data in png.Reader(file=f).chunks() if kind == b"tEXt"}
        self.assertLessEqual({b"Description\0plate D", b"Copyright\0(c) Example"}, text)

    def test_default_sample_types(self):
        size = "%dx%d" % (self.W, self.H)
        write_png(self.path("in16.png"), self.W, self.H, 4, 16, 2)
        write_png(self.path("in8.png"), self.W, self.H, 3, 8, 2)
        for name, kind in (("float.exr", "float"), ("half.exr", "half"), ("float.tif", "float")):
            subprocess.run(["oiiotool", "--pattern", "constant:color=4,0.5,-1,1", size, "4", "-d", kind,
                            "-o", self.path(name)], check=True, timeout=60)
        cases = [  # input, output, options, what oiiotool reports
            ("in16.png", "o.exr", [], "4 channel, half openexr"),
            ("in16.png", "o.exr", ["--depth", "float"], "4 channel, float openexr"),
            ("in8.png", "o.tif", [], "4 channel, uint16 tiff"),
            ("in16.png", "o.dpx", ["--depth", "8"], "4 channel, uint8 dpx"),
            ("half.exr", "o.exr", [], "4 channel, half openexr"),
            ("float.exr", "o.exr", [], "4 channel, float openexr"),
            ("float.exr", "o.tif", [], "4 channel, float tiff"),
            ("float.tif", "o.tif", [], "4 channel, float tiff"),
            ("float.exr", "o.exr", ["--depth", "half"], "4 channel, half openexr"),
            ("float.exr", "o.png", [], "4 channel, uint16 png"),
        ]
        for src, dst, options, info in cases:
            with self.subTest(src + " " + dst + " " + " ".join(options)):
                rc, out, err = run(["render", "--in", self.path(src), "--out", self.path(dst)] + options)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(oiio_info(self.path(dst)), "%d x %4d, %s" % (self.W, self.H, info))

    def test_damaged_inputs_fail_their_frame(self):
        size = "%dx%d" % (self.W, self.H)
        write_png(self.path("src.png"), self.W, self.H, 3, 16, 9)
        makers = {  # extension: ImageMagick's options that make a good file of it
            "jpg": ["-quality", "90"], "tif": ["-depth", "16", "-compress", "None"],
            "zip.tif": ["-depth", "16", "-compress", "Zip"], "exr": [], "8.dpx": ["-depth", "8"],
            "10.dpx": ["-depth", "10"], "16.dpx": ["-depth", "16"]}
        for ext, options in makers.items():
            subprocess.run(["convert", self.path("src.png")] + options + [self.path("good." + ext)], check=True,
                           timeout=60)

        def cut(ext, fraction):
            with open(self.path("good." + ext), "rb") as f:
                data = f.read()
            return data[:int(len(data) * fraction)]

        def patched(ext, width, height):
            with open(self.path("good." + ext), "rb") as f:
                data = bytearray(f.read())
            if ext == "jpg":
                at = 2
                while data[at + 1] not in (0xC0, 0xC1, 0xC2):
                    at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
                data[at + 5:at + 9] = struct.pack(">HH", height, width)
            else:
                e = "<" if data[:2] == b"II" else ">"
                ifd = struct.unpack(e + "I", data[4:8])[0]
                for i in range(struct.unpack(e + "H", data[ifd:ifd + 2])[0]):
                    p = ifd + 2 + 12 * i
                    tag, kind = struct.unpack(e + "HH", data[p:p + 4])
                    if tag in (256, 257):
                        value = width if tag == 256 else height
                        data[p + 8:p + 12] = struct.pack(e + "HH", value, 0) if kind == 3 else struct.pack(e + "I", value)
            return bytes(data)

        cases = [  # name, the good file it comes from, its bytes, the format named
            ("JPEG cut at a third", "jpg", cut("jpg", 1 / 3), "JPEG"),
            ("JPEG cut near its end", "jpg", cut("jpg", 0.9), "JPEG"),
            ("JPEG claiming 34464 x 10", "jpg", patched("jpg", 34464, 10), "JPEG"),
            ("TIFF claiming 34464 x 10", "tif", patched("tif", 34464, 10), "TIFF"),
            ("zip TIFF claiming 34464 x 10", "zip.tif", patched("zip.tif", 34464, 10), "TIFF"),
            ("OpenEXR cut", "exr", cut("exr", 0.7), "OpenEXR"),
            ("8-bit DPX cut", "8.dpx", cut("8.dpx", 0.8), "DPX"),
            ("10-bit DPX cut", "10.dpx", cut("10.dpx", 0.8), "DPX"),
            ("10-bit DPX short of its last row", "10.dpx", cut("10.dpx", 1)[:-4 * self.W], "DPX"),
            ("16-bit DPX cut", "16.dpx", cut("16.dpx", 0.8), "DPX"),
        ]
        for name, ext, data, format_name in cases:
            with self.subTest(name):
                for n in (0, 2):
                    shutil.copy(self.path("good." + ext), self.path("in_%d.%s" % (n, ext)))
                with open(self.path("in_1." + ext), "wb") as f:
                    f.write(data)
                out = self.path("out " + name)
                os.mkdir(out)
                rc, stdout, err = run(["render", "--in", self.path("in_%d." + ext), "--out", os.path.join(out, "o_%d.png"),
                                       "--frames", "0-2"])
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, r"vellumark: frame 1: %s: damaged %s \([^)\n]" %
                                 (re.escape(self.path("in_1." + ext)), format_name))
                self.assertIn("1 of 3 frames failed", err)
                self.assertEqual(sorted(os.listdir(out)), ["o_0.png", "o_2.png"])
        # What libjpeg warns of without harm to the image is not damage: a newer JFIF revision.
        with open(self.path("good.jpg"), "rb") as f:
            data = bytearray(f.read())
        data[data.find(b"JFIF\0") + 5] = 3
        with open(self.path("jfif3.jpg"), "wb") as f:
            f.write(data)
        rc, stdout, err = run(["render", "--in", self.path("jfif3.jpg"), "--out", self.path("jfif3.png")])
        self.assertEqual((rc, err), (0, ""))

    def test_ancillary_chunks_come_through_a_png(self):
        W, H = 8, 2
        rows = b"".join(b"\0" + bytes(range(y, y + W * 3)) for y in range(H))
        # Pixels twice as wide as they are high: 2835 a metre across, 5670 down.
        keep = [png_chunk(b"gAMA", struct.pack(">I", 45455)), png_chunk(b"pHYs", struct.pack(">IIB", 2835, 5670, 1)),
                png_chunk(b"tEXt", b"Title\0plate 12"), png_chunk(b"iTXt", b"Author\0\0\0\0\0J\xc3\xb6rg"),
                png_chunk(b"vmTs", b"a chunk of our own, safe to copy")]
        drop = [png_chunk(b"tIME", struct.pack(">HBBBBB", 2026, 1, 2, 3, 4, 5)), png_chunk(b"sBIT", b"\x08\x08\x08")]
        after = [png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"after the image"))]
        with open(self.path("in.png"), "wb") as f:
            f.write(raw_png(W, H, 8, 2, rows, before_idat=b"".join(keep + drop), after_idat=b"".join(after)))
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out.png")])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("out.png"), "rb") as f:
            chunks = [png_chunk(kind, data) for kind, data in png.Reader(file=f).chunks()]
        idat = [i for i, c in enumerate(chunks) if c[4:8] == b"IDAT"]
        self.assertEqual(chunks[1:idat[0]], keep)
        self.assertEqual(chunks[idat[-1] + 1:-1], after)
        # Into another format, the text as its attributes; the profile and resolution into TIFF's
        # tags and back into a PNG's chunks.
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out.exr")])
        self.assertEqual((rc, err), (0, ""))
        info = oiio_info(self.path("out.exr"), verbose=True)
        for line in ('DocumentName: "plate 12"', 'Artist: "J\u00f6rg"', 'Comment: "after the image"',
                     "PixelAspectRatio: 2"):
            self.assertIn("    " + line, info)
        profile = bytes(range(256)) * 2
        with open(self.path("icc.png"), "wb") as f:
            f.write(raw_png(W, H, 8, 2, rows, before_idat=png_chunk(b"iCCP", b"test\0\0" + zlib.compress(profile)) +
                            png_chunk(b"pHYs", struct.pack(">IIB", 2835, 5670, 1))))
        rc, out, err = run(["render", "--in", self.path("icc.png"), "--out", self.path("icc.tif")])
        self.assertEqual((rc, err), (0, ""))
        info = oiio_info(self.path("icc.tif"), verbose=True)
        for line in ("ICCProfile: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, ... [512 x uint8]",
                     'ResolutionUnit: "cm"', "XResolution: 28.35", "YResolution: 56.7", "PixelAspectRatio: 2"):
            self.assertIn("    " + line, info)
        rc, out, err = run(["render", "--in", self.path("icc.tif"), "--out", self.path("icc_back.png")])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("icc_back.png"), "rb") as f:
            chunks = dict(png.Reader(file=f).chunks())
        self.assertEqual(chunks[b"pHYs"], struct.pack(">IIB", 2835, 5670, 1))
        name, rest = chunks[b"iCCP"].split(b"\0", 1)
        self.assertEqual(zlib.decompress(rest[1:]), profile)

    def test_orientation_icc_profile_and_exif_come_through_into_each_format_that_holds_them(self):
        # A TIFF plate written by OpenImageIO: into TIFF of another depth, JPEG and PNG (its ICC profile
        # and Exif as iCCP and eXIf), and that PNG's eXIf back into TIFF.
        subprocess.run(["oiiotool", "--pattern", "fill:top=0,0,0:bottom=1,1,1", "%dx%d" % (self.W, self.H), "4",
                        "-d", "uint16", "--attrib:type=int", "Orientation", "6", "--attrib:type=float", "ExposureTime",
                        "0.02", "--attrib", "Exif:LensModel", "35mm test lens", "--attrib:type=uint8[8]",
                        "ICCProfile", "1,2,3,4,5,6,7,8", "-o", self.path("plate.tif")], check=True, timeout=60)
        plate = oiio_info(self.path("plate.tif"), True)
        profile = [line for line in plate if line.startswith("    ICCProfile: ")]
        self.assertEqual(len(profile), 1)
        wanted = ["    Orientation: 6 (rotated 90 deg CW)", '    Exif:LensModel: "35mm test lens"']
        none = self.settings("none.vmset", "--line", "")
        for out in ("out.tif", "out.jpg", "out.png"):
            with self.subTest(out):
                rc, _, err = run(["render", "--in", self.path("plate.tif"), "--out", self.path(out), "--depth", "8",
                                  "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                info = oiio_info(self.path(out), True)
                self.assertEqual([line for line in wanted if line not in info], [])
                self.assertTrue([line for line in info if re.match(r"    ExposureTime: 0\.0(2|1999)", line)], info)
                if out != "out.png":
                    self.assertIn(profile[0], info)
        with open(self.path("out.png"), "rb") as f:
            chunks = dict(png.Reader(file=f).chunks())
        name, rest = chunks[b"iCCP"].split(b"\0", 1)
        self.assertEqual(name, b"ICC profile")
        self.assertEqual(list(zlib.decompress(rest[1:])), [int(v) for v in profile[0].split(": ")[1].split(", ")])
        self.assertIn(chunks[b"eXIf"][:4], (b"II*\0", b"MM\0*"))
        rc, _, err = run(["render", "--in", self.path("out.png"), "--out", self.path("back.tif"), "--settings", none])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual([line for line in wanted if line not in oiio_info(self.path("back.tif"), True)], [])

    def test_float_samples_are_clipped(self):
        subprocess.run(["oiiotool", "--pattern", "constant:color=2,-1,0.5,0.25", "4x2", "4", "-d", "float",
                        "-o", self.path("hdr.exr")], check=True, timeout=60)
        settings = self.settings("none.vmset", "--line", "")
        rc, out, err = run(["render", "--in", self.path("hdr.exr"), "--out", self.path("out.png"), "--settings", settings])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("out.png"), [[(65535, 0, 32768, 16384)] * 4] * 2)

    def test_samples_the_format_cannot_store_are_refused(self):
        write_png(self.path("in.png"), 4, 4, 3, 8, 1)
        for out, depth, message in [("o.jpg", "16", "JPEG does not store 16-bit samples"),
                                    ("o.exr", "8", "OpenEXR does not store 8-bit samples"),
                                    ("o.png", "half", "PNG does not store half samples")]:
            with self.subTest(out):
                rc, stdout, err = run(["render", "--in", self.path("in.png"), "--out", self.path(out), "--depth", depth])
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path(out)))


class ExrDelivery(Workspace):
    """Third-party OpenEXR plates: channels told by name, kinds the tool does not take refused with the
    reason, what is not kept said once, read back by oiiotool."""

    W, H = 24, 12

    def oiio(self, *args):
        subprocess.run(["oiiotool"] + list(args), check=True, timeout=60, capture_output=True)

    def test_alpha_is_told_by_name_never_by_position(self):
        # Stereo luminance: the right eye is no alpha; it keeps its name and its samples. A layer's alpha
        # (right.A) is no frame alpha either; "A" is, wherever it stands.
        size = "%dx%d" % (self.W, self.H)
        none = self.settings("none.vmset", "--line", "")
        cases = [  # channels, their values, the output's alpha, the channels kept past RGBA
            ("Y,right.Y", "0.5,0.25", 1.0, ["right.Y"]),
            ("R,G,B,right.A", "0.5,0.25,0.125,0.75", 1.0, ["right.A"]),
            ("A,Y", "0.75,0.5", 0.75, []),
        ]
        for names, values, alpha, kept in cases:
            with self.subTest(names):
                src, dst = self.path("in.exr"), self.path("out.exr")
                self.oiio("--pattern", "constant:color=" + values, size, str(len(names.split(","))), "--chnames",
                          names, "-d", "half", "-o", src)
                rc, out, err = run(["render", "--in", src, "--out", dst, "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                info = oiio_info(dst, verbose=True)
                self.assertIn("    channel list: " + ", ".join(["R", "G", "B", "A"] + kept), info)
                _, _, _, before = oiio_float_patterns(src, self.dir)
                _, _, _, after = oiio_float_patterns(dst, self.dir)
                self.assertEqual({p[3] for row in after for p in row}, {float_bits(alpha)})
                named = names.split(",")
                for k, name in enumerate(kept):
                    self.assertEqual([p[4 + k] for row in after for p in row],
                                     [p[named.index(name)] for row in before for p in row])

    def parts(self, path):
        """Every part of an OpenEXR file: (its header as oiiotool lists it, its pixels as float patterns)."""
        info = subprocess.run(["oiiotool", "--info", "-v", "-a", path], capture_output=True, check=True,
                              timeout=60).stdout.decode().splitlines()[1:]
        count = int(self.oiio_text(path, "{TOP.'oiio:subimages'}") or 1)
        pixels = []
        for i in range(count):
            one = self.path("part%d.exr" % i)
            self.oiio(path, "--subimage", str(i), "-o", one)
            pixels.append(oiio_float_patterns(one, self.dir)[3])
        return info, pixels

    def oiio_text(self, path, expression):
        return subprocess.run(["oiiotool", path, "--echo", expression], capture_output=True, check=True,
                              timeout=60).stdout.decode().strip()

    def multipart_plate(self, path):
        # A depth part first (no R, G, B), the beauty (half RGBA), the right eye (half RGB): each with its
        # own channels and sample types, the right eye with its view.
        size = "%dx%d" % (self.W, self.H)
        self.oiio("--pattern", "fill:top=0,0,0:bottom=1,0.5,0.25", size, "3", "--chnames", "Z,Y,W", "-d", "float",
                  "-o", self.path("p0.exr"))
        self.oiio("--pattern", "fill:left=0.1,0.2,0.3,1:right=0.9,0.8,0.7,1", size, "4", "-d", "half", "-o",
                  self.path("p1.exr"))
        self.oiio("--pattern", "fill:top=0.3,0.3,0.3:bottom=0.6,0.2,0.1", size, "3", "-d", "half", "-o",
                  self.path("p2.exr"))
        self.oiio(self.path("p0.exr"), "--attrib", "oiio:subimagename", "depth", self.path("p1.exr"), "--attrib",
                  "oiio:subimagename", "beauty", "--siappend", self.path("p2.exr"), "--attrib", "oiio:subimagename",
                  "right", "--attrib", "view", "right", "--siappend", "--compression", "piz", "-o", path)

    def test_every_part_of_a_multipart_file_is_carried_and_the_text_drawn_on_the_part_named(self):
        plate = self.path("plate.exr")
        self.multipart_plate(plate)
        info, before = self.parts(plate)
        self.assertIn(" subimage  2:   24 x   12, 3 channel, half openexr", info)
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        # The part drawn on comes out as every frame does, RGBA: the right eye gains an alpha of 1.
        gains_alpha = [(l.replace("24x12 [h,h,h]", "24x12 [h,h,h,h]").replace("12, 3 channel, half", "12, 4 channel, half")
                        .replace("channel list: R, G, B", "channel list: R, G, B, A")) for l in info]
        right_at = info.index(" subimage  2:   24 x   12, 3 channel, half openexr")
        assert info[1].endswith("24x12 [h,h,h]"), info[1]  # the parts' list: the right eye last
        right_drawn = info[:1] + [info[1][:-1] + ",h]"] + info[2:right_at] + gains_alpha[right_at:]
        for options, drawn, headers in (([], 1, info), (["--part", "right"], 2, right_drawn)):
            with self.subTest(options):
                out = self.path("out.exr")
                rc, _, err = run(["render", "--in", plate, "--out", out] + options)
                self.assertEqual((rc, err), (0, ""))
                out_info, after = self.parts(out)
                self.assertEqual(out_info[1:], headers[1:])  # every part's header, but the file's name
                for i in range(3):
                    changed = {(x, y) for y in range(self.H) for x in range(self.W)
                               if after[i][y][x][:3] != before[i][y][x][:3]}
                    self.assertEqual(changed, mask if i == drawn else set(), "part %d" % i)
                    if i != drawn:
                        self.assertEqual(after[i], before[i])
        # Into a format of one part: the part drawn on, and the others named once before the first frame.
        rc, _, err = run(["render", "--in", plate, "--out", self.path("o_%d.png"), "--frames", "0-1"])
        self.assertEqual((rc, err), (0, "vellumark: warning: %s: its parts other than \"beauty\" (depth, right) are "
                                       "not written: PNG output holds one part (OpenEXR holds them all)\n" % plate))
        word16 = lambda bits: math.floor(min(1.0, max(0.0, struct.unpack("<f", struct.pack("<I", bits))[0])) * 65535 + 0.5)
        beauty = [[tuple(word16(v) for v in p) for p in row] for row in before[1]]
        self.assertPixels(self.path("o_1.png"), stamp(beauty, mask, WHITE))
        # A part the file lacks: one line naming the parts it has, nothing written.
        rc, _, err = run(["render", "--in", plate, "--out", self.path("left.exr"), "--part", "left"])
        self.assertEqual((rc, err), (2, "vellumark: %s: has no part \"left\" (its parts: depth, beauty, right)\n" % plate))
        self.assertFalse(os.path.exists(self.path("left.exr")))

    def test_text_is_placed_in_the_display_window_pixel_for_pixel(self):
        # An overscan plate (data window past the display window on every side), a cropped one (data
        # window inside it, offset) and a plain one: the ink lands where it lands on a frame of the display
        # window's size, moved into the data window; ink outside the data is dropped, nothing else changes.
        # A label anchored to a node projects onto the display window too (overscan wider on the left:
        # the data window's centre is not the display window's).
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 24, "camera": camera, "nodes": [{"name": "ball", "position": [0, 0, 0]}]}, f)
        label = self.settings("label.vmset", "--node", "ball", "--line", "Ab", "--x", "1", "--y", "1")
        anchored = covered(["Ab"], *project([0, 0, 0], camera, self.W, self.H), self.W, self.H)
        plain = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        cases = [("overscan", 32, 16, -4, -2, [], plain), ("cropped", 16, 8, 4, 2, [], plain),
                 ("plain", self.W, self.H, 0, 0, [], plain),
                 ("anchored", 36, 16, -8, -2, ["--settings", label, "--scene", self.path("scene.json")], anchored)]
        for name, w, h, ox, oy, options, mask in cases:
            with self.subTest(name):
                src, dst = self.path(name + ".exr"), self.path(name + "_out.exr")
                self.oiio("--pattern", "fill:top=0.1,0.1,0.1,1:bottom=0.2,0.3,0.4,1", "%dx%d" % (w, h), "4", "-d",
                          "half", "--origin", "%+d%+d" % (ox, oy), "--fullsize", "%dx%d+0+0" % (self.W, self.H),
                          "-o", src)
                rc, out, err = run(["render", "--in", src, "--out", dst] + options)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(oiio_info(dst, True)[1:4], oiio_info(src, True)[1:4])
                # The data window's pixels, all of them: moved to the origin and made the display window.
                for path in (src, dst):
                    self.oiio(path, "--origin", "+0+0", "--fullpixels", "-o", path + ".data.exr")
                _, _, _, before = oiio_float_patterns(src + ".data.exr", self.dir)
                _, _, _, after = oiio_float_patterns(dst + ".data.exr", self.dir)
                ink = {(x - ox, y - oy) for x, y in mask if 0 <= x - ox < w and 0 <= y - oy < h}
                self.assertTrue(ink)
                self.assertEqual({(x, y) for y in range(h) for x in range(w) if after[y][x] != before[y][x]}, ink)
                self.assertEqual({after[y][x][:3] for x, y in ink}, {(float_bits(1.0),) * 3})

    def test_kinds_not_taken_are_refused_as_unsupported_with_the_reason(self):
        # A sound luminance/chroma file, a deep one: one line naming the file and why, status 2, nothing
        # written.
        write_luminance_chroma_exr(self.path("lc.exr"), 4, 2)
        self.oiio("--pattern", "constant:color=0.5,0.25,0.1,1,3", "%dx%d" % (self.W, self.H), "5", "--chnames",
                  "R,G,B,A,Z", "-d", "float", "--deepen", "-o", self.path("deep.exr"))
        # A display window the frame server cannot hold, around a data window of 4 x 4 pixels.
        self.oiio("--pattern", "constant:color=0.5,0.5,0.5,1", "4x4", "4", "-d", "half", "--fullsize",
                  "60000x60000+0+0", "-o", self.path("wide.exr"))
        cases = [("wide.exr", r"a display window \(where text is placed\) of 60000 x 60000 pixels is more than"),
                 ("lc.exr", r"OpenEXR of subsampled channels \(luminance/chroma: channel \"BY\" is sampled every 2 x 2 pixels"),
                 ("deep.exr", r"deep image data \(a varying number of samples a pixel")]
        for name, why in cases:
            with self.subTest(name):
                rc, out, err = run(["render", "--in", self.path(name), "--out", self.path("out.exr")])
                self.assertEqual(rc, 2, err)
                self.assertRegex(err, r"^vellumark: %s: unsupported: %s[^\n]*\n$" % (re.escape(self.path(name)), why))
                self.assertFalse(os.path.exists(self.path("out.exr")))

    def test_tiles_and_mip_levels_not_kept_are_said_once_and_texture_attributes_dropped(self):
        size = "%dx%d" % (self.W, self.H)
        self.oiio("--pattern", "fill:top=0,0,0,1:bottom=1,0.5,0.25,1", size, "4", "-d", "half", "-otex:wrap=periodic",
                  self.path("mip.exr"))
        self.oiio("--pattern", "fill:top=0,0,0,1:bottom=1,0.5,0.25,1", size, "4", "-d", "half", "--tile", "16", "16",
                  "-o", self.path("tiled.exr"))
        self.oiio(self.path("tiled.exr"), "--attrib", "oiio:subimagename", "beauty", self.path("tiled.exr"), "--attrib",
                  "oiio:subimagename", "tex", "--siappend", "-o", self.path("parts.exr"))
        self.assertIn("    MIP-map levels: 24x12 12x6 6x3 3x1 1x1", oiio_info(self.path("mip.exr"), True))
        none = self.settings("none.vmset", "--line", "")
        cases = [("mip.exr", "its 64 x 64 tiles and its 4 MIP levels past the first"), ("tiled.exr", "its 16 x 16 tiles"),
                 ("parts.exr", "its 16 x 16 tiles and the tiles and MIP levels of its part tex")]
        for name, what in cases:
            with self.subTest(name):
                src = self.path(name)
                rc, out, err = run(["render", "--in", src, "--out", self.path("o_%d.exr"), "--frames", "0-1",
                                    "--settings", none])
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "vellumark: warning: %s: %s are not kept: written as scan lines of its "
                                      "full-resolution level, without the texture attributes that held for them\n"
                                      % (src, what))
                info = subprocess.run(["oiiotool", "--info", "-v", "-a", self.path("o_1.exr")], capture_output=True,
                                      check=True, timeout=60).stdout.decode().splitlines()
                self.assertEqual([l for l in info if re.match(r"    (MIP|tile|textureformat|wrapmodes|fovcot|"
                                                             r"uvslopes|openexr:roundingmode)", l)], [])
                if name == "parts.exr":
                    self.assertIn("    2 subimages: 24x12 [h,h,h,h], 24x12 [h,h,h,h]", info)
                self.oiio(src, "--unmip", "--scanline", "-o", self.path("level0.exr"))
                _, _, _, before = oiio_float_patterns(self.path("level0.exr"), self.dir)
                _, _, _, after = oiio_float_patterns(self.path("o_1.exr"), self.dir)
                self.assertEqual(after, before)



class ImageModule(Workspace):
    """OpenImageIO lives in the image module beside vmrender-main, loaded only by a run that needs
    it: a PNG run neither needs nor maps it; without it (or with one that refuses to load) a run of
    another format stops with one line naming the module, status 2, nothing written."""

    MODULE = "vmrender-images.so"
    MESSAGE = ": cannot load the image module for TIFF, OpenEXR, DPX and JPEG ("

    def programs(self, name, module=None):
        """A folder holding copies of vmrender and vmrender-main, and `module` (bytes) as the module."""
        folder = self.path(name)
        os.mkdir(folder)
        for program in ("vmrender", "vmrender-main"):
            shutil.copy2(os.path.join(os.path.dirname(NATIVE), program), folder)
        if module is not None:
            with open(os.path.join(folder, self.MODULE), "wb") as f:
                f.write(module)
        return folder

    def render(self, folder, args, env=None):
        environment = dict(native_env(), **(env or {}))
        p = subprocess.run([os.path.join(folder, "vmrender"), "render"] + args, stdin=subprocess.DEVNULL,
                           env=environment, capture_output=True, timeout=240)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def loaded_files(self, folder, args):
        """Every file the dynamic loader opened in the run's processes (LD_DEBUG=files)."""
        logs = self.path("ld-" + str(len(os.listdir(self.dir))))
        os.mkdir(logs)
        rc, err = self.render(folder, args, {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(logs, "ld")})
        self.assertEqual(rc, 0, err)
        text = ""
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return set(re.findall(r"file=(\S+)", text))

    def test_a_png_run_neither_needs_nor_maps_the_module(self):
        write_png(self.path("in.png"), 24, 10, 4, 16, 3)
        build = os.path.dirname(NATIVE)
        png_run = ["--in", self.path("in.png"), "--out", self.path("built.png")]
        opened = self.loaded_files(build, png_run)
        self.assertEqual([f for f in opened if self.MODULE in f or "OpenImageIO" in f], [])
        # The check sees the module where a run loads it.
        opened = self.loaded_files(build, ["--in", self.path("in.png"), "--out", self.path("built.tif")])
        self.assertIn(os.path.join(build, self.MODULE), opened)
        self.assertTrue([f for f in opened if "libOpenImageIO" in f], opened)
        # Without the module beside it, the same bytes.
        rc, err = self.render(self.programs("alone"), ["--in", self.path("in.png"), "--out", self.path("alone.png")])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("built.png"), "rb") as a, open(self.path("alone.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_an_openexr_sequence_the_host_reads_itself_needs_the_module_only_for_its_attributes(self):
        write_png(self.path("in.png"), 24, 10, 4, 16, 6)
        for name, compression in (("in.exr", "none"), ("piz.exr", "piz")):
            subprocess.run(["oiiotool", self.path("in.png"), "-d", "half", "--compression", compression, "-o",
                            self.path(name)], check=True, timeout=60)
        build = os.path.dirname(NATIVE)
        opened = self.loaded_files(build, ["--in", self.path("in.exr"), "--out", self.path("built.exr")])
        self.assertEqual([f for f in opened if self.MODULE in f or "OpenImageIO" in f], [])
        alone = self.programs("alone")
        rc, err = self.render(alone, ["--in", self.path("in.exr"), "--out", self.path("alone.exr")])
        self.assertEqual((rc, err), (0, ""))
        with open(self.path("built.exr"), "rb") as a, open(self.path("alone.exr"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Per-frame text reads the inputs' attributes, and a compression the host does not
        # unpack itself goes through OpenImageIO: both need the module.
        missing = "vellumark: " + os.path.join(alone, self.MODULE) + self.MESSAGE
        for label, args in [("tokens", ["--in", self.path("in.exr"), "--tokens"]),
                            ("piz", ["--in", self.path("piz.exr")])]:
            with self.subTest(label):
                rc, err = self.render(alone, args + ["--out", self.path("out-" + label + ".exr")])
                self.assertEqual(rc, 2, err)
                self.assertTrue(err.startswith(missing) and len(err.splitlines()) == 1, err)
                self.assertFalse(os.path.exists(self.path("out-" + label + ".exr")))

    def test_other_formats_without_a_usable_module_stop_in_one_line(self):
        write_png(self.path("in.png"), 24, 10, 4, 16, 4)
        subprocess.run(["convert", self.path("in.png"), "-depth", "16", self.path("in.tif")], check=True, timeout=60)
        # A module of another interface version.
        with open(self.path("stub.c"), "w") as f:
            f.write("struct api { unsigned interface; void* rest[7]; };\n"
                    "static const struct api kApi = {99};\n"
                    "const struct api* vellumark_images_module(void) { return &kApi; }\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", self.path("stub.so"), self.path("stub.c")], check=True,
                       timeout=60)
        with open(self.path("stub.so"), "rb") as f:
            stub = f.read()
        folders = [("missing", None, "cannot open shared object file: No such file or directory)"),
                   ("not a module", b"not a shared object\n" * 200, "invalid ELF header)"),
                   ("another version", stub, "its interface is version 99; this vmrender takes 3)")]
        runs = [("tiff in", "in.tif", "out.png"), ("exr out", "in.png", "out.exr")]
        for label, module, why in folders:
            folder = self.programs(label.replace(" ", "-"), module)
            for run_label, source, out in runs:
                with self.subTest(label + ", " + run_label):
                    os.makedirs(self.path("o"), exist_ok=True)
                    rc, err = self.render(folder, ["--in", self.path(source), "--out", self.path("o", out)])
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(err.splitlines(), ["vellumark: " + os.path.join(folder, self.MODULE) +
                                                        self.MESSAGE + why], err)
                    self.assertEqual(os.listdir(self.path("o")), [])

    def test_a_run_through_a_linked_folder_finds_the_module(self):
        # As a farm chunk runs the build through its job folder's bin/ link.
        os.symlink(os.path.dirname(NATIVE), self.path("bin"))
        write_png(self.path("in.png"), 24, 10, 4, 16, 5)
        rc, err = self.render(self.path("bin"), ["--in", self.path("in.png"), "--out", self.path("out.tif")])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(magick_rgba(self.path("out.tif"))[:2], (24, 10))

    def test_the_server_started_while_the_module_loads_is_the_runs_and_never_outlives_it(self):
        # A Wine wrapper that notes each server it starts.
        started = self.path("started")
        wrapper = self.path("noting-wine-run")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >>"%s"\nexec "%s" "$@"\n' % (started, WINE_RUN))
        os.chmod(wrapper, 0o755)
        servers = lambda: [int(line) for line in open(started)] if os.path.exists(started) else []
        write_png(self.path("in_0.png"), 24, 10, 4, 16, 5)
        cases = [
            ("a run", ["--frames", "0"], 0, ""),
            # Refused at its plan: the server it started checks the run's blocks, and is told goodbye.
            ("a refused run", ["--frames", "0-1"], 2, "in_1.png: missing"),
        ]
        for what, frames, status, message in cases:
            with self.subTest(what):
                if os.path.exists(started):
                    os.remove(started)
                rc, out, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out_%d.tif"),
                                    "--jobs", "1"] + frames, env={"VELLUMARK_WINE_RUN": wrapper})
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                self.assertEqual(len(servers()), 1, "one frame server a lane, none more")
                for pid in servers():
                    self.assertRaises(ProcessLookupError, os.kill, pid, 0)


def children_of(pid):
    """Process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def wait_for(predicate, seconds, interval=0.01):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return False


def left_by_run(group):
    """The command lines of the processes of the process group `group` that still run, but Wine's
    desktop process (explorer.exe /desktop), which ends by itself once its last program has."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] != "Z" and not line.endswith("explorer.exe /desktop"):
                found.append(line)
    return found


def loading(pid):
    """Whether pid holds SIGINT and SIGTERM and has no handler for them yet: vmrender-main loading
    its libraries behind the starter."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    both = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    return int(status["SigBlk"], 16) & both == both and int(status["SigCgt"], 16) & both == 0


def signal_pending(pid, sig):
    """Whether signal `sig` waits to be delivered to the process pid (not yet taken by a handler)."""
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return bool(int(status["ShdPnd"], 16) & (1 << (sig - 1)))


def copy_prefix(target):
    """A copy of the tests' Wine prefix at `target`, with no Wine server of its own yet. Its programs
    and libraries, most of its 600 MB, are links where they can be: Wine writes into its registry
    files in place, never into those."""
    def link_or_copy(source, to):
        try:
            if os.path.splitext(source)[1].lower() not in (".dll", ".exe", ".drv", ".sys", ".nls"):
                raise OSError("copied")
            os.link(source, to)
        except OSError:
            shutil.copy2(source, to)

    # reg*.tmp: a registry save of the running server, renamed over its file as it ends (it may
    # be gone by the time it would be copied).
    shutil.copytree(os.environ["WINEPREFIX"], target, symlinks=True, copy_function=link_or_copy,
                    ignore=shutil.ignore_patterns("reg*.tmp"))
    return target


def prefix_processes(prefix, needle):
    """The command lines of the running processes of the Wine prefix `prefix` (by their
    WINEPREFIX) whose command line holds `needle`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environment = f.read().split(b"\0")
            except OSError:
                continue
            if state != "Z" and needle in line and b"WINEPREFIX=" + prefix.encode() in environment:
                found.append(line)
    return found


def booting(prefix):
    """Whether a wineboot of the Wine prefix `prefix` runs."""
    return bool(prefix_processes(prefix, "wineboot"))


def wine_processes(prefix):
    """{pid: the program it runs} of the live processes of the Wine prefix `prefix` (by their WINEPREFIX)."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environment = f.read().split(b"\0")
                program = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if state != "Z" and b"WINEPREFIX=" + prefix.encode() in environment:
                found[int(entry)] = program
    return found


def end_prefix(prefix):
    """Stops the Wine server of a test's own prefix, and kills whatever of the prefix outlives it."""
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    for pid in wine_processes(prefix):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class WineSession(Workspace):
    """What wine-run keeps up between runs: the prefix's desktop (vmdesktop.exe), which spares each
    program the start of a desktop process, for as long as programs of this build run and
    VELLUMARK_WINESERVER_LINGER seconds after, and then nothing."""

    def test_the_desktop_stays_while_programs_run_and_linger_seconds_after_then_all_ends(self):
        linger = 3
        prefix = copy_prefix(self.path("prefix"))
        env = dict(native_env(), WINEPREFIX=prefix, VELLUMARK_WINESERVER_LINGER=str(linger))
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        keepers = lambda: [line for line in prefix_processes(prefix, "vmdesktop.exe")
                           if line.split()[0].endswith("vmdesktop.exe")]
        desktops = lambda: prefix_processes(prefix, "explorer.exe /desktop")
        # A program of this build that runs until its input ends, longer than the linger.
        server = subprocess.Popen([WINE_RUN, TOOL, "serve"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=env)
        self.assertTrue(wait_for(lambda: keepers() and desktops(), 60), "no desktop keeper started")
        for _ in range(3):
            p = subprocess.run([WINE_RUN, TOOL, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                               env=env, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
        time.sleep(linger + 2)
        self.assertEqual(len(keepers()), 1, keepers())
        self.assertTrue(desktops(), "the desktop ended while a program ran")
        server.stdin.close()
        server.wait(timeout=60)
        ended = time.monotonic()
        # Its last program gone, the desktop stays through the linger: the next program finds it.
        time.sleep(linger - 1.5)
        self.assertTrue(keepers() and desktops(), "the desktop ended before its linger")
        self.assertTrue(wait_for(lambda: not keepers() and not desktops(), linger + 10),
                        "the desktop outlived its linger: %s" % (keepers() + desktops()))
        self.assertGreaterEqual(time.monotonic() - ended, linger - 0.5)
        # Then the server lingers its own time and ends, with every process of the prefix.
        p = subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=linger + 30)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(prefix_processes(prefix, ""), [])

    def test_a_new_wine_server_ends_what_a_killed_one_left_of_its_prefix_alone(self):
        # Two prefixes, each booted, each with its Wine server killed: their service processes wait for
        # it for good.
        prefixes = [copy_prefix(self.path("a")), copy_prefix(self.path("b"))]
        left = {}
        for prefix in prefixes:
            self.addCleanup(end_prefix, prefix)
            env = dict(native_env(), WINEPREFIX=prefix)
            p = subprocess.run([WINE_RUN, TOOL, "--help"], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                               timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(wait_for(lambda: prefix_processes(prefix, "services.exe"), 30), "the prefix never booted")
            for pid, program in wine_processes(prefix).items():
                if "wineserver" in os.path.basename(program):
                    os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: not [p for p in wine_processes(prefix).values() if "wineserver" in p], 10))
        # What is still there a while later stays.
        time.sleep(2)
        for prefix in prefixes:
            left[prefix] = {pid for pid, program in wine_processes(prefix).items()
                            if os.path.basename(program) in ("wine", "wine64")}
            self.assertTrue(prefix_processes(prefix, "services.exe"), "nothing was left waiting (%s)" % prefix)
        # A program of the first prefix starts a new server for it, which first ends what the killed one
        # left: of that prefix alone.
        for n, prefix in enumerate(prefixes):
            p = subprocess.run([WINE_RUN, TOOL, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                               env=dict(native_env(), WINEPREFIX=prefix), timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(wait_for(lambda: not (left[prefix] & set(wine_processes(prefix))), 10),
                            "left by the killed server: %s" % (left[prefix] & set(wine_processes(prefix))))
            for other in prefixes[n + 1:]:
                self.assertLessEqual(left[other], set(wine_processes(other)), "another prefix's processes ended")


class HostileUse(Workspace):
    """What a hostile or unlucky user meets: every case ends with the documented status and one
    clear line, never a hang, and leaves no half-written output."""

    W, H = 16, 8

    def start(self, args, env=None):
        """The command in a process group of its own, as a shell starts a job."""
        return subprocess.Popen(command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env or native_env(), text=True, start_new_session=True)

    def interrupt(self, p, how):
        if how == "ctrl-c":
            os.killpg(p.pid, signal.SIGINT)  # as a terminal does: to the job's whole process group
        else:
            p.send_signal(signal.SIGTERM)

    def test_ctrl_c_and_sigterm_while_the_program_loads_exit_130(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        for how in ("ctrl-c", "sigterm"):
            with self.subTest(how):
                # Its libraries take a fifth of a second to load, before main() can take a signal:
                # a preloaded library keeps it there until the signal is sent.
                p = self.start(["render", "--in", self.path("in.png"), "--out", self.path("out", "o_%d.png"),
                                "--frames", "0-5"], dict(native_env(), LD_PRELOAD=HOLD_THE_LOAD))
                self.assertTrue(wait_for(lambda: loading(p.pid), 60),
                                "vmrender never held SIGINT and SIGTERM while it loaded")
                self.interrupt(p, how)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, err), (130, "vellumark: interrupted\n"))
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_ctrl_c_and_sigterm_exit_130_with_nothing_half_written_and_no_server_left(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        for how in ("ctrl-c", "sigterm"):
            with self.subTest(how):
                p = self.start(["render", "--in", self.path("in.png"), "--out", self.path("out", "o_%d.png"),
                                "--frames", "0-5"])
                # Once the frame server is started, and while Wine is still starting it: no frame is written yet.
                self.assertTrue(wait_for(lambda: children_of(p.pid), 60))
                server = children_of(p.pid)[0]
                self.interrupt(p, how)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 130, err)
                self.assertIn("vellumark: interrupted", err)
                self.assertEqual(os.listdir(self.path("out")), [])
                self.assertEqual(left_by_run(server), [], "the frame server's processes outlived the run")

    def test_a_frame_encoded_after_an_interrupt_is_not_written_and_the_run_ends_130_whatever_failed(self):
        # Frame 0 is damaged and fails; frame 1's file waits at its first flush to the disk for the
        # go-ahead, which comes once the run has been interrupted.
        write_png(self.path("in_0.png"), self.W, self.H, 3, 8, 0)
        with open(self.path("in_0.png"), "r+b") as f:
            f.truncate(60)
        write_png(self.path("in_1.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        for how in ("ctrl-c", "sigterm"):
            with self.subTest(how):
                held, go = self.path("held-" + how), self.path("go-" + how)
                env = dict(native_env(), LD_PRELOAD=HOLD_FLUSH, VM_TEST_HOLD_HELD=held, VM_TEST_HOLD_GO=go)
                p = self.start(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                                "--frames", "0-1", "--jobs", "2"], env)
                self.assertTrue(wait_for(lambda: os.path.exists(held), 60), "frame 1 was never flushed")
                self.interrupt(p, how)
                # The signal has reached the program's handler before the frame may go on.
                sig = signal.SIGINT if how == "ctrl-c" else signal.SIGTERM
                self.assertTrue(wait_for(lambda: not signal_pending(p.pid, sig), 60))
                open(go, "w").close()
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 130, err)
                self.assertIn("vellumark: interrupted; 0 frames written", err)
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_an_interrupt_while_the_frame_server_checks_a_run_with_problems_ends_130(self):
        # A run with a missing input has its frame server check the rest before it stops; here the
        # server never answers, and the user interrupts the wait.
        silent = self.path("silent-server")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\nexec sleep 120\n")
        os.chmod(silent, 0o755)
        write_png(self.path("in_0.png"), self.W, self.H, 3, 8, 0)
        os.mkdir(self.path("out"))
        for how in ("ctrl-c", "sigterm"):
            with self.subTest(how):
                p = self.start(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                                "--frames", "0-1"], dict(native_env(), VELLUMARK_WINE_RUN=silent))
                self.assertTrue(wait_for(lambda: children_of(p.pid), 60))
                self.interrupt(p, how)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, err), (130, "vellumark: interrupted\n"))
                self.assertEqual(os.listdir(self.path("out")), [])

    def test_no_frame_after_the_one_a_run_stopped_at_is_written(self):
        # Frame 80 alone (17 pixels wide) is held by its filter past the time limit, while the
        # other frame servers stamp the frames after it: whichever lane has them, none is written.
        block = self.settings("held.vmset", "--line", "hold width 17")
        for n in range(160):
            write_png(self.path("in_%d.png" % n), 17 if n == 80 else self.W, self.H, 3, 8, n)
        os.mkdir(self.path("out"))
        rc, out, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                            "--frames", "0-159", "--settings", block, "--plugin", HOLDING_PLUGIN,
                            "--frame-time-limit", "5", "--jobs", "15", "--progress", "json"])
        self.assertEqual(rc, 1, err)
        self.assertIn("vellumark: frame 80: the filters took more than 5 s over the frame", err)
        self.assertIn("the run stopped: 80 of 160 frames written", err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), sorted("o_%d.png" % n for n in range(80)))
        ends = [json.loads(line) for line in out.splitlines() if line.startswith('{"frame"')]
        self.assertTrue([e for e in ends if e["frame"] > 80 and e["end"] == "failed"],
                        "no frame after 80 was stamped before the run stopped: the case shows nothing")

    def test_ctrl_c_while_wine_boots_leaves_nothing_running_and_the_prefix_usable(self):
        # A copy of the tests' prefix with no Wine server yet: the run starts one and boots it.
        prefix = copy_prefix(self.path("prefix"))
        env = dict(native_env(), WINEPREFIX=prefix)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        args = ["render", "--in", self.path("in.png"), "--out", self.path("out", "o_%d.png"), "--frames", "0-5"]
        p = self.start(args, env)
        self.assertTrue(wait_for(lambda: children_of(p.pid) and booting(prefix), 60))
        server = children_of(p.pid)[0]
        self.interrupt(p, "ctrl-c")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("vellumark: interrupted", err)
        self.assertEqual(left_by_run(server), [], "the frame server's processes outlived the run")
        # Stopped half-way, the boot would leave every later Wine process of the prefix waiting
        # five minutes at its start; it finishes by itself, and the next run goes through.
        p = subprocess.run(command(args), stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["o_%d.png" % n for n in range(6)])

    def test_a_frame_server_that_cannot_start_says_why(self):
        # A prefix not made yet, of a kind there is not: the Wine wrapper stops before the server
        # runs, and says why on the server's stderr.
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o.png")],
                           env={"WINEPREFIX": self.path("new", "prefix"), "VELLUMARK_PREFIX_KIND": "bogus"})
        self.assertEqual((rc, err), (1, "vellumark: the frame server ended before the run started (it exited with "
                                        "status 2; it said: wine-prefix: KIND is null, x11 or xvfb, not \"bogus\")\n"))
        self.assertFalse(os.path.exists(self.path("o.png")))

    def test_frame_times_beyond_the_tick_range_are_refused(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 30, "camera": {"position": [0, -5, 0], "target": [0, 0, 0], "fov": 50}}, f)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o_%d.png"),
                            "--frames", "13421773", "--scene", self.path("scene.json")])
        self.assertEqual(rc, 2, err)
        self.assertIn("frame 13421773 is at 2147483680 ticks", err)
        self.assertFalse(os.path.exists(self.path("o_13421773.png")))

    def test_control_characters_in_names_are_escaped(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        forged = self.path("x\nvellumark: all frames written\x1b[2J.vmset")
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o.png"), "--settings", forged])
        self.assertEqual(rc, 2, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("x\\x0Avellumark: all frames written\\x1B[2J.vmset: missing", err)

    def test_names_differing_in_case_are_different_files(self):
        pixels = write_png(self.path("A.png"), self.W, self.H, 3, 8, 1)
        rc, out, err = run(["render", "--in", self.path("A.png"), "--out", self.path("a.png")])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("a.png"), stamp(pixels, covered([DEFAULT_TEXT], 0, 0, self.W, self.H), WHITE))

    def test_stale_temporary_files_do_not_stop_a_run(self):
        pixels = write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        # What killed runs leave, under the names a run of any small process id would take.
        for pid in range(0, 4096, 4):
            open(self.path("out", "o.png.%d-0.tmp" % pid), "w").close()
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("out", "o.png")])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("out", "o.png"), stamp(pixels, covered([DEFAULT_TEXT], 0, 0, self.W, self.H), WHITE))

    def held_run(self, args, at=1):
        """Starts a render whose at-th flush of a temporary output waits for go(); (the process,
        a function answering the path of the file held once it is held, go)."""
        held, go = self.path("held.marker"), self.path("go.marker")
        env = dict(native_env(), LD_PRELOAD=HOLD_FLUSH, VM_TEST_HOLD_AT=str(at), VM_TEST_HOLD_HELD=held,
                   VM_TEST_HOLD_GO=go)
        p = self.start(["render"] + args, env)
        # A run that hangs (a FIFO opened for reading) ends with the test.
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))

        def path_held():
            self.assertTrue(wait_for(lambda: os.path.exists(held) and os.path.getsize(held) > 0, 120),
                            "no output was flushed")
            with open(held) as f:
                return f.read()
        return p, path_held, lambda: open(go, "w").close()

    def test_an_output_folder_moved_away_during_the_run_keeps_no_temporary_file(self):
        for n in range(5):
            write_png(self.path("in_%d.png" % n), self.W, self.H, 3, 8, n)
        os.mkdir(self.path("out"))
        # Frames 0 and 1 are written; frame 2 is flushing when the folder goes.
        p, path_held, go = self.held_run(["--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                                          "--frames", "0-4", "--jobs", "1"], at=3)
        self.assertRegex(path_held(), r"/out/o_2\.png\.[^/]*\.tmp$")
        os.rename(self.path("out"), self.path("moved"))
        go()
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 1, err)
        # Where the folder went: the frames written before, whole, and no temporary file.
        self.assertEqual(sorted(os.listdir(self.path("moved"))), ["o_0.png", "o_1.png"])
        for name in ("o_0.png", "o_1.png"):
            read_png(self.path("moved", name))
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertIn("vellumark: frame 2: %s: cannot write: its directory was moved or removed during the run"
                      % self.path("out", "o_2.png"), err)
        self.assertIn("vellumark: frame 3: %s: cannot write: its directory does not exist"
                      % self.path("out", "o_3.png"), err)
        self.assertIn("3 of 5 frames failed and were not written; 2 written", err)

    def test_an_input_that_becomes_a_fifo_during_the_run_fails_its_frame(self):
        for n in range(8):
            write_png(self.path("in_%d.png" % n), self.W, self.H, 3, 8, n)
        os.mkdir(self.path("out"))
        # Planned as a file, a FIFO without a writer when its frame is read: opening it for
        # reading would wait for ever.
        p, path_held, go = self.held_run(["--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                                          "--frames", "0-7", "--jobs", "1"])
        path_held()
        os.remove(self.path("in_7.png"))
        os.mkfifo(self.path("in_7.png"))
        go()
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("vellumark: frame 7: %s: not a regular file (a FIFO)" % self.path("in_7.png"), err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["o_%d.png" % n for n in range(7)])

    def test_more_failed_frames_than_frames_in_flight(self):
        for n in range(10):
            write_png(self.path("in_%d.png" % n), self.W, self.H, 3, 8, n)
        for n in range(1, 9):
            with open(self.path("in_%d.png" % n), "r+b") as f:
                f.truncate(60)
        os.mkdir(self.path("out"))
        rc, out, err = run(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                            "--frames", "0-9", "--jobs", "1"])
        self.assertEqual(rc, 1, err)
        self.assertIn("8 of 10 frames failed", err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["o_0.png", "o_9.png"])

    def test_a_frame_server_that_dies_stops_the_run_and_keeps_written_frames(self):
        write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        os.mkdir(self.path("out"))
        p = self.start(["render", "--in", self.path("in.png"), "--out", self.path("out", "o_%04d.png"),
                        "--frames", "0-4999"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("out", "o_0000.png")), 60))
        # The run's frame servers (several lanes stamp independent frames), all killed at once.
        servers = children_of(p.pid)
        self.assertGreaterEqual(len(servers), 1, servers)
        for server in servers:
            os.kill(server, signal.SIGKILL)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err)
        self.assertRegex(err, r"vellumark: frame \d+: the frame server ended while stamping the frame \(it was killed")
        written = sorted(os.listdir(self.path("out")))
        self.assertIn("the run stopped: %d of 5000 frames written" % len(written), err)
        self.assertEqual(written, ["o_%04d.png" % n for n in range(len(written))])
        read_png(self.path("out", written[-1]))

    def test_the_file_of_frame_slots_loses_its_name_once_every_server_holds_it(self):
        # Each server holds a frame for minutes (the holding module), with the file mapped. Without
        # a scene the second lane starts with the first; with a scene whose labels follow no node,
        # once the first says the frames are independent. No server may find the file gone, and
        # none of the run's files of frame slots keeps its name.
        block = self.settings("held.vmset", "--line", "held")
        for n in range(4):
            write_png(self.path("in_%d.png" % n), self.W, self.H, 3, 8, n)
        scene = self.path("scene.json")
        with open(scene, "w") as f:
            json.dump({"fps": 24, "camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90},
                       "nodes": [{"name": "ball", "keys": [{"frame": 0, "position": [0, 0, 1]}]}]}, f)

        def slot_mappings(run):
            """By server: the lines of its memory map that map a file of frame slots of `run`."""
            mark = "vellumark-frames-%d-" % run
            found = {}
            for server in children_of(run):
                try:
                    with open("/proc/%d/maps" % server) as f:
                        found[server] = [line.strip() for line in f if mark in line]
                except OSError:
                    pass
            return found

        for name, options in (("no scene", []), ("a scene", ["--scene", scene])):
            with self.subTest(name):
                p = self.start(["render", "--in", self.path("in_%d.png"), "--out", self.path("o_%d.png"),
                                "--frames", "0-3", "--jobs", "6", "--settings", block, "--plugin", HOLDING_PLUGIN]
                               + options)
                seen = {}

                def held():
                    seen.update(maps=slot_mappings(p.pid))
                    return (len([s for s in seen["maps"].values() if s]) == 2 and
                            all(line.endswith("(deleted)") for s in seen["maps"].values() for line in s))
                try:
                    self.assertTrue(wait_for(held, 60, 0.1),
                                    "two servers do not both hold the unnamed file of frame slots: %s" % seen)
                finally:
                    p.send_signal(signal.SIGTERM)
                    out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 130, err)

    def test_a_block_that_holds_the_filter_fails_its_frame_at_the_time_limit(self):
        # A module whose filter holds every frame for minutes: no block holds the real one that
        # long (a glyph the platform cannot be trusted to draw quickly is refused).
        block = self.settings("held.vmset", "--line", "held")
        for n in range(3):
            write_png(self.path("in_%d.png" % n), self.W, self.H, 3, 8, n)
        os.mkdir(self.path("out"))
        p = self.start(["render", "--in", self.path("in_%d.png"), "--out", self.path("out", "o_%d.png"),
                        "--frames", "0-2", "--settings", block, "--plugin", HOLDING_PLUGIN,
                        "--frame-time-limit", "1"])
        self.assertTrue(wait_for(lambda: children_of(p.pid), 60))
        server = children_of(p.pid)[0]
        # The server is stopped at the limit: gone by the time the run says so, not left to finish
        # the frame or to hear a Bye, and none of it outlives the run.
        err = ""
        for line in p.stderr:
            err += line
            if "--frame-time-limit" in line:
                self.assertFalse(os.path.exists("/proc/%d" % server), "the frame server still runs")
        p.wait(timeout=60)
        rc = p.returncode
        self.assertEqual(left_by_run(server), [], "the frame server outlived the run")
        self.assertEqual(rc, 1, err)
        self.assertIn("vellumark: frame 0: the filters took more than 1 s over the frame (--frame-time-limit); "
                      "the frame server was stopped", err)
        self.assertIn("the run stopped: 0 of 3 frames written", err)
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_glyphs_outside_the_frame_cost_nothing(self):
        # Five lines of 40 glyphs at 30000 px, every glyph's box outside a small frame: seconds a
        # glyph if their bitmaps were fetched.
        block = self.settings("huge.vmset", "--size", "30000", *sum([["--line", "W" * 40]] * 5, []))
        pixels = write_png(self.path("in.png"), self.W, self.H, 3, 8, 1)
        rc, out, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o.png"), "--settings", block,
                            "--frame-time-limit", "20"])
        self.assertEqual(rc, 0, err)
        self.assertPixels(self.path("o.png"), pixels)


HELLO, FRAME, BYE, READY, REFUSED, FRAME_DONE = 0x4F4C4548, 0x4D415246, 0x20455942, 0x59444552, 0x55464552, 0x454E4F44
REST, RESTED = 0x54534552, 0x44545352
MAX_PAYLOAD = 64 << 20


def processes_with(entry):
    """{pid: command line} of the live processes whose environment holds ENTRY (b"NAME=value")."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            if entry in env:
                found[int(name)] = line
    return found


FAKE_SERVER = """#!/usr/bin/python3
# A stand-in frame server: Ready (frames independent) to a Hello, FrameDone (no row changed) to each
# Frame, Bye ends it; to a Rest it answers as VM_FAKE_REST says:
#   rested  Rested (waiting for the next run)
#   speak   Rested, and a stray message half a second later, while kept
#   more    Rested with a stray message behind it
#   wrong   Ready where Rested belongs
# With VM_FAKE_GATE, its first Frame waits for that file to be there.
import os, struct, sys, time
def read(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
def message(kind, payload):
    return struct.pack("<II", kind, len(payload)) + payload
READY = message(0x59444552, struct.pack("<I", 0) + b"\\1")
DONE = message(0x454E4F44, b"\\1" + struct.pack("<II", 0, 0))
RESTED = message(0x44545352, b"\\1")
mode = os.environ.get("VM_FAKE_REST", "rested")
gate = os.environ.get("VM_FAKE_GATE")
while True:
    kind, size = struct.unpack("<II", read(8))
    read(size)
    if kind == 0x20455942:
        sys.exit(0)
    if kind == 0x4F4C4548:
        os.write(1, READY)
    elif kind == 0x4D415246:
        while gate and not os.path.exists(gate):
            time.sleep(0.01)
        gate = None
        os.write(1, DONE)
    elif kind == 0x54534552:
        os.write(1, {"rested": RESTED, "speak": RESTED, "more": RESTED + READY, "wrong": READY}[mode])
        if mode == "speak":
            time.sleep(0.5)
            os.write(1, READY)
"""


class KeptServers(Workspace):
    """A run leaves its frame servers resting with a keeper of its user's, and the next run of its
    kind takes them: the same bytes as servers of its own would stamp, nothing of the last run in
    them, none kept past its linger or where others could reach them. Each test has a keeper of
    its own (its own XDG_RUNTIME_DIR), and the tests a Wine prefix of their own: a kept server
    leaves its run to a new one when the prefix's font settings changed, as a run in another code
    page does to them in the tests' shared prefix."""

    W, H = 64, 48

    @classmethod
    def setUpClass(cls):
        cls.prefix_dir = tempfile.mkdtemp(prefix="vmkept-")
        cls.prefix = copy_prefix(os.path.join(cls.prefix_dir, "prefix"))

    @classmethod
    def tearDownClass(cls):
        end_prefix(cls.prefix)
        shutil.rmtree(cls.prefix_dir, True)

    def setUp(self):
        super().setUp()
        self.runtime = self.path("runtime")
        os.mkdir(self.runtime, 0o700)
        self.mark = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
        # The longest linger there is: a day.
        self.env = {"XDG_RUNTIME_DIR": self.runtime, "VELLUMARK_SERVER_LINGER": "86400", "WINEPREFIX": self.prefix}
        self.addCleanup(self.stop_all)

    def stop_all(self, mark=None):
        """Kills the servers and the keeper of this test's runtime folder (of `mark`'s, when given)."""
        for pid, line in processes_with(mark or self.mark).items():
            if "vmbatch.exe serve" in line or "--keep-frame-servers" in line:
                os.kill(pid, signal.SIGKILL)

    def servers(self):
        return {pid for pid, line in processes_with(self.mark).items() if "vmbatch.exe serve" in line}

    def keeper(self):
        return [pid for pid, line in processes_with(self.mark).items() if "--keep-frame-servers" in line]

    def fake(self):
        """A stand-in server (FAKE_SERVER) as the Wine wrapper; its path."""
        path = self.path("fake-server")
        with open(path, "w") as f:
            f.write(FAKE_SERVER)
        os.chmod(path, 0o755)
        return path

    def fakes(self):
        return {pid for pid, line in processes_with(self.mark).items() if self.path("fake-server") in line}

    def start(self, name, frames, *options, env=None):
        """A render of frames of in_NN.png to NAME_NNN.png, started in a session of its own."""
        return subprocess.Popen(command(["render", "--in", self.path("in_%02d.png"),
                                         "--out", self.path(name + "_%03d.png"), "--frames", frames] + list(options)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(native_env(), **dict(self.env, **(env or {}))), start_new_session=True)

    def render(self, name, frames, *options, env=None, cpus=None):
        """Renders frames of in_NN.png to NAME_NNN.png (on the CPUs `cpus`, when given); their bytes by frame."""
        p = subprocess.run(command(["render", "--in", self.path("in_%02d.png"), "--out", self.path(name + "_%03d.png"),
                                    "--frames", frames] + list(options)),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=240,
                           env=dict(native_env(), **dict(self.env, **(env or {}))),
                           preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
        found = {}
        for entry in os.listdir(self.dir):
            if entry.startswith(name + "_"):
                with open(self.path(entry), "rb") as f:
                    found[entry[len(name) + 1:]] = f.read()
        return found

    def test_the_next_run_takes_the_servers_and_stamps_what_servers_of_its_own_would(self):
        for n in range(8):
            write_png(self.path("in_%02d.png" % n), self.W, self.H, 3, 16, n)
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        keys = [{"frame": 0, "position": [-2, 0, 1]}, {"frame": 4, "position": [2, 0, 1]},
                {"frame": 6, "position": [0, -10, 1]}]  # from frame 6 on the camera plane: not projected
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 24, "camera": camera, "nodes": [{"name": "ball", "keys": keys}]}, f)
        label = self.settings("label.vmset", "--node", "ball", "--line", "Ab", "--x", "1", "--y", "1")
        caption = self.settings("caption.vmset", "--line", "kept", "--x", "5", "--y", "20")
        anchored = ["--settings", label, "--scene", self.path("scene.json")]
        fresh = {"VELLUMARK_SERVER_LINGER": "0"}

        # A label that follows a node keeps the last place it was projected to. A server that kept
        # the first run's filter would draw frame 6 where frame 5 put it, not where the block says.
        self.render("a", "0-5", *anchored)
        first = self.servers()
        self.assertEqual(len(first), 1)  # a label that follows a node: one lane
        self.assertEqual(len(self.keeper()), 1)
        taken = self.render("b", "6-7", *anchored)
        self.assertEqual(taken, self.render("own_b", "6-7", *anchored, env=fresh))
        self.assertNotEqual(taken["006.png"], self.render("whole", "0-7", *anchored, env=fresh)["006.png"])
        self.assertEqual(self.servers(), first, "the second run started servers of its own")

        # Independent frames: three lanes, one server taken and two started, then all three taken.
        self.render("c", "0-5", "--jobs", "9")
        three = self.servers()
        self.assertEqual(len(three), 3)
        self.assertLessEqual(first, three)
        self.assertEqual(self.render("d", "0-5", "--settings", caption, "--jobs", "9"),
                         self.render("own_d", "0-5", "--settings", caption, "--jobs", "9", env=fresh))
        self.assertEqual(self.servers(), three)

    def test_a_server_is_taken_only_by_a_run_of_its_kind_and_one_that_ended_is_replaced(self):
        pixels = {n: write_png(self.path("in_%02d.png" % n), self.W, self.H, 3, 8, n) for n in range(2)}
        self.render("a", "0")
        kept = self.servers()
        self.assertEqual(len(kept), 1)
        # What a shell sets for itself, and the code page's variable (the run sets the server's), make
        # no other kind: the server is taken.
        self.render("s", "0", env={"_": "/usr/bin/else", "PWD": "/", "OLDPWD": "/tmp", "SHLVL": "7",
                                   "VELLUMARK_CODEPAGE": "1251"})
        self.assertEqual(self.servers(), kept)
        # Another code page, another environment, other CPUs: servers of their own, and the first
        # stays kept.
        self.render("b", "0", "--codepage", "1251")
        self.render("c", "0", env={"VM_SOMETHING": "else"})
        cpus = os.sched_getaffinity(0)
        if len(cpus) > 1:
            self.render("p", "0", cpus={min(cpus)})
        everyone = self.servers()
        self.assertEqual(len(everyone), 3 + (len(cpus) > 1))
        self.assertLess(kept, everyone)
        # A kept server that dies is dropped, and the next run of its kind starts one.
        for pid in kept:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not (self.servers() & kept), 10))
        mask = covered([DEFAULT_TEXT], 0, 0, self.W, self.H)
        self.render("d", "1")
        self.assertPixels(self.path("d_001.png"), stamp(pixels[1], mask, WHITE))
        self.assertEqual(len(self.servers()), len(everyone))

    def test_a_kept_server_that_stops_answering_is_stopped_and_not_kept_again(self):
        write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        self.render("a", "0")
        kept = self.servers()
        # A module whose filter holds every frame: the taken server passes the time limit.
        block = self.settings("held.vmset", "--line", "held")
        rc, out, err = run(["render", "--in", self.path("in_00.png"), "--out", self.path("held.png"),
                            "--settings", block, "--plugin", HOLDING_PLUGIN, "--frame-time-limit", "1"],
                           env=self.env)
        self.assertEqual(rc, 1, err)
        self.assertIn("the frame server was stopped", err)
        self.assertEqual(self.servers() & kept, set())
        self.assertEqual(self.servers(), set())

    def test_a_kept_server_that_does_not_answer_is_replaced_and_the_run_goes_on(self):
        pixels = write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        self.render("a", "0")
        kept = self.servers()
        self.assertEqual(len(kept), 1)
        for pid in kept:
            os.kill(pid, signal.SIGSTOP)
        started = time.monotonic()
        self.render("b", "0")
        # Some seconds for the kept server's answer, then one of the run's own.
        self.assertLess(time.monotonic() - started, 60)
        self.assertPixels(self.path("b_000.png"), stamp(pixels, covered([DEFAULT_TEXT], 0, 0, self.W, self.H), WHITE))
        self.assertTrue(wait_for(lambda: not (self.servers() & kept), 10), "the server that did not answer lives on")
        self.assertEqual(len(self.servers()), 1)

    def test_an_interrupted_run_keeps_no_server(self):
        for n in range(6):
            write_png(self.path("in_%02d.png" % n), self.W, self.H, 3, 8, n)
        self.render("a", "0-5", "--jobs", "9")
        self.assertEqual(len(self.servers()), 3)
        # A label that follows a node: one lane stamps, the two servers taken for others wait unused.
        with open(self.path("scene.json"), "w") as f:
            json.dump({"fps": 24, "camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90},
                       "nodes": [{"name": "ball", "keys": [{"frame": 0, "position": [0, 0, 1]}]}]}, f)
        label = self.settings("label.vmset", "--node", "ball", "--line", "Ab")
        p = subprocess.Popen(command(["render", "--in", self.path("in_00.png"), "--out", self.path("o_%04d.png"),
                                      "--frames", "0-4999", "--jobs", "9", "--settings", label,
                                      "--scene", self.path("scene.json")]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(native_env(), **self.env), start_new_session=True)
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("o_0000.png")), 60))
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130, err)
        self.assertTrue(wait_for(lambda: not self.servers(), 20), "kept after an interrupted run: %s" % self.servers())

    def test_a_kept_server_draws_with_the_fonts_its_prefix_has_now(self):
        # A prefix of this test's own, whose fonts and font settings it changes between the runs, and
        # a folder of fonts that fontconfig reads for every run of the test (FONTCONFIG_FILE).
        prefix = copy_prefix(self.path("prefix"))
        self.addCleanup(end_prefix, prefix)
        folder = self.path("fonts")
        os.mkdir(folder)
        config = self.path("fonts.conf")
        with open(config, "w") as f:
            f.write('<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig><cachedir>%s</cachedir>'
                    '<include>/etc/fonts/fonts.conf</include><dir>%s</dir></fontconfig>\n'
                    % (self.path("fontconfig-cache"), folder))
        write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        wine_fonts = "/usr/share/wine/fonts"

        def reg(key, name, value):
            return lambda: subprocess.run([WINE_RUN, "reg", "add", key, "/v", name, "/d", value, "/f"],
                                          env=dict(native_env(), WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)

        cases = [  # what changes between the runs, the face the block asks for, the change
            ("a replacement in the registry", "Arial",
             reg(r"HKCU\Software\Wine\Fonts\Replacements", "Arial", "Liberation Mono")),
            ("a font substitute in the registry", "Vellumark Face",
             reg(r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes", "Vellumark Face",
                 "Liberation Serif")),
            ("a font put in the prefix's font folder", "Tahoma",
             lambda: shutil.copy(os.path.join(wine_fonts, "tahoma.ttf"), os.path.join(prefix, "drive_c", "windows",
                                                                                      "Fonts"))),
            ("a font put in a folder fontconfig reads", "Symbol",
             lambda: shutil.copy(os.path.join(wine_fonts, "symbol.ttf"), folder)),
        ]
        for n, (name, face, change) in enumerate(cases):
            with self.subTest(name):
                runtime = self.path("runtime%d" % n)
                os.mkdir(runtime, 0o700)
                self.addCleanup(self.stop_all, ("XDG_RUNTIME_DIR=" + runtime).encode())
                env = {"WINEPREFIX": prefix, "XDG_RUNTIME_DIR": runtime, "FONTCONFIG_FILE": config}
                block = self.settings("block%d.vmset" % n, "--line", "Kept fonts", "--size", "16", "--font", face)
                before = self.render("before%d" % n, "0", "--settings", block, env=env)
                # Nothing changed yet: the next run takes the server.
                self.mark = ("XDG_RUNTIME_DIR=" + runtime).encode()
                kept = self.servers()
                self.assertEqual(self.render("again%d" % n, "0", "--settings", block, env=env), before)
                self.assertEqual((len(kept), self.servers()), (1, kept))
                change()
                taken = self.render("taken%d" % n, "0", "--settings", block, env=env)
                own = self.render("own%d" % n, "0", "--settings", block, env=dict(env, VELLUMARK_SERVER_LINGER="0"))
                self.assertTrue(own != before, "the change draws nothing else")
                self.assertTrue(taken == own, "the kept server drew with the fonts it started with")

    def test_servers_end_after_their_linger_and_the_keeper_after_them(self):
        write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        self.render("a", "0", env={"VELLUMARK_SERVER_LINGER": "1"})
        self.assertEqual(len(self.servers()), 1)
        self.assertTrue(wait_for(lambda: not self.servers() and not self.keeper(), 20),
                        "kept past the linger: %s" % processes_with(self.mark))
        # The keeper's lock, and what the runs keep of fontconfig's configuration.
        self.assertEqual(sorted(os.listdir(os.path.join(self.runtime, "vellumark"))),
                         ["font-folders", "frame-servers.lock"])

    def test_no_server_is_kept_where_another_user_could_reach_it_or_when_the_linger_is_0(self):
        write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        for n, (name, mode, linger) in enumerate([("a folder others may enter", 0o755, "120"),
                                                  ("a linger of 0", None, "0"),
                                                  ("a linger that is not seconds", None, "soon"),
                                                  ("a linger past a day", None, "86401"),
                                                  ("a linger below 0", None, "-1")]):
            with self.subTest(name):
                self.runtime = self.path("runtime%d" % n)
                self.mark = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
                os.mkdir(self.runtime, 0o700)
                if mode is not None:
                    os.mkdir(os.path.join(self.runtime, "vellumark"))
                    os.chmod(os.path.join(self.runtime, "vellumark"), mode)
                self.render("a", "0", env={"XDG_RUNTIME_DIR": self.runtime, "VELLUMARK_SERVER_LINGER": linger})
                self.assertEqual((self.servers(), self.keeper()), (set(), []))
                self.assertEqual(os.listdir(self.runtime), [] if mode is None else ["vellumark"])
                self.stop_all()

    def test_a_server_is_kept_only_after_it_rested_and_while_it_stays_silent(self):
        fake = self.fake()
        for n in range(2):
            write_png(self.path("in_%02d.png" % n), 16, 8, 3, 8, n)
        kept = {}
        for mode in ("rested", "speak", "more", "wrong"):
            with self.subTest(mode):
                self.runtime = self.path("runtime-" + mode)
                self.mark = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
                os.mkdir(self.runtime, 0o700)
                self.addCleanup(self.stop_all, self.mark)
                self.render(mode, "0-1", "--jobs", "3", env={"XDG_RUNTIME_DIR": self.runtime, "VELLUMARK_WINE_RUN": fake,
                                                             "VM_FAKE_REST": mode})
                kept[mode] = (self.runtime, self.fakes())
        # A server that said it rests, and nothing more, is kept and taken; one that answered a Rest
        # otherwise or spoke while kept is stopped.
        for mode, (runtime, found) in kept.items():
            with self.subTest(mode):
                self.runtime, self.mark = runtime, ("XDG_RUNTIME_DIR=" + runtime).encode()
                if mode == "rested":
                    self.assertEqual(len(found), 1)
                else:
                    self.assertTrue(wait_for(lambda: not self.fakes(), 10), "%s: kept %s" % (mode, self.fakes()))
        self.runtime, self.mark = kept["rested"][0], ("XDG_RUNTIME_DIR=" + kept["rested"][0]).encode()
        self.assertEqual(self.fakes(), kept["rested"][1])
        self.render("again", "0-1", "--jobs", "3", env={"XDG_RUNTIME_DIR": self.runtime, "VELLUMARK_WINE_RUN": fake,
                                                         "VM_FAKE_REST": "rested"})
        self.assertEqual(self.fakes(), kept["rested"][1])

    def test_the_keeper_holds_at_most_8_servers_of_a_kind_and_32_in_all(self):
        fake = self.fake()
        for n in range(10):
            write_png(self.path("in_%02d.png" % n), 16, 8, 3, 8, n)
        gate = self.path("gate")
        env = {"VELLUMARK_WINE_RUN": fake, "VM_FAKE_GATE": gate}
        # Two runs of one kind at once, five servers each (15 threads, 10 frames), all held back at
        # their first frame until the ten are up: ten handed to the keeper, eight kept.
        runs = [self.start("k%d" % n, "0-9", "--jobs", "15", env=env) for n in range(2)]
        self.assertTrue(wait_for(lambda: len(self.fakes()) == 10, 120), "servers: %s" % self.fakes())
        open(gate, "w").close()
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual((p.returncode, err), (0, ""))
        self.assertTrue(wait_for(lambda: len(self.fakes()) == 8, 20), "kept %d of a kind" % len(self.fakes()))
        # Five runs of other kinds, five servers each: 33 handed to the keeper, 32 kept.
        for n in range(5):
            self.render("o%d" % n, "0-9", "--jobs", "15", env=dict(env, VM_KIND=str(n)))
        self.assertTrue(wait_for(lambda: len(self.fakes()) == 32, 20), "kept %d in all" % len(self.fakes()))

    def test_the_keeper_and_a_run_deal_with_no_other_users_process(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        write_png(self.path("in_00.png"), self.W, self.H, 3, 8, 0)
        self.render("a", "0")
        self.assertEqual(len(self.keeper()), 1)
        socket_path = os.path.join(self.runtime, "vellumark", "frame-servers")
        # Another user's process (nobody, reaching the socket as root could) asks the keeper for
        # servers: it gets no answer at all.
        asker = """
import ctypes, os, socket, struct, sys
os.setresuid(0, 65534, 0)
ctypes.CDLL(None).setfsuid(0)
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.settimeout(10)
kind = b"vellumark frame server"
try:
    s.send(struct.pack("<II", 0x454B4154, 12 + len(kind)) + struct.pack("<III", 1, 8, len(kind)) + kind)
    print(len(s.recv(65536)))
except (BrokenPipeError, ConnectionResetError):
    print(0)
"""
        p = subprocess.run([sys.executable, "-c", asker, socket_path], capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, "0\n"), p.stderr)
        # Another user's process listens where the keeper does: a run neither asks it for servers
        # nor hands it its own.
        self.stop_all()
        listener = """
import os, select, socket, sys
path = sys.argv[1]
os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(path)
os.setresuid(0, 65534, 0)
s.listen(8)
os.setresuid(0, 0, 0)
print("listening", flush=True)
heard = []
while True:
    ready = select.select([s, sys.stdin], [], [])[0]
    if sys.stdin in ready:
        break
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data, fds, flags, address = socket.recv_fds(c, 65536, 64)
    except OSError:
        data, fds = b"", []
    heard.append((len(data), len(fds)))
    c.close()
print(heard)
"""
        p = subprocess.Popen([sys.executable, "-c", listener, socket_path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.stdout.readline(), "listening\n")
        self.render("b", "0")
        out, err = p.communicate("", timeout=60)
        heard = eval(out)
        self.assertTrue(heard, "the run never came to the socket")
        self.assertEqual([h for h in heard if h != (0, 0)], [], "the run spoke to another user's process")
        self.assertTrue(wait_for(lambda: not self.servers(), 20), "the run's server lives on: %s" % self.servers())


def message(kind, payload=b""):
    """A frame protocol message: little-endian type and payload length, then the payload."""
    return struct.pack("<II", kind, len(payload)) + payload


def text(data):
    return struct.pack("<I", len(data)) + data


def lines_of(lines):
    return struct.pack("<I", len(lines)) + b"".join(text(line.encode()) for line in lines)


PROTOCOL_VERSION = 8  # batch/common/frame_protocol.h


def no_token_run():
    """A run's per-frame text context, unused (no --tokens): frames 0-0 at 30 fps, 1970-01-01."""
    return (struct.pack("<iiidQ", 0, 0, 1, 30.0, 0) + struct.pack("<7i", 1970, 1, 1, 0, 0, 0, 1) + text(b"")
            + struct.pack("<I", 0))


def hello(slots="", slot_bytes=0):
    """A Hello of this protocol's version: one filter with the plug-in's defaults, no scene,
    frame 0, code page 1252, no per-frame text (and its lines unread for tokens)."""
    return message(HELLO, struct.pack("<I", PROTOCOL_VERSION) + text(slots.encode()) + struct.pack("<Q", slot_bytes)
                   + text(b"") + text(b"") + text(b"") + struct.pack("<Iii", 0, 0, 0)
                   + struct.pack("<IBB", 1252, 0, 0) + no_token_run())


def frame_message(number, width, height, offset):
    """A Frame without per-frame text values (index 0, no file names, no attributes)."""
    return message(FRAME, struct.pack("<iIIQ", number, width, height, offset)
                   + struct.pack("<i", 0) + text(b"") + text(b"") + struct.pack("<I", 0))


def read_lines(payload, at):
    count, = struct.unpack_from("<I", payload, at)
    at += 4
    lines = []
    for _ in range(count):
        size, = struct.unpack_from("<I", payload, at)
        lines.append(payload[at + 4:at + 4 + size].decode())
        at += 4 + size
    assert at == len(payload), payload
    return lines


def lines_end(payload, at):
    """Where the count-prefixed list of lines at `at` in `payload` ends."""
    count, = struct.unpack_from("<I", payload, at)
    at += 4
    for _ in range(count):
        size, = struct.unpack_from("<I", payload, at)
        at += 4 + size
    return at


def read_ready(payload):
    """A Ready's (warning lines, whether frames are independent)."""
    at = lines_end(payload, 0)
    assert at + 1 == len(payload) and payload[at] in (0, 1), payload
    return read_lines(payload[:at], 0), payload[at] == 1


def read_frame_done(payload):
    """A FrameDone's (ok, lines, [(first row, rows)] the filters changed)."""
    at = lines_end(payload, 1)
    ranges_count, = struct.unpack_from("<I", payload, at)
    ranges = [struct.unpack_from("<II", payload, at + 4 + 8 * k) for k in range(ranges_count)]
    assert at + 4 + 8 * ranges_count == len(payload), payload
    return payload[0] == 1, read_lines(payload[1:at], 0), ranges


def ready_message(lines=(), independent=False):
    return message(READY, lines_of(list(lines)) + bytes([1 if independent else 0]))


def frame_done_message(ok, lines=(), ranges=()):
    return message(FRAME_DONE, bytes([1 if ok else 0]) + lines_of(list(lines)) + struct.pack("<I", len(ranges))
                   + b"".join(struct.pack("<II", *r) for r in ranges))


class FrameProtocol(Workspace):
    """vmbatch.exe serve as vmrender drives it, and vmrender against a server that breaks the
    protocol: a clean Bye ends the server with 0, anything broken with a status that is not,
    and the client names what happened."""

    def serve(self, prefix=None):
        """The server, in the tests' prefix or in `prefix`."""
        self.log = self.path("server.log")
        log = open(self.log, "ab")
        self.addCleanup(log.close)
        env = native_env() if prefix is None else dict(native_env(), WINEPREFIX=prefix)
        return subprocess.Popen([WINE_RUN, TOOL, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=log, env=env, bufsize=0)

    def answer(self, server):
        """(type, payload) of the server's next message."""
        def read(n):
            data = b""
            while len(data) < n:
                self.assertTrue(select.select([server.stdout], [], [], 60)[0], "no answer from the server")
                chunk = os.read(server.stdout.fileno(), n - len(data))
                self.assertTrue(chunk, "the server ended inside a message")
                data += chunk
            return data
        kind, size = struct.unpack("<II", read(8))
        return kind, read(size)

    def end(self, server, data=b""):
        """Sends `data`, closes the server's input; its exit status."""
        server.stdin.write(data)
        server.stdin.close()
        status = server.wait(timeout=60)
        server.stdout.close()
        return status

    def test_a_clean_bye_ends_the_server_with_0_and_a_broken_message_with_3(self):
        whole = frame_message(0, 16, 8, 0)
        cases = [
            ("Bye", message(BYE), 0),
            ("the input ends without Bye", b"", 3),
            ("cut short in a head", whole[:5], 3),
            ("cut short in a payload", whole[:-3], 3),
            ("a length beyond the protocol's", struct.pack("<II", FRAME, MAX_PAYLOAD + 1), 3),
            ("a Frame longer than its fields", message(FRAME, whole[8:] + b"\0"), 3),
            ("a type there is not", message(0x12345678), 3),
            ("a second Hello", hello(), 3),
            ("a Bye with a payload", message(BYE, b"x"), 3),
            ("a Frame after a Hello without frame slots", whole + message(BYE), 3),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                server = self.serve()
                server.stdin.write(hello())
                kind, payload = self.answer(server)
                # One filter with the plug-in's defaults and no scene: frames are independent.
                self.assertEqual((kind, read_ready(payload)), (READY, ([], True)))
                self.assertEqual(self.end(server, data), status)
                if status:
                    with open(self.log, "rb") as f:
                        self.assertIn(b"vellumark: frame server: the client broke the protocol: ", f.read())

    def test_a_rested_server_takes_the_next_hello_with_nothing_of_the_last_run_mapped(self):
        slots = []
        for n in range(2):
            slots.append(self.path("slots%d" % n))
            with open(slots[-1], "wb") as f:
                f.truncate(65536)
        # A prefix of its own: a server in the shared one leaves its next Hello unanswered when a
        # program in another code page rewrote the prefix's font settings meanwhile.
        prefix = copy_prefix(self.path("prefix"))
        self.addCleanup(end_prefix, prefix)
        server = self.serve(prefix)
        answers = []
        for n, path in enumerate(slots):
            server.stdin.write(hello(path, 65536))
            self.assertEqual(self.answer(server)[0], READY)
            server.stdin.write(frame_message(n, 128, 64, 0))
            kind, payload = self.answer(server)
            self.assertEqual(kind, FRAME_DONE)
            answers.append(read_frame_done(payload))
            server.stdin.write(message(REST))
            self.assertEqual(self.answer(server), (RESTED, b"\x01"))
            # Resting, the process holds neither the run's slot file nor the plug-in.
            with open("/proc/%d/maps" % server.pid) as f:
                maps = f.read()
            self.assertNotIn(path, maps)
            self.assertNotIn("VELMARK.FLT", maps.upper())
        # The second run stamped as the first did, each in its own file.
        self.assertEqual(answers[0], answers[1])
        self.assertTrue(answers[0][0])
        with open(slots[0], "rb") as a, open(slots[1], "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(self.end(server, message(BYE)), 0)

        for name, data, status in [
            ("Bye while resting", message(BYE), 0),
            ("the input ends while resting: its keeper is gone", b"", 0),
            ("a Frame where a Hello belongs", frame_message(0, 16, 8, 0), 3),
        ]:
            with self.subTest(name):
                server = self.serve()
                server.stdin.write(hello())
                self.assertEqual(self.answer(server)[0], READY)
                server.stdin.write(message(REST))
                self.assertEqual(self.answer(server), (RESTED, b"\x01"))
                self.assertEqual(self.end(server, data), status)
        server = self.serve()
        server.stdin.write(hello())
        self.assertEqual(self.answer(server)[0], READY)
        self.assertEqual(self.end(server, message(REST, b"x")), 3)

    def test_the_slot_file_is_never_grown_and_a_slot_outside_it_is_named(self):
        slots = self.path("slots")
        with open(slots, "wb") as f:
            f.truncate(65536)
        windows = "Z:" + slots.replace("/", "\\")
        for name, path, claimed, problem in [
            ("more bytes than the file holds", slots, 1 << 30, slots + ": 65536 bytes, not the 1073741824 the client gave"),
            ("a Windows path", windows, 1 << 30, windows + ": not an absolute Linux path"),
            ("a relative path", "slots", 65536, "slots: not an absolute Linux path"),
        ]:
            with self.subTest(name):
                server = self.serve()
                server.stdin.write(hello(path, claimed))
                kind, payload = self.answer(server)
                self.assertEqual(kind, REFUSED)
                self.assertEqual(struct.unpack_from("<I", payload)[0], 2)
                self.assertEqual(read_lines(payload, 4), ["frame server: the frame slots " + problem])
                self.assertEqual(self.end(server, message(BYE)), 0)
                self.assertEqual(os.path.getsize(slots), 65536)

        server = self.serve()
        server.stdin.write(hello(slots, 65536))
        self.assertEqual(self.answer(server)[0], READY)
        for name, frame, ok, problem in [
            ("the whole file", (128, 64, 0), True, None),
            ("past its end", (16, 8, 65536), False, "the frame's slot (1024 bytes at 65536) lies beyond the end "
                                                   "of the frame slots (65536 bytes)"),
            ("one row too many", (128, 65, 0), False, "the frame's slot (66560 bytes at 0) lies beyond the end "
                                                    "of the frame slots (65536 bytes)"),
            ("between slots", (16, 8, 100), False, "the frame's slot (1024 bytes at 100) does not start at a "
                                                 "multiple of 65536"),
        ]:
            with self.subTest(name):
                server.stdin.write(frame_message(7, *frame))
                kind, payload = self.answer(server)
                self.assertEqual(kind, FRAME_DONE)
                done_ok, lines, ranges = read_frame_done(payload)
                self.assertEqual((done_ok, lines), (ok, [] if ok else ["frame 7: " + problem]))
                # The text drawn at the top: some rows changed, never all of a frame it stamped.
                self.assertTrue(ranges)
                if ok:
                    self.assertLess(sum(n for _, n in ranges), frame[1])
        self.assertEqual(self.end(server, message(BYE)), 0)
        self.assertEqual(os.path.getsize(slots), 65536)

    def test_the_client_names_a_server_that_breaks_the_protocol(self):
        # A stand-in server in place of the Wine wrapper: it answers the Hello and each Frame with the
        # bytes the case gives, and exits with the case's status (or is killed) when it has no answer
        # to give.
        fake = self.path("fake-server")
        with open(fake, "w") as f:
            f.write("""#!/usr/bin/python3
import os, struct, sys
def read(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data
answers = [bytes.fromhex(a) for a in os.environ["VM_FAKE_ANSWERS"].split(",") if a]
while True:
    kind, size = struct.unpack("<II", read(8))
    read(size)
    if kind == 0x20455942:
        sys.exit(0)
    if not answers:
        if os.environ["VM_FAKE_STATUS"] == "kill":
            os.kill(os.getpid(), 9)
        sys.exit(int(os.environ["VM_FAKE_STATUS"]))
    os.write(1, answers.pop(0))
""")
        os.chmod(fake, 0o755)
        write_png(self.path("in.png"), 16, 8, 3, 8, 1)
        ready = ready_message()
        done = frame_done_message(True)
        at_start = "vellumark: the frame server broke the frame protocol (%s); it was stopped"
        at_frame = "vellumark: frame 0: the frame server ended while stamping the frame (%s)"
        before = "vellumark: the frame server ended before the run started (%s)"
        # A server that fails before it is ready fails the run (1), as one that fails at a frame
        # does: 2 is for the user's own mistakes.
        cases = [  # name, answers, exit status, vmrender's status, its first line[, more options]
            ("a Ready with bytes after its fields", [message(READY, lines_of([]) + b"\0\0")], 0, 1,
             at_start % "a Ready that does not decode whole"),
            ("a FrameDone for the Hello", [done], 0, 1, at_start % "it answered the Hello with FrameDone"),
            ("a length beyond the protocol's", [struct.pack("<II", READY, MAX_PAYLOAD + 1)], 0, 1,
             before % "it broke the frame protocol: a message longer than the protocol's 64 MiB; it was stopped"),
            ("killed before it is ready", [], "kill", 1, before % "it was killed by signal Killed"),
            ("an exit before it is ready", [], 4, 1, before % "it exited with status 4"),
            ("an exit while it checks the frames' text", [ready], 4, 1,
             "vellumark: the frame server ended while checking the frames' text (it exited with status 4)",
             ["--tokens"]),
            ("a FrameDone with bytes after its fields", [ready, message(FRAME_DONE, done[8:] + b"\0")], 0, 1,
             at_frame % "it broke the frame protocol: a FrameDone that does not decode whole; it was stopped"),
            ("a FrameDone whose flag is 2", [ready, message(FRAME_DONE, b"\2" + done[9:])], 0, 1,
             at_frame % "it broke the frame protocol: a FrameDone that does not decode whole; it was stopped"),
            ("a Ready for the Frame", [ready, ready], 0, 1,
             at_frame % "it broke the frame protocol: it answered a Frame with Ready; it was stopped"),
            ("the protocol's status", [ready], 3, 1,
             at_frame % "it exited with status 3: it found the frame protocol broken"),
        ]
        for name, answers, exit_status, status, line, *options in cases:
            with self.subTest(name):
                env = dict(native_env(), VELLUMARK_WINE_RUN=fake, VM_FAKE_STATUS=str(exit_status),
                           VM_FAKE_ANSWERS=",".join(a.hex() for a in answers))
                p = subprocess.run([NATIVE, "render", "--in", self.path("in.png"), "--out", self.path("out.png")]
                                   + sum(options, []), stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                   timeout=60)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, status, err)
                self.assertEqual(err.splitlines()[0], line)
                self.assertFalse(os.path.exists(self.path("out.png")))


class CommandLines(Workspace):
    """Both programs answer a mistyped command with the closest one, and --version with the
    version the About box shows."""

    def run_program(self, program, args):
        line = ([NATIVE] if program == "vmrender" else [WINE_RUN, TOOL]) + args
        p = subprocess.run(line, stdin=subprocess.DEVNULL, env=native_env(), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def test_wrong_commands_name_the_closest(self):
        cases = [
            ("vmrender", ["rendr"], 'unknown command "rendr"; did you mean "render"?'),
            ("vmrender", ["settings", "new"], 'unknown command "settings": settings runs in vmbatch.exe'),
            ("vmbatch.exe", ["setings", "new"], 'unknown command "setings"; did you mean "settings"?'),
            ("vmbatch.exe", ["render", "--in", "x.png"], 'unknown command "render": render runs in vmrender'),
            ("vmbatch.exe", ["settings", "shw", "a.vmset"], 'settings: unknown subcommand "shw"; did you mean "show"?'),
            ("vmbatch.exe", ["demo"], 'unknown command "demo": demo runs in vmrender'),
            ("vmbatch.exe", ["bogus"], 'unknown command "bogus"; expected settings, setup or about'),
        ]
        for program, args, message in cases:
            with self.subTest(program + " " + args[0]):
                rc, out, err = self.run_program(program, args)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("vellumark: " + message, err)

    def test_a_mistyped_option_names_the_closest(self):
        cases = [
            (["render", "--frmaes", "1-2"], "render: unknown option --frmaes; did you mean --frames?"),
            (["render", "--token"], "render: unknown option --token; did you mean --tokens?"),
            (["render", "--timecode-strat=01:00:00:00"], "render: unknown option --timecode-strat; did you mean "
                                                         "--timecode-start?"),
            (["render", "--zzzzzzzzzz"], "render: unknown option --zzzzzzzzzz (see 'vellumark render --help')"),
        ]
        for args, message in cases:
            with self.subTest(args[1]):
                rc, out, err = self.run_program("vmrender", args)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("vellumark: " + message, err)

    def test_an_empty_value_is_an_error_naming_the_option(self):
        """As an unset variable gives it ("--scene $SCENE"): never taken as the option not given."""
        render = ["render", "--in", "in.png", "--out", "o.png"]
        cases = [("vmrender", render, o) for o in
                 ("--in", "--out", "--frames", "--settings", "--scene", "--depth", "--compression", "--jobs",
                  "--plugin", "--frame-time-limit", "--out-first", "--run-frames", "--var", "--fps",
                  "--timecode-start", "--run-date", "--codepage", "--progress")]
        cases += [("vmrender", ["farm", "render", "--in", "in.png", "--out", "o_%d.png", "--frames", "1-2"], o) for o in
                  ("--chunk", "--cpus-per-task", "--partition", "--time-limit", "--job-dir", "--sbatch", "--scene")]
        cases += [("vmrender", ["demo", self.path("demo")], o) for o in ("--jobs", "--plugin")]
        out = self.path("out.vmset")
        cases += [("vmbatch.exe", ["settings", "new", "-o", out], o) for o in
                  ("-o", "--plugin", "--codepage", "--x", "--y", "--size", "--color", "--font", "--node")]
        cases += [("vmbatch.exe", ["settings", "make", "s.json", "-o", out], o) for o in ("--plugin", "--codepage")]
        cases += [("vmbatch.exe", ["settings", "show", "s.vmset"], "--codepage"),
                  ("vmbatch.exe", ["setup", "s.vmset"], "--scene"), ("vmbatch.exe", ["about"], "--plugin")]
        for program, args, option in cases:
            for given in ([option, ""], [option + "="]) if option.startswith("--") else ([option, ""],):
                with self.subTest(" ".join(args[:2] + given)):
                    rc, stdout, err = self.run_program(program, args + given)
                    self.assertEqual((rc, stdout), (2, ""), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(": %s: the value is empty" % option, err)
                    self.assertEqual(os.listdir(self.dir), [])

    def test_version_and_help(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "filter", "maker_texts.h")) as f:
            version = next(line.split('"')[1] for line in f if line.startswith("#define VM_VERSION "))
        for program in ("vmrender", "vmbatch.exe"):
            with self.subTest(program):
                self.assertEqual(self.run_program(program, ["--version"]),
                                 (0, "%s (Vellumark) %s\n" % (program, version), ""))
                rc, out, err = self.run_program(program, [])
                self.assertEqual((rc, out), (2, ""))
                self.assertIn("usage: %s COMMAND" % program, err)
        rc, out, err = self.run_program("vmrender", ["demo", "--help"])
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("usage: vellumark demo [DIR] "), out)


class Demo(Workspace):
    """The README's first command: a stamped sequence and a preview, every frame carrying the
    caption and each object's label."""

    def test_demo_writes_frames_and_contact_sheet(self):
        rc, out, err = run(["demo", self.path("demo")])
        self.assertEqual(rc, 0, err)
        self.assertIn(self.path("demo", "contact_sheet.png"), out)
        sheet_w, sheet_h, _, _ = read_png(self.path("demo", "contact_sheet.png"))
        self.assertGreater(sheet_w * sheet_h, 0)
        colours = {}
        for name in ("caption", "label_red", "label_green", "label_blue"):
            c = self.show(self.path("demo", name + ".vmset"))["color"]
            colours[(word(c["r"]), word(c["g"]), word(c["b"]), 65535)] = name
        self.assertEqual(len(colours), 4)
        frames = sorted(os.listdir(self.path("demo", "frames")))
        self.assertEqual(frames, ["frame_%04d.png" % n for n in range(48)])
        for name in frames[::7]:
            _, _, _, plate = read_png(self.path("demo", "plates", name.replace("frame", "plate")))
            w, h, depth, frame = read_png(self.path("demo", "frames", name))
            self.assertEqual((w, h, depth), (640, 360, 16))
            seen = set()
            for y in range(h):
                for x in range(w):
                    if frame[y][x] != plate[y][x]:
                        self.assertIn(frame[y][x], colours, (name, x, y))
                        seen.add(colours[frame[y][x]])
            self.assertEqual(seen, set(colours.values()), name)


def list_suites(namespace, needs=lambda name: ()):
    """--list: the classes of the script `namespace` (its globals) that hold tests, one a line in
    the order they are written, each followed by the words of what it needs (tests/python_suites.cmake
    makes each one ctest test)."""
    loader = unittest.TestLoader()
    for name, value in list(namespace.items()):
        if (isinstance(value, type) and issubclass(value, unittest.TestCase) and
                value.__module__ == namespace["__name__"] and loader.getTestCaseNames(value)):
            print(" ".join([name] + list(needs(name))))


def dpx_codes(path):
    """(bits a sample, packing, rows of pixels of code values) of an RGB or RGBA DPX, read from its own
    bytes: 10-bit codes filled into 32-bit words (method A from the top, B from the bottom) or packed
    (a stream of codes from each word's low bits), 12-bit ones filled into 16 bits (A: the top) or
    packed, 16-bit ones as they are."""
    with open(path, "rb") as f:
        d = f.read()
    e = ">" if d[:4] == b"SDPX" else "<"
    at = struct.unpack(e + "I", d[4:8])[0]
    width, height = struct.unpack(e + "II", d[772:780])
    channels, bits, packing = {50: 3, 51: 4}[d[800]], d[803], struct.unpack(e + "H", d[804:806])[0]
    per_row, data = width * channels, d[at:]
    if bits in (10, 12) and packing == 0:
        words = struct.unpack(e + "%dI" % (len(data) // 4), data[:len(data) // 4 * 4])
        samples, stream, held = [], 0, 0
        for w in words:
            stream, held = stream | w << held, held + 32
            while held >= bits:
                samples.append(stream & ((1 << bits) - 1))
                stream, held = stream >> bits, held - bits
    elif bits == 10:
        per_word = (per_row + 2) // 3
        words = struct.unpack(e + "%dI" % (per_word * height), data[:4 * per_word * height])
        shifts = (22, 12, 2) if packing == 1 else (20, 10, 0)
        samples = []
        for y in range(height):
            samples += [(w >> k) & 1023 for w in words[y * per_word:(y + 1) * per_word] for k in shifts][:per_row]
    else:
        values = struct.unpack(e + "%dH" % (per_row * height), data[:2 * per_row * height])
        samples = [v >> (16 - bits) if packing == 1 else v & ((1 << bits) - 1) for v in values]
    return bits, packing, [[tuple(samples[(y * width + x) * channels:(y * width + x + 1) * channels])
                            for x in range(width)] for y in range(height)]


class SampleDepths(Workspace):
    """10- and 12-bit DPX and TIFF: an input keeps its depth by default, every code out as it came in
    where the text is not, its header carried; --depth 10 and 12 where the format stores them."""

    def plate(self, name, bits, extra=()):
        """A DPX or TIFF of one row a code: every code c of `bits` in red, top - c in green, c xor 0x155
        in blue (made from a 16-bit PNG of the codes' top bits, which oiiotool's writer keeps exactly)."""
        top = (1 << bits) - 1
        shift = 16 - bits
        rows = [[v for c in range(top + 1) for v in (c << shift, (top - c) << shift, (c ^ 0x155) << shift)]] * 2
        with open(self.path(name + ".png"), "wb") as f:
            png.Writer(top + 1, 2, greyscale=False, bitdepth=16).write(f, rows)
        subprocess.run(["oiiotool", self.path(name + ".png"), "-d", "uint%d" % bits] + list(extra) +
                       ["-o", self.path(name)], check=True, timeout=60)
        return [[(c, top - c, c ^ 0x155) for c in range(top + 1)]] * 2

    def test_ten_and_twelve_bit_plates_keep_every_code_and_their_header(self):
        none = self.settings("none.vmset", "--line", "")
        header = ["--attrib", "dpx:Transfer", "Printing density", "--attrib", "dpx:Colorimetric", "Printing density",
                  "--attrib:type=timecode", "smpte:TimeCode", "01:00:00:01", "--attrib:type=float", "dpx:FrameRate",
                  "24"]
        packing_of = lambda path: [l.strip() for l in oiio_info(path, True) if "dpx:Packing" in l]
        carried = ['dpx:Transfer: "Printing density"', 'dpx:Colorimetric: "Printing density"',
                   "smpte:TimeCode: 01:00:00:01", "dpx:FrameRate: 24"]
        for name, bits, packing in (("a10.dpx", 10, "Filled, method A"), ("b10.dpx", 10, "Filled, method B"),
                                    ("p10.dpx", 10, "Packed"), ("p12.dpx", 12, "Packed")):
            with self.subTest(name):
                codes = self.plate(name, bits, header + ["--attrib", "dpx:Packing", packing])
                self.assertEqual(dpx_codes(self.path(name))[2], codes)  # the plate is what it should be
                out = self.path("out-" + name)
                rc, _, err = run(["render", "--in", self.path(name), "--out", out, "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                self.assertIn("uint%d dpx" % bits, oiio_info(out))
                got_bits, got_packing, got = dpx_codes(out)
                self.assertEqual(got_bits, bits)
                self.assertEqual(got_packing, dpx_codes(self.path(name))[1])
                # RGB in, RGBA out (DPX holds alpha): alpha the top code.
                top = (1 << bits) - 1
                wrong = [(x, got[0][x], codes[0][x]) for x in range(len(codes[0])) if got[0][x] != codes[0][x] + (top,)]
                self.assertEqual(wrong[:5], [], "%d pixels differ" % len(wrong))
                lines = oiio_info(out, True)
                self.assertEqual([f for f in carried + packing_of(self.path(name)) if "    " + f not in lines], [])

    def test_text_over_a_ten_bit_plate_leaves_the_other_codes(self):
        codes = self.plate("in.dpx", 10)
        width = len(codes[0])
        mask = covered([DEFAULT_TEXT], 0, 0, width, 2)
        self.assertTrue(mask)
        rc, _, err = run(["render", "--in", self.path("in.dpx"), "--out", self.path("out.dpx")])
        self.assertEqual((rc, err), (0, ""))
        bits, _, got = dpx_codes(self.path("out.dpx"))
        self.assertEqual(bits, 10)
        expected = [[(1023, 1023, 1023, 1023) if (x, y) in mask else codes[y][x] + (1023,) for x in range(width)]
                    for y in range(2)]
        wrong = [(x, y, got[y][x], expected[y][x]) for y in range(2) for x in range(width) if got[y][x] != expected[y][x]]
        self.assertEqual(wrong[:5], [], "%d pixels differ" % len(wrong))

    def test_depth_ten_and_twelve_where_the_format_stores_them(self):
        write_png(self.path("in.png"), 40, 16, 4, 16, 3)
        none = self.settings("none.vmset", "--line", "")
        _, _, reference = magick_rgba(self.path("in.png"))
        for depth, out, info in (("10", "o10.dpx", "uint10 dpx"), ("12", "o12.dpx", "uint12 dpx"),
                                 ("10", "o10.tif", "uint10 tiff"), ("12", "o12.tif", "uint12 tiff"),
                                 ("16", "o16.dpx", "uint16 dpx")):
            with self.subTest(out):
                rc, _, err = run(["render", "--in", self.path("in.png"), "--out", self.path(out), "--depth", depth,
                                  "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                self.assertIn(info, oiio_info(self.path(out)))
                top = (1 << int(depth)) - 1
                if out.endswith(".dpx"):
                    rows = dpx_codes(self.path(out))[2]
                else:  # oiiotool's floats of the TIFF's codes, code / top
                    _, _, _, rows = oiio_float_patterns(self.path(out), self.dir)
                    as_float = lambda v: struct.unpack("<f", struct.pack("<I", v))[0]
                    rows = [[tuple(int(math.floor(as_float(v) * top + 0.5)) for v in p) for p in row] for row in rows]
                wrong = [(x, y, c) for y in range(16) for x in range(40) for c in range(4)
                         if rows[y][x][c] != (reference[y][x][c] * top + 32767) // 65535]
                self.assertEqual(wrong[:5], [], "%d samples differ from the 16-bit values rounded" % len(wrong))
        # Read again: an RGBA DPX of 40 pixels a row ends each row with a word of one code, which
        # OpenImageIO's reader leaves at 0.
        for name in ("o10.dpx", "o12.dpx"):
            with self.subTest("again " + name):
                rc, _, err = run(["render", "--in", self.path(name), "--out", self.path("again-" + name),
                                  "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(dpx_codes(self.path("again-" + name)), dpx_codes(self.path(name)))
        rc, _, err = run(["render", "--in", self.path("in.png"), "--out", self.path("o.png"), "--depth", "10"])
        self.assertEqual(rc, 2)
        self.assertIn("--depth 10: PNG does not store 10-bit samples", err)
        # A 10-bit plate into PNG: 16 bits, the codes as c * 65535 / 1023 rounded.
        codes = self.plate("in.dpx", 10)
        rc, _, err = run(["render", "--in", self.path("in.dpx"), "--out", self.path("o.png"), "--settings", none])
        self.assertEqual((rc, err), (0, ""))
        self.assertPixels(self.path("o.png"), [[tuple((v * 65535 + 511) // 1023 for v in p) + (65535,) for p in row]
                                               for row in codes])


def tiff_tags(path):
    """{tag: values} of the first image of a TIFF, for its fields of shorts and longs, read from its bytes."""
    with open(path, "rb") as f:
        d = f.read()
    e = "<" if d[:2] == b"II" else ">"
    at = struct.unpack(e + "I", d[4:8])[0]
    fields = {}
    for i in range(struct.unpack(e + "H", d[at:at + 2])[0]):
        tag, kind, count = struct.unpack(e + "HHI", d[at + 2 + 12 * i:at + 10 + 12 * i])
        if kind in (3, 4):
            size = {3: 2, 4: 4}[kind]
            raw = d[at + 10 + 12 * i:at + 14 + 12 * i]
            if size * count > 4:
                raw = d[struct.unpack(e + "I", raw)[0]:][:size * count]
            fields[tag] = struct.unpack(e + ("H" if kind == 3 else "I") * count, raw[:size * count])
    return fields


TIFF_TYPES = {1: "B", 2: "B", 3: "H", 4: "I", 5: "II", 6: "b", 7: "B", 8: "h", 9: "i", 10: "ii", 11: "f", 12: "d",
              13: "I"}


def tiff_directory(path):
    """(byte order "<" or ">", the first image's place, [(tag, type, count, values as stored)]) of a TIFF,
    read from its bytes."""
    with open(path, "rb") as f:
        d = f.read()
    e = "<" if d[:2] == b"II" else ">"
    at = struct.unpack(e + "I", d[4:8])[0]
    entries = []
    for i in range(struct.unpack(e + "H", d[at:at + 2])[0]):
        tag, kind, count = struct.unpack(e + "HHI", d[at + 2 + 12 * i:at + 10 + 12 * i])
        size = struct.calcsize("<" + TIFF_TYPES[kind]) * count
        raw = d[at + 10 + 12 * i:at + 14 + 12 * i]
        raw = d[struct.unpack(e + "I", raw)[0]:][:size] if size > 4 else raw[:size]
        entries.append((tag, kind, count, raw))
    return e, at, entries


def tiff_values(order, kind, count, raw):
    """The values of a field, whatever the file's byte order."""
    return struct.unpack(order + TIFF_TYPES[kind] * count, raw)


def add_tiff_tags(path, tags):
    """Gives the TIFF at `path` the fields `tags` ([(tag, type, values)]): a new first directory of its
    own fields and these, after the end of the file, the header pointing to it."""
    e, at, entries = tiff_directory(path)
    with open(path, "rb") as f:
        d = bytearray(f.read())
    next_at = struct.unpack(e + "I", d[at + 2 + 12 * len(entries):at + 6 + 12 * len(entries)])[0]
    own = {}
    for i, (tag, kind, count, raw) in enumerate(entries):
        own[tag] = bytes(d[at + 2 + 12 * i:at + 14 + 12 * i])
    if len(d) % 2:
        d += b"\0"
    new = {}
    for tag, kind, values in tags:
        raw = struct.pack(e + TIFF_TYPES[kind] * (len(values) // len(TIFF_TYPES[kind])), *values)
        count = len(values) // len(TIFF_TYPES[kind])
        if len(raw) <= 4:
            new[tag] = struct.pack(e + "HHI", tag, kind, count) + raw.ljust(4, b"\0")
        else:
            new[tag] = struct.pack(e + "HHII", tag, kind, count, len(d))
            d += raw + b"\0" * (len(raw) % 2)
    own.update(new)
    ifd = len(d)
    d += struct.pack(e + "H", len(own)) + b"".join(own[t] for t in sorted(own)) + struct.pack(e + "I", next_at)
    d[4:8] = struct.pack(e + "I", ifd)
    with open(path, "wb") as f:
        f.write(d)


class TiffCarried(Workspace):
    """A TIFF's alpha mark (ExtraSamples: 1 associated, 2 unassociated) carried with its samples by
    the strip fast path and by OpenImageIO, and its later images named in one warning."""

    W, H = 40, 16

    def test_alpha_keeps_its_association_mark_by_both_paths(self):
        none = self.settings("none.vmset", "--line", "")
        size = "%dx%d" % (self.W, self.H)
        for label, mark, compression in (("associated zip", [], "zip"), ("associated lzw", [], "lzw"),
                                         ("unassociated zip", ["--attrib", "oiio:UnassociatedAlpha", "1"], "zip"),
                                         ("unassociated lzw", ["--attrib", "oiio:UnassociatedAlpha", "1"], "lzw")):
            with self.subTest(label):
                src, dst = self.path(label + ".tif"), self.path(label + " out.tif")
                subprocess.run(["oiiotool", "--pattern", "fill:topleft=0,0,0,0.2:topright=1,0,0,0.6:bottomleft=0,1,0,1:"
                                "bottomright=0,0,1,0.8", size, "4", "-d", "uint16"] + mark +
                               ["--compression", compression, "-o", src], check=True, timeout=60)
                rc, _, err = run(["render", "--in", src, "--out", dst, "--settings", none])
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(tiff_tags(dst)[338], tiff_tags(src)[338])
                self.assertEqual(oiio_float_patterns(dst, self.dir), oiio_float_patterns(src, self.dir))

    # Private fields of every size and type: ASCII, longs, bytes, doubles (GeoTIFF's), a short and a
    # signed pair held in the entry itself, a rational.
    PRIVATE = [(65000, 2, tuple(b"vellumark private\0")), (50838, 4, (12, 40)), (50839, 1, tuple(range(40))),
               (33550, 12, (0.5, 0.25, 0.0)), (33922, 12, (0.0, 0.0, 0.0, 351.5, 4410.25, 0.0)),
               (42112, 2, tuple(b"<GDALMetadata><Item name=\"a\">1</Item></GDALMetadata>\0")), (65001, 3, (7,)),
               (65002, 5, (3, 7)), (65003, 8, (-2, 9))]

    def test_private_tags_carried_when_openimageio_writes(self):
        size = "%dx%d" % (self.W, self.H)
        label_settings = self.settings("label.vmset", "--line", "TAGS")
        for label, order, extra in (("little-endian 16 into 8 bits", "<", ["--depth", "8"]),
                                    ("big-endian 16 into 8 bits", ">", ["--depth", "8"]),
                                    ("little-endian tiled", "<", [])):
            with self.subTest(label):
                plain = self.path(label + " plain.tif")
                made = ["oiiotool", "--pattern", "fill:topleft=0,0,0,0.2:topright=1,0,0,0.6:bottomleft=0,1,0,1:"
                        "bottomright=0,0,1,0.8", size, "4", "-d", "uint16"]
                if "tiled" in label:
                    made += ["--tile", "16", "16"]
                subprocess.run(made + ["-o", plain], check=True, timeout=60)
                if order == ">":
                    subprocess.run(["convert", plain, "-define", "tiff:endian=msb", "-depth", "16", plain], check=True,
                                   timeout=60)
                self.assertEqual(tiff_directory(plain)[0], order)
                tagged = self.path(label + " tagged.tif")
                shutil.copy(plain, tagged)
                add_tiff_tags(tagged, self.PRIVATE)
                # Outputs dated by their inputs' modification times (an input without DateTime): the same.
                st = os.stat(plain)
                os.utime(tagged, ns=(st.st_atime_ns, st.st_mtime_ns))
                outs = {}
                for name, src in (("plain", plain), ("tagged", tagged)):
                    outs[name] = self.path(label + " " + name + " out.tif")
                    rc, _, err = run(["render", "--in", src, "--out", outs[name], "--settings", label_settings] +
                                     extra)
                    self.assertEqual((rc, err), (0, ""))
                with open(outs["tagged"], "rb") as f:
                    head = f.read(8)
                self.assertEqual(struct.unpack(("<" if head[:2] == b"II" else ">") + "I", head[4:8])[0] % 2, 0)
                e, at, entries = tiff_directory(outs["tagged"])
                tags = [t[0] for t in entries]
                self.assertEqual(tags, sorted(set(tags)))
                got = {t[0]: t for t in entries}
                src_order, _, src_entries = tiff_directory(tagged)
                for tag, kind, count, raw in src_entries:
                    if tag >= 33000:
                        self.assertIn(tag, got, "tag %d dropped" % tag)
                        self.assertEqual(got[tag][1:3], (kind, count), tag)
                        self.assertEqual(tiff_values(e, *got[tag][1:]), tiff_values(src_order, kind, count, raw), tag)
                        if e == src_order:
                            self.assertEqual(got[tag][3], raw, tag)
                # What OpenImageIO wrote of its own stays, and the pixels are those of the untagged input's output.
                _, _, plain_entries = tiff_directory(outs["plain"])
                layout = {273, 279, 324, 325}
                self.assertEqual([t for t in plain_entries if t[0] not in layout],
                                 [t for t in entries if t[0] < 33000 and t[0] not in layout])
                self.assertEqual(oiio_float_patterns(outs["tagged"], self.dir),
                                 oiio_float_patterns(outs["plain"], self.dir))

    def test_tags_not_carried_are_named_in_one_warning(self):
        src = self.path("pointer.tif")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.5,0.25,0.125,1", "%dx%d" % (self.W, self.H), "4",
                        "-d", "uint16", "-o", src], check=True, timeout=60)
        # A pointer to another directory (type IFD, here the first one's place) and a private tag.
        at = tiff_directory(src)[1]
        add_tiff_tags(src, [(65010, 13, (at,)), (65000, 4, (5,))])
        os.mkdir(self.path("seq"))
        for n in (1, 2):
            shutil.copy(src, self.path("seq", "p.%04d.tif" % n))
        rc, _, err = run(["render", "--in", self.path("seq", "p.%04d.tif"), "--out", self.path("o.%04d.tif"),
                          "--frames", "1-2", "--depth", "8"])
        self.assertEqual(rc, 0, err)
        warnings = [l for l in err.splitlines() if l.startswith("vellumark: warning: ")]
        self.assertEqual(len(warnings), 1, err)
        self.assertTrue(warnings[0].startswith("vellumark: warning: %s: its tag 65010 is not carried" %
                                               self.path("seq", "p.0001.tif")), err)
        for n in (1, 2):
            tags = {t[0] for t in tiff_directory(self.path("o.%04d.tif" % n))[2]}
            self.assertEqual((65000 in tags, 65010 in tags), (True, False))

    def test_later_images_are_named_in_one_warning(self):
        src = self.path("with thumbnail.tif")
        subprocess.run(["oiiotool", "--pattern", "constant:color=0.5,0.25,0.125,1", "%dx%d" % (self.W, self.H), "4",
                        "--pattern", "constant:color=1,0,0", "4x2", "3", "--siappend", "-d", "uint16", "-o", src],
                       check=True, timeout=60)
        os.mkdir(self.path("seq"))
        for n in (1, 2):
            shutil.copy(src, self.path("seq", "p.%04d.tif" % n))
        rc, _, err = run(["render", "--in", self.path("seq", "p.%04d.tif"), "--out", self.path("o.%04d.tif"),
                          "--frames", "1-2"])
        self.assertEqual(rc, 0, err)
        warnings = [l for l in err.splitlines() if l.startswith("vellumark: warning: ")]
        self.assertEqual(len(warnings), 1, err)
        self.assertTrue(warnings[0].startswith("vellumark: warning: %s: " % self.path("seq", "p.0001.tif")), err)
        self.assertIn("1 later image", warnings[0])


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        list_suites(globals())
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
