"""The render farm end to end on a private Slurm cluster of three nodes on this machine
(the slurm fixture, tools/slurm-cluster): the same render as one machine's, byte for byte,
anchored labels whose node leaves projection at a chunk's start included, with {date} fixed
at submission; verdicts from the chunks' records, never from files that happen to be there
(an earlier job's outputs, a frame replaced since, a job cancelled at once); a failed chunk
named with its frames and its log; held chunks and signals ending `farm wait`; a node that
dies mid-job, its chunks run again, every output whole.

FarmChunkRuns needs no cluster: it runs chunks as Slurm does (render --frames CHUNK
--run-frames RUN) and checks that each starts with the filters where the single run has
them.

Run by ctest as: in_cluster.sh DIR python3 test_farm.py SUITE, with SLURM_CONF and
VM_SLURM_DIR (the cluster's folder) set, and VM_NATIVE (vmrender), VM_WINE_RUN and VM_TOOL
(vmbatch.exe) in the environment.
"""

import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_commands as tc  # noqa: E402  the shared helpers: plates, blocks, readers

SLURM_DIR = os.environ.get("VM_SLURM_DIR", "")
CLUSTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "slurm-cluster")
# Seconds since the epoch for {date}: at submission, and in the chunks' own environment.
SUBMITTED, CHUNKS_OWN = "981158400", "1323734400"  # 2001-02-03, 2011-12-13


def farm_env(env=None):
    environment = dict(tc.native_env())
    # The chunks use the tests' own prefix: no node makes one of its own here.
    environment["VELLUMARK_FARM_WINEPREFIX"] = os.environ.get("WINEPREFIX", "")
    environment.update(env or {})
    return environment


def farm(args, timeout=280, env=None):
    """Runs `vmrender farm ARGS`; (exit status, stdout, stderr)."""
    p = subprocess.run([tc.NATIVE, "farm"] + [str(a) for a in args], stdin=subprocess.DEVNULL, env=farm_env(env),
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def job_id(out):
    return re.search(r"submitted job (\d+)", out).group(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Farm(tc.Workspace):
    W, H = 96, 40

    def setUp(self):
        super().setUp()
        # The chunks run where Slurm puts them: on this machine, as on shared storage.
        os.chmod(self.dir, 0o755)

    def scene(self, keys=None, name="scene.json"):
        """By default a ball that crosses the camera plane at frames 3 and 6, the chunks' starts."""
        camera = {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 90}
        keys = keys or [{"frame": 0, "position": [-3, 0, 1]}, {"frame": 2, "position": [-1, 0, 1]},
                        {"frame": 3, "position": [0, -10, 1]}, {"frame": 5, "position": [1, 0, 1]},
                        {"frame": 6, "position": [0, -10, 1]}, {"frame": 8, "position": [3, 0, 1]}]
        path = self.path(name)
        with open(path, "w") as f:
            json.dump({"fps": 24, "camera": camera, "nodes": [{"name": "ball", "keys": keys}]}, f)
        return path

    def render_args(self, out, frames="0-8", scene=None):
        return ["--in", self.path("plate.%04d.png"), "--out", self.path(out), "--frames", frames,
                "--scene", scene or self.scene(), "--settings", self.label, "--tokens"]

    def plates(self, frames, line="f{frame_index}"):
        for n in frames:
            tc.write_png(self.path("plate.%04d.png" % n), self.W, self.H, 3, 16, n)
        self.label = self.settings("label.vmset", "--node", "ball", "--line", line, "--color", "1,0,0",
                                   "--x", "2", "--y", "3")

    def assertSameFrames(self, pattern, reference, frames):
        """Every frame of `pattern` has the bytes of `reference`'s; the first that differs is named."""
        for n in frames:
            a, b = self.path(pattern % n), self.path(reference % n)
            self.assertTrue(os.path.exists(a), "frame %d: %s is not there" % (n, a))
            self.assertEqual(digest(a), digest(b), "frame %d: %s differs from %s" % (n, a, b))


class FarmChunkRuns(Farm):
    """What a chunk runs, without Slurm: each chunk starts with its anchored label where the
    single run has it, however far back its node last projected, or if it never did; its
    record stamps each frame it writes or leaves."""

    def test_each_chunk_gives_the_single_run_bytes(self):
        off, front = [1, -10, 1], [1, 0, 1]  # off: on the camera plane, where nothing projects
        scenes = {
            # The node projects nowhere before either chunk, nor on their first frames.
            "never before": [{"frame": 0, "position": off}, {"frame": 10, "position": off},
                             {"frame": 11, "position": front}],
            # The node last projected at frame 1: more than a warm-up batch (8 frames) back from 10.
            "long ago": [{"frame": 0, "position": [-2, 0, 1]}, {"frame": 1, "position": [-1, 0, 1]},
                         {"frame": 2, "position": off}, {"frame": 11, "position": off}],
        }
        self.plates(range(12))
        for name, keys in scenes.items():
            with self.subTest(name):
                scene = self.scene(keys, name.replace(" ", "_") + ".json")
                one = name.replace(" ", "_") + ".one.%d.png"
                rc, out, err = tc.run(["render"] + self.render_args(one, "0-11", scene))
                self.assertEqual(rc, 0, err)
                chunk = name.replace(" ", "_") + ".chunk.%d.png"
                for frames in ("3-5", "10-11"):
                    rc, out, err = tc.run(["render"] + self.render_args(chunk, frames, scene) +
                                          ["--run-frames", "0-11"])
                    self.assertEqual(rc, 0, err)
                self.assertSameFrames(chunk, one, [3, 4, 5, 10, 11])

    def test_a_chunk_whose_filters_cannot_be_brought_to_the_runs_state_stops_naming_why(self):
        # A test module whose filter fails over the probe of where its node projects, by its own
        # answer or by refusing the probe's block: the chunk stamps nothing from a state no run has.
        self.plates(range(6))
        label = self.path("label.vmset")
        cases = {
            "could not process": ("fail width 1", "could not process the probe of frame 2, a frame of one pixel"),
            "refused the block": ("refuse x -2147483648",
                                  "failed over the probe of frame 2 (%s: the filter refused the block)" % label),
        }
        for name, (mode, why) in cases.items():
            with self.subTest(name):
                self.settings("label.vmset", "--node", "ball", "--line", mode, "--x", "2", "--y", "3")
                out = name.replace(" ", "_") + ".%d.png"
                rc, _, err = tc.run(["render", "--in", self.path("plate.%04d.png"), "--out", self.path(out),
                                     "--frames", "3-5", "--run-frames", "0-5", "--scene", self.scene(),
                                     "--settings", label, "--plugin", tc.HOLDING_PLUGIN])
                self.assertEqual(rc, 1, err)
                self.assertIn("vellumark: frame 3: the filters could not be brought to the run's state "
                              "(filter 1 (%s) %s)\n" % (label, why), err)
                self.assertIn("the run stopped: 0 of 3 frames written", err)
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(name.replace(" ", "_"))], [])

    def test_the_record_stamps_each_frame_and_a_frame_it_cannot_record_is_not_written(self):
        self.plates(range(4))
        args = ["--in", self.path("plate.%04d.png"), "--frames", "0-3"]
        shutil.copy(self.path("plate.0001.png"), self.path("o.1.png"))
        rc, out, err = tc.run(["render"] + args + ["--out", self.path("o.%d.png"), "--skip-existing",
                                                   "--record", self.path("record")])
        self.assertEqual(rc, 0, err)
        with open(self.path("record")) as f:
            lines = sorted(line.split() for line in f)
        stamps = []
        for n in range(4):
            st = os.stat(self.path("o.%d.png" % n))
            stamps.append(["kept" if n == 1 else "written", str(n), str(st.st_ino), str(st.st_size),
                           str(st.st_mtime_ns), self.path("o.%d.png" % n)])
        self.assertEqual(sorted(lines, key=lambda l: int(l[1])), stamps)
        for record, status, line in (
                ("/dev/full", 1, "frame 2: %s: cannot record the frame in /dev/full (No space left on device)"
                 % self.path("n.2.png")),
                (self.path("none", "record"), 2, "%s: cannot open the record of the frames (No such file or "
                 "directory)" % self.path("none", "record"))):
            with self.subTest(record):
                rc, out, err = tc.run(["render"] + args + ["--out", self.path("n.%d.png"), "--record", record])
                self.assertEqual(rc, status, err)
                self.assertIn("vellumark: " + line + "\n", err)
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("n.")], [])


class FarmChunks(Farm):
    def test_chunks_give_the_one_machine_bytes(self):
        self.plates(range(9), "f{frame_index} {date} {timecode}")
        timecode = ["--timecode-start", "00:59:59:22@3"]
        rc, out, err = tc.run(["render"] + self.render_args("one.%d.png") + timecode,
                              env={"SOURCE_DATE_EPOCH": SUBMITTED})
        self.assertEqual(rc, 0, err)
        # A folder of a name to quote, with a % that sbatch's file names would take for a pattern.
        job = self.path("job 'one' %a")
        # The chunks' own clock says another day: {date} must be the submission's.
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png") + timecode +
                            ["--chunk", "3", "--cpus-per-task", "1", "--job-dir", job,
                             "--sbatch=--export=ALL,SOURCE_DATE_EPOCH=" + CHUNKS_OWN, "--wait"],
                            env={"SOURCE_DATE_EPOCH": SUBMITTED})
        self.assertEqual(rc, 0, err + out)
        self.assertIn("all 9 frames written", out)
        self.assertSameFrames("farm.%d.png", "one.%d.png", range(9))
        # The job folder: the chunks as planned, a log a chunk with a JSON line a frame, a record each.
        with open(os.path.join(job, "chunks.txt")) as f:
            self.assertEqual(f.read(), "0 0-2\n1 3-5\n2 6-8\n")
        with open(os.path.join(job, "logs", "chunk-1.log")) as f:
            lines = [json.loads(line) for line in f if line.startswith("{")]
        self.assertEqual(sorted(l["frame"] for l in lines if "frame" in l), [3, 4, 5])
        self.assertEqual(lines[-1]["summary"]["written"], 3)
        self.assertEqual(sorted(n.split(".")[0] for n in os.listdir(os.path.join(job, "records"))),
                         ["chunk-0", "chunk-1", "chunk-2"])
        # By the array job's id: the folder comes back from the job's comment.
        rc, out, err = farm(["status", job_id(out)])
        self.assertEqual(rc, 0, err)
        self.assertIn("folder " + job + "\n", out)
        self.assertEqual(out.count("COMPLETED"), 4, out)  # the check job and three chunks
        self.assertEqual(out.count(" 3/3"), 3, out)

    def test_verdicts_follow_the_files_the_job_wrote(self):
        """A frame counts when its output is the file a chunk of this job recorded: not once it
        is gone or another file took its place, even with every chunk COMPLETED."""
        self.plates(range(5))
        job = self.path("job")
        args = ["--in", self.path("plate.%04d.png"), "--out", self.path("o.%d.png"), "--frames", "0-4",
                "--settings", self.label, "--chunk", "2"]
        rc, out, err = farm(["render"] + args + ["--job-dir", job, "--wait"])
        self.assertEqual(rc, 0, err + out)
        os.remove(self.path("o.4.png"))
        shutil.copy(self.path("o.0.png"), self.path("o.1.png"))  # another file, in the same place
        rc, out, err = farm(["check", job])  # the check job's own work
        self.assertEqual(rc, 1, out)
        self.assertIn("vellumark: 2 of 5 frames were not written by job ", err)
        self.assertIn(": 1,4\n", err)
        rc, out, err = farm(["wait", job])
        self.assertEqual(rc, 1, out)
        self.assertIn("chunk 0 (frames 0-1): COMPLETED, 1 of 2 frames not written (1)", err)
        self.assertIn("frame 1: %s: there, but not the file this job wrote" % self.path("o.1.png"), err)
        self.assertIn("chunk 2 (frames 4): COMPLETED, 1 of 1 frames not written (4)", err)
        rc, out, err = farm(["status", job])
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"\n0 +0-1 +COMPLETED +0:0 +0 +1/2\n1 +2-3 +COMPLETED +0:0 +0 +2/2\n"
                              r"2 +4 +COMPLETED +0:0 +0 +0/1\n")
        self.assertIn("2 chunks failed, of 3", err)
        # Run again with --skip-existing: the frames there are left, and said so.
        rc, out, err = farm(["render"] + args + ["--skip-existing", "--job-dir", self.path("again"), "--wait"])
        self.assertEqual(rc, 0, err + out)
        self.assertIn("all 5 frames there: 1 written, 4 left as they were (--skip-existing)", out)

    def test_what_the_chunks_will_warn_of_is_said_at_submission(self):
        self.plates(range(2), line="F{frame}")
        args = self.render_args("w.%d.png", "0-1")
        args.remove("--tokens")
        rc, out, err = farm(["render"] + args + ["--chunk", "2", "--job-dir", self.path("job")])
        self.assertEqual(rc, 0, err)
        self.assertIn("vellumark: warning: %s: line 1 holds per-frame text ({frame})" % self.label, err)
        rc, out, err = farm(["wait", job_id(out)])
        self.assertEqual(rc, 0, err)

    def test_problems_are_named_before_anything_is_submitted(self):
        self.plates(range(2))
        rc, out, err = farm(["render"] + self.render_args("x.%d.png", "0-4") + ["--chunk", "2",
                            "--job-dir", self.path("job")])
        self.assertEqual(rc, 2, err)
        self.assertIn("plate.0002.png: missing", err)
        self.assertFalse(os.path.exists(self.path("job", "jobs.txt")))
        rc, out, err = farm(["render"] + self.render_args("x.%d.png", "0-1") + ["--job-dir", self.path("a\\b")])
        self.assertEqual(rc, 2, err)
        self.assertIn("the job folder's path may hold no backslash", err)
        rc, out, err = farm(["wait", "123456789"])
        self.assertEqual(rc, 2, err)
        self.assertIn("job 123456789: not a farm job the cluster still knows", err)
        rc, out, err = farm(["status", self.dir])
        self.assertEqual(rc, 2, err)
        self.assertEqual(err, "vellumark: %s: not a farm job's folder (no chunks.txt and outputs.txt)\n" % self.dir)


class FarmFailures(Farm):
    def ids(self):
        """The array job's and the check job's ids, from the job folder."""
        with open(self.path("job", "jobs.txt")) as f:
            return f.read().split()

    def earlier_outputs(self, pattern, frames):
        """An earlier job's outputs where this one writes, as when a shot is rendered again."""
        for n in frames:
            shutil.copy(self.path("plate.%04d.png" % n), self.path(pattern % n))

    def test_a_failed_chunk_is_named_with_its_frames_and_log(self):
        self.plates(range(9))
        self.earlier_outputs("farm.%d.png", range(9))
        with open(self.path("plate.0004.png"), "r+b") as f:
            f.seek(40)
            f.write(b"\0" * 8)  # the image data's CRC no longer holds
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png") +
                            ["--chunk", "3", "--job-dir", self.path("job"), "--wait"])
        self.assertEqual(rc, 1, err + out)
        log = self.path("job", "logs", "chunk-1.log")
        self.assertIn("chunk 1 (frames 3-5): FAILED, 1 of 3 frames not written (4); log: " + log, err)
        self.assertIn("frame 4: " + self.path("plate.0004.png") + ": damaged PNG", err)
        self.assertIn("frame 4: %s: there, but not the file this job wrote" % self.path("farm.4.png"), err)
        self.assertIn("1 of 9 frames were not written, in 1 of 3 chunks", err)
        rc, out, err = farm(["wait", self.path("job")])
        self.assertEqual(rc, 1, err)
        rc, out, err = farm(["status", self.path("job")])
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"\n1 +3-5 +FAILED +1:0 +0 +2/3\n")
        self.assertIn("vellumark: chunk 1 (frames 3-5): FAILED, 1 of 3 frames not written (4)", err)
        self.assertIn("vellumark: job %s: 1 chunk failed, of 3\n" % self.ids()[0], err)

    def test_a_job_cancelled_at_once_claims_no_frame(self):
        self.plates(range(6))
        self.earlier_outputs("farm.%d.png", range(6))
        before = {n: digest(self.path("farm.%d.png" % n)) for n in range(6)}
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png", "0-5") +
                            ["--chunk", "2", "--job-dir", self.path("job"), "--sbatch=--begin=now+600"])
        self.assertEqual(rc, 0, err)
        job = job_id(out)
        rc, out, err = farm(["cancel", job])
        self.assertEqual((rc, out), (0, "cancelled job %s and its check job %s\n" % tuple(self.ids())), err)
        rc, out, err = farm(["wait", job], timeout=60)
        self.assertEqual(rc, 1, out)
        self.assertIn("chunk 0 (frames 0-1): CANCELLED, 2 of 2 frames not written (0-1)", err)
        self.assertIn("6 of 6 frames were not written, in 3 of 3 chunks", err)
        self.assertEqual({n: digest(self.path("farm.%d.png" % n)) for n in range(6)}, before)

    def test_held_chunks_end_wait_naming_them(self):
        self.plates(range(4))
        start = time.monotonic()
        rc, out, err = farm(["render"] + self.render_args("farm.%d.png", "0-3") +
                            ["--chunk", "2", "--job-dir", self.path("job"), "--sbatch=--hold", "--wait"], timeout=75)
        self.addCleanup(farm, ["cancel", self.path("job")])
        self.assertEqual(rc, 1, out)
        self.assertLess(time.monotonic() - start, 60)
        job = job_id(out)
        for k, frames in ((0, "0-1"), (1, "2-3")):
            self.assertIn("vellumark: chunk %d (frames %s): Slurm holds it (PENDING, JobHeldUser): it runs only "
                          "once released (scontrol release %s_%d); log: " % (k, frames, job, k), err)
        self.assertIn("vellumark: job %s cannot end: 2 chunks of 2 cannot run" % job, err)
        rc, out, err = farm(["status", job])
        self.assertEqual(rc, 1, out)
        self.assertIn("job %s: 0 chunks failed, 2 chunks cannot run, of 2" % job, err)

    def test_a_signal_ends_wait_at_once(self):
        """Ctrl-C or SIGTERM ends the wait with status 130; the job goes on."""
        self.plates(range(4))
        render = ["render"] + self.render_args("farm.%d.png", "0-3") + [
            "--chunk", "2", "--job-dir", self.path("job"), "--sbatch=--begin=now+600", "--wait"]
        self.addCleanup(farm, ["cancel", self.path("job")])
        for args, sig in ((render, signal.SIGTERM), (["wait", self.path("job")], signal.SIGINT)):
            with self.subTest(args[0]):
                p = subprocess.Popen([tc.NATIVE, "farm"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=farm_env())
                if args[0] == "render":
                    # Submitted: the wait has begun.
                    ready, _, _ = select.select([p.stdout], [], [], 120)
                    self.assertTrue(ready, "farm render printed nothing")
                    job = job_id(p.stdout.readline().decode())
                else:
                    time.sleep(1.5)  # some polls of the cluster
                sent = time.monotonic()
                p.send_signal(sig)
                try:
                    out, err = p.communicate(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    self.fail("farm %s still waits 20 s after %s" % (args[0], sig.name))
                self.assertLess(time.monotonic() - sent, 5)
                self.assertEqual(p.returncode, 130, err)
                self.assertEqual(err.decode(), "vellumark: interrupted; job %s goes on (farm wait %s waits again, "
                                 "farm cancel %s stops it)\n" % (job, job, job))
        # Pending tasks share one record, here "0-1%1": each is named.
        subprocess.run(["scontrol", "update", "JobId=" + job, "ArrayTaskThrottle=1"], check=True, timeout=30)
        rc, out, err = farm(["status", job])
        self.assertEqual((rc, out.count("PENDING")), (0, 3), out + err)  # the chunks and the check job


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
        # Each attempt kept a record of its own.
        self.assertTrue([n for n in os.listdir(self.path("job", "records")) if ".try-1." in n])
        self.assertSameFrames("farm.%d.png", "one.%d.png", frames)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".tmp")], [])


# The classes that run without the cluster.
WITHOUT_CLUSTER = ("FarmChunkRuns",)

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        tc.list_suites(globals(), lambda name: () if name in WITHOUT_CLUSTER else ("cluster",))
        sys.exit(0)
    if not SLURM_DIR and sys.argv[1:] not in [[name] for name in WITHOUT_CLUSTER]:
        sys.exit("test_farm.py: VM_SLURM_DIR is not set; ctest runs it in the slurm fixture's cluster")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
