"""The render farm end to end on a private Slurm cluster of three nodes on this machine
(the slurm fixture, tools/slurm-cluster): the same render as one machine's, byte for byte,
anchored labels whose node leaves projection at a chunk's start included; a failed chunk
named with its frames and its log; a node that dies mid-job, its chunks run again, every
output whole.

Run by ctest as: in_cluster.sh DIR python3 test_farm.py SUITE, with SLURM_CONF and
VM_SLURM_DIR (the cluster's folder) set, and VM_NATIVE (vmrender), VM_WINE_RUN and VM_TOOL
(vmbatch.exe) in the environment.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_commands as tc  # noqa: E402  the shared helpers: plates, blocks, readers

SLURM_DIR = os.environ.get("VM_SLURM_DIR", "")
CLUSTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "slurm-cluster")


def farm(args, timeout=280):
    """Runs `vmrender farm ARGS`; (exit status, stdout, stderr)."""
    env = dict(tc.native_env())
    # The chunks use the tests' own prefix: no node makes one of its own here.
    env["VELLUMARK_FARM_WINEPREFIX"] = os.environ.get("WINEPREFIX", "")
    p = subprocess.run([tc.NATIVE, "farm"] + [str(a) for a in args], stdin=subprocess.DEVNULL, env=env,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class Farm(tc.Workspace):
    W, H = 96, 40

    def setUp(self):
        super().setUp()
        # The chunks run where Slurm puts them: on this machine, as on shared storage.
        os.chmod(self.dir, 0o755)

    def scene(self):
        """A ball that crosses the camera plane at frames 3 and 6, the chunks' starts."""
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        keys = [{"frame": 0, "position": [-3, 0, 1]}, {"frame": 2, "position": [-1, 0, 1]},
                {"frame": 3, "position": [0, -10, 1]}, {"frame": 5, "position": [1, 0, 1]},
                {"frame": 6, "position": [0, -10, 1]}, {"frame": 8, "position": [3, 0, 1]}]
        path = self.path("scene.json")
        with open(path, "w") as f:
            json.dump({"fps": 24, "camera": camera, "nodes": [{"name": "ball", "keys": keys}]}, f)
        return path

    def render_args(self, out, frames="0-8"):
        return ["--in", self.path("plate.%04d.png"), "--out", self.path(out), "--frames", frames,
                "--scene", self.scene(), "--settings", self.label, "--tokens"]

    def plates(self, frames):
        for n in frames:
            tc.write_png(self.path("plate.%04d.png" % n), self.W, self.H, 3, 16, n)
        self.label = self.settings("label.vmset", "--node", "ball", "--line", "f{frame_index}", "--color", "1,0,0")

    def outputs(self, pattern, frames):
        return [open(self.path(pattern % n), "rb").read() for n in frames]


class FarmChunks(Farm):
    def test_chunks_give_the_one_machine_bytes(self):
        self.plates(range(9))
        rc, out, err = tc.run(["render"] + self.render_args("one.%d.png"))
        self.assertEqual(rc, 0, err)
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png") +
                            ["--chunk", "3", "--cpus-per-task", "1", "--job-dir", self.path("job"), "--wait"])
        self.assertEqual(rc, 0, err + out)
        self.assertIn("submitted job ", out)
        self.assertIn("all 9 frames written", out)
        self.assertEqual(self.outputs("farm.%d.png", range(9)), self.outputs("one.%d.png", range(9)))
        # The job folder: the chunks as planned, a log a chunk with a JSON line a frame.
        with open(self.path("job", "chunks.txt")) as f:
            self.assertEqual(f.read(), "0 0-2\n1 3-5\n2 6-8\n")
        with open(self.path("job", "logs", "chunk-1.log")) as f:
            lines = [json.loads(line) for line in f if line.startswith("{")]
        self.assertEqual(sorted(l["frame"] for l in lines if "frame" in l), [3, 4, 5])
        self.assertEqual(lines[-1]["summary"]["written"], 3)
        rc, out, err = farm(["status", self.path("job")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("COMPLETED"), 4, out)  # the check job and three chunks
        self.assertEqual(out.count(" 3/3"), 3, out)

    def test_problems_are_named_before_anything_is_submitted(self):
        self.plates(range(2))
        rc, out, err = farm(["render"] + self.render_args("x.%d.png", "0-4") + ["--chunk", "2",
                            "--job-dir", self.path("job")])
        self.assertEqual(rc, 2, err)
        self.assertIn("plate.0002.png: missing", err)
        self.assertFalse(os.path.exists(self.path("job", "jobs.txt")))
        rc, out, err = farm(["wait", "123456789"])
        self.assertEqual(rc, 2, err)
        self.assertIn("job 123456789: not a farm job the cluster still knows", err)


class FarmFailures(Farm):
    def test_a_failed_chunk_is_named_with_its_frames_and_log(self):
        self.plates(range(9))
        with open(self.path("plate.0004.png"), "r+b") as f:
            f.seek(40)
            f.write(b"\0" * 8)  # the image data's CRC no longer holds
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png") +
                            ["--chunk", "3", "--job-dir", self.path("job"), "--wait"])
        self.assertEqual(rc, 1, err + out)
        log = self.path("job", "logs", "chunk-1.log")
        self.assertIn("chunk 1 (frames 3-5): FAILED, 1 of 3 frames not written (4); log: " + log, err)
        self.assertIn("frame 4: " + self.path("plate.0004.png") + ": damaged PNG", err)
        self.assertIn("1 of 9 frames were not written, in 1 of 3 chunks", err)
        rc, out, err = farm(["wait", self.path("job")])
        self.assertEqual(rc, 1, err)
        for n in (0, 1, 2, 3, 5, 6, 7, 8):
            self.assertTrue(os.path.exists(self.path("farm.%d.png" % n)), n)


class FarmNodeLoss(Farm):
    def test_chunks_of_a_dead_node_run_again_and_every_output_is_whole(self):
        frames = range(18)
        self.plates(frames)
        rc, out, err = tc.run(["render"] + self.render_args("one.%d.png", "0-17"))
        self.assertEqual(rc, 0, err)
        # node1 dies as the job starts: the cluster does not know it yet and gives it chunks,
        # which it runs again elsewhere once it sees the node gone (about 30 s here).
        subprocess.run([CLUSTER, "kill-node", SLURM_DIR, "1"], check=True, timeout=30)
        try:
            rc, out, err = farm(["render"] + self.render_args("farm.%d.png", "0-17") +
                                ["--chunk", "3", "--job-dir", self.path("job"), "--sbatch=--requeue", "--wait"])
        finally:
            subprocess.run([CLUSTER, "start-node", SLURM_DIR, "1"], timeout=30)
        self.assertEqual(rc, 0, err + out)
        rc, out, err = farm(["status", self.path("job")])
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"COMPLETED +0:0 +[1-9] ", out)  # a chunk ran again
        self.assertEqual(self.outputs("farm.%d.png", frames), self.outputs("one.%d.png", frames))
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


if __name__ == "__main__":
    if not SLURM_DIR:
        sys.exit("test_farm.py: VM_SLURM_DIR is not set; ctest runs it in the slurm fixture's cluster")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
