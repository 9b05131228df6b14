"""The bench's reader passes a right output and names what is wrong with a wrong one; its CPU
lists are taskset's. Run by ctest: python3 reader_test.py SCRATCH_DIR. Status 77 (skipped) when
the reader's packages (tools/install-packages bench) are not installed."""

import os
import sys

try:
    import numpy as np
    import OpenImageIO  # noqa: F401
except ImportError:
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
        os.execv(system, [system] + sys.argv)
    print("reader_test: skipped: python3-openimageio and python3-numpy are not installed")
    sys.exit(77)

os.environ.setdefault("VM_BENCH_BIN", os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_render as bench  # noqa: E402

W, H = 1200, 200  # wider and taller than the text box, so that there is an outside
SAMPLE = {np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16", np.dtype(np.float16): "half"}


def plate(dtype):
    rng = np.random.default_rng(7)
    if dtype == np.float16:  # as the plates are: 16-bit values / 65535
        px = (rng.integers(0, 65536, (H, W, 4)) / 65535.0).astype(np.float16)
        px[..., 3] = 1
    else:
        px = rng.integers(0, np.iinfo(dtype).max + 1, (H, W, 4)).astype(dtype)
        px[..., 3] = np.iinfo(dtype).max
    return px


def with_text(px):
    out = px.copy()
    out[10:60, 20:60] = 1 if px.dtype == np.float16 else np.iinfo(px.dtype).max  # 2,000 pixels
    return out


def check(work, name, plate_px, out_px, sample, ext="png"):
    plate_path = os.path.join(work, "plate_%s.%s" % (name, ext))
    out_path = os.path.join(work, "out_%s.%s" % (name, ext))
    bench.write_image(plate_path, plate_px, SAMPLE[plate_px.dtype])
    bench.write_image(out_path, out_px, SAMPLE[out_px.dtype])
    bench._plate_cache.clear()
    [(frame, problem)] = bench.check_frames((plate_path, [(3, out_path)], sample))
    assert frame == 3
    return problem


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    p16, p8, ph = plate(np.uint16), plate(np.uint8), plate(np.float16)

    outside = with_text(p16)
    outside[150, 1100, 2] ^= 1  # one bit of one sample, below and right of the box
    half_outside = with_text(ph)
    half_outside.view(np.uint16)[199, 0, 0] ^= 1  # one ulp of a half
    cases = [
        ("right", p16, with_text(p16), "uint16", "png", None),
        ("right 8-bit", p8, with_text(p8), "uint8", "png", None),
        ("right half", ph, with_text(ph), "half", "exr", None),
        ("no alpha stored, opaque plate", p16, with_text(p16)[..., :3].copy(), "uint16", "png", None),
        ("a bit outside the box", p16, outside, "uint16", "png",
         "1 pixels changed outside the text box (within x 1100-1100, y 150-150; largest change 1)"),
        ("an ulp of a half outside the box", ph, half_outside, "half", "exr", "1 pixels changed outside the text box"),
        ("8 bits where 16 were asked", p16, (with_text(p16) >> 8).astype(np.uint8), "uint16", "png",
         "uint8 samples where uint16 were asked"),
        ("no text drawn", p16, p16.copy(), "uint16", "png", "no text: 0 pixels changed in the text box"),
        ("another size", p16, with_text(p16)[:100], "uint16", "png", "1200x100, not 1200x200"),
    ]
    failures = 0
    for name, plate_px, out_px, sample, ext, expected in cases:
        problem = check(work, name.replace(" ", "_").replace(",", ""), plate_px, out_px, sample, ext)
        ok = problem is None if expected is None else (problem is not None and problem.startswith(expected))
        if not ok:
            failures += 1
            print("FAIL %s: expected %r, got %r" % (name, expected, problem))

    for cpus, expected in [([0], "0"), ([8, 9, 10, 11, 12, 13, 14], "8-14"), ([3, 0, 1, 2, 8, 11, 10], "0-3,8,10-11")]:
        if bench.cpu_list(cpus) != expected:
            failures += 1
            print("FAIL cpu_list(%r): expected %r, got %r" % (cpus, expected, bench.cpu_list(cpus)))

    print("%d passed, %d failed" % (len(cases) + 3 - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
