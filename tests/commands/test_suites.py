"""The Python suites as ctest finds them (tests/python_suites.cmake): a class added to
test_commands.py or test_farm.py is a test of its own, and runs; a class that holds no
test is none; a script that cannot list its classes is a failing test, not suites gone
without a word.

Each case runs ctest in a scratch build folder whose CTestTestfile.cmake includes the
build's own python_suites_include.cmake, pointed at copies of the scripts.

Run by ctest: python3 test_suites.py, with VM_PYTHON_SUITES (that include file) and
VM_CTEST in the environment.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUITES = os.environ.get("VM_PYTHON_SUITES", "")
CTEST = os.environ.get("VM_CTEST", "ctest")

ADDED = {
    "test_commands.py": '''
class AddedByTheTest(Workspace):
    def test_runs(self):
        open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ran"), "w").close()

''',
    "test_farm.py": '''
class AddedOnTheCluster(Farm):
    def test_needs_the_cluster(self):
        pass

''',
}


class Suites(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vm-suites-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.scripts = os.path.join(self.dir, "scripts")
        self.build = os.path.join(self.dir, "build")
        os.makedirs(self.build)
        os.makedirs(self.scripts)
        with open(os.path.join(self.build, "CTestTestfile.cmake"), "w") as f:
            f.write('set(VM_SUITES_DIR "%s")\ninclude("%s")\n' % (self.scripts, SUITES))

    def copy_scripts(self, added):
        """Copies of the two scripts, with `added[NAME]` written before the script's main."""
        for name in ("test_commands.py", "test_farm.py"):
            with open(os.path.join(HERE, name)) as f:
                text = f.read()
            main = text.index('\nif __name__ == "__main__":')
            with open(os.path.join(self.scripts, name), "w") as f:
                f.write(text[:main] + added.get(name, "") + text[main:])

    def ctest(self, *args):
        p = subprocess.run([CTEST] + list(args), cwd=self.build, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=100)
        return p.returncode, p.stdout.decode("utf-8", "replace") + p.stderr.decode("utf-8", "replace")

    def listed(self):
        """{test name: (command, {property: value})} as ctest lists them."""
        rc, out = self.ctest("--show-only=json-v1")
        self.assertEqual(rc, 0, out)
        tests = json.loads(out[:out.rindex("}") + 1])["tests"]
        return {t["name"]: (t.get("command", []), {p["name"]: p["value"] for p in t.get("properties", [])})
                for t in tests}

    def test_a_class_added_is_a_test_and_runs(self):
        self.copy_scripts(ADDED)
        tests = self.listed()
        names = sorted(tests)
        self.assertIn("commands.AddedByTheTest", names)
        self.assertIn("commands.RenderPixels", names)
        # Classes that hold no test of their own are no suites.
        self.assertNotIn("commands.Workspace", names)
        self.assertNotIn("farm.Farm", names)
        command, properties = tests["farm.AddedOnTheCluster"]
        self.assertTrue(command[0].endswith("in_cluster.sh"), command)
        self.assertIn("slurm", properties["FIXTURES_REQUIRED"])
        self.assertEqual(properties["RESOURCE_LOCK"], ["slurm_cluster"])
        command, properties = tests["farm.FarmChunkRuns"]
        self.assertFalse(command[0].endswith("in_cluster.sh"), command)
        rc, out = self.ctest("-R", r"^commands\.AddedByTheTest$", "--output-on-failure")
        self.assertEqual(rc, 0, out)
        self.assertTrue(os.path.exists(os.path.join(self.scripts, "ran")), out)

    def test_a_script_that_cannot_list_its_classes_is_a_failing_test(self):
        self.copy_scripts({"test_commands.py": "\nclass Broken(:\n    pass\n"})
        tests = self.listed()
        # test_farm.py imports test_commands.py: both fail to list.
        self.assertEqual(sorted(tests), ["commands.LISTING_FAILED", "farm.LISTING_FAILED"])
        rc, out = self.ctest("-R", r"^commands\.LISTING_FAILED$", "--output-on-failure")
        self.assertNotEqual(rc, 0, out)
        self.assertIn("SyntaxError", out)


if __name__ == "__main__":
    if not SUITES:
        sys.exit("test_suites.py: VM_PYTHON_SUITES is not set; ctest runs it (tests/native_tests.cmake)")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
