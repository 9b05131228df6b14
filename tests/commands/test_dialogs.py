"""End-to-end tests of the batch host's dialog commands, with a user's real input.

They run on a display of their own: ctest runs them in the xvfb fixture's session,
which gives them a private Xvfb (DISPLAY), the Xvfb Wine prefix with the X11 driver
(WINEPREFIX) and a Wine server of their own. Keys and clicks go through the X
server with xdotool, as a user's would; window_probe only tells where the
dialog's items are and what they hold, and never sends anything. Every wait has
a timeout; a tool still running at the end of a test is killed.

Run by ctest with VELLUMARK_BUILD, VM_SCRIPT, VM_WINE_RUN, VM_TOOL and VM_PROBE in
the environment. Dialog item ids are read at start from the headers that define
them for the code: the plug-in's, the stand-in host's and the platform's.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The mingw-w64 headers that the Windows tree compiles with (the find root of cmake/mingw-i686.cmake).
PLATFORM_INCLUDE = "/usr/i686-w64-mingw32/include"


def header_numbers(path, *names):
    """The values of the `#define NAME NUMBER` lines for `names` in the header at `path`,
    in the order asked; exits with one line naming the file and what it lacks."""
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError as e:
        sys.exit("test_dialogs.py: cannot read %s: %s" % (path, e.strerror))
    found = dict(re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+(\d+)\b", text, re.MULTILINE))
    missing = [n for n in names if n not in found]
    if missing:
        sys.exit("test_dialogs.py: %s defines no number for %s" % (path, ", ".join(missing)))
    return tuple(int(found[n]) for n in names)


SCRIPT = os.environ.get("VM_SCRIPT", "")
WINE_RUN = os.environ.get("VM_WINE_RUN", "")
TOOL = os.environ.get("VM_TOOL", "")
PROBE = os.environ.get("VM_PROBE", "")

CONTROL_TITLE = "Vellumark Control"
ABOUT_TITLE = "About Vellumark"
PICKER_TITLE = "Select Object"  # the filter's picker callback names the host's dialog so
FIRST_LINE, OBJECT_NAME, BROWSE = header_numbers(os.path.join(SOURCE, "ui", "resource_ids.h"),
                                                  "IDC_VM_LINE_FIRST", "IDC_VM_OBJECT_NAME", "IDC_VM_BROWSE")
(PICKER_LIST,) = header_numbers(os.path.join(SOURCE, "hostlib", "select_by_name_ids.h"), "VM_SELECT_BY_NAME_LIST")
OK, CANCEL = header_numbers(os.path.join(PLATFORM_INCLUDE, "winuser.h"), "IDOK", "IDCANCEL")
WAIT = 60  # seconds for any one thing to happen


def tool(args, env=None):
    """Runs the tool to its end; (exit status, stdout, stderr)."""
    p = subprocess.run([WINE_RUN, TOOL] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=WAIT * 2, env=env)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=WAIT,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def probe(title, *item):
    """(left, top, right, bottom) and text of a window, of its dialog item, or of an entry of
    that item (a list box); None when absent."""
    args = [WINE_RUN, PROBE, title] + [str(v) for v in item]
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    if p.returncode != 0:
        return None
    lines = p.stdout.decode("utf-8", "replace").splitlines() + [""]
    return tuple(int(v) for v in lines[0].split()), lines[1]


def viewable(title):
    """True once the X server shows the top-level window titled `title` (Wine names its X
    windows after theirs): a click sent earlier could land on what was there before."""
    p = subprocess.run(["xwininfo", "-name", title], stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    return p.returncode == 0 and b"Map State: IsViewable" in p.stdout


def wait_for(what, check):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("gave up after %d s waiting for %s" % (WAIT, what))


class Session(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmdialogs-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, *args, through=None):
        """The tool running `args`, its output into files (never a pipe: Wine's services keep one open);
        `through` starts it with another command than the tool's own under wine-run (the entry script)."""
        out, err = open(self.path("out.txt"), "wb"), open(self.path("err.txt"), "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        env = None
        if through:
            # The entry script runs the dialog commands in this session's prefix.
            env = dict(os.environ, VELLUMARK_WINEPREFIX_X11=os.environ["WINEPREFIX"])
        proc = subprocess.Popen((through or [WINE_RUN, TOOL]) + [str(a) for a in args], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=env)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait(WAIT)
        self.addCleanup(stop)
        return proc

    def finish(self, proc):
        """(exit status, stdout, stderr) once the tool has ended by itself."""
        try:
            rc = proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the tool did not end within %d s of the dialog's closing" % WAIT)
        with open(self.path("out.txt"), "rb") as o, open(self.path("err.txt"), "rb") as e:
            return rc, o.read().decode("utf-8", "replace"), e.read().decode("utf-8", "replace")

    def click(self, title, *item):
        """A left click in the middle of a dialog item (or of a list box's entry), the pointer
        left there (the keyboard follows the pointer on a display without a window manager)."""
        (left, top, right, bottom), _ = wait_for("%r %s" % (title, item), lambda: probe(title, *item))
        wait_for("%r on the display" % title, lambda: viewable(title))
        xdotool("mousemove", "--sync", (left + right) // 2, (top + bottom) // 2, "click", 1)

    def replace_text(self, title, item, text):
        """Clicks into an edit box, types `text` over all that it holds, and waits until it shows it."""
        self.click(title, item)
        xdotool("key", "--delay", 30, "End", "shift+Home")
        xdotool("type", "--delay", 30, text)
        wait_for("the box to show %r" % text, lambda: (probe(title, item) or (None, None))[1] == text)

    def settings(self, name, *args):
        rc, out, err = tool(["settings", "new", "-o", self.path(name)] + list(args))
        self.assertEqual(rc, 0, err)
        return self.path(name)

    def show(self, path):
        rc, out, err = tool(["settings", "show", path])
        self.assertEqual(rc, 0, err)
        return json.loads(out)


class Setup(Session):
    def test_enter_saves_the_typed_line_into_a_new_file(self):
        defaults = self.show(self.settings("defaults.vmset"))
        target = self.path("new.vmset")
        proc = self.start("setup", target)
        self.replace_text(CONTROL_TITLE, FIRST_LINE, "Typed at the keyboard 42")
        xdotool("key", "Return")
        rc, out, err = self.finish(proc)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("saved the settings to " + target, out)
        expected = dict(defaults, lines=["Typed at the keyboard 42"] + defaults["lines"][1:])
        self.assertEqual(self.show(target), expected)
        self.assertEqual(sorted(os.listdir(self.dir)), ["defaults.vmset", "err.txt", "new.vmset", "out.txt"])

    def test_cancel_leaves_the_file_untouched(self):
        for way in ("Escape", "Cancel button"):
            with self.subTest(way):
                target = self.settings("kept.vmset", "--line", "Kept as it was", "--size", "14")
                with open(target, "rb") as f:
                    before = f.read()
                stamp = os.stat(target)
                proc = self.start("setup", target)
                self.replace_text(CONTROL_TITLE, FIRST_LINE, "Never saved")
                if way == "Escape":
                    xdotool("key", "Escape")
                else:
                    self.click(CONTROL_TITLE, CANCEL)
                rc, out, err = self.finish(proc)
                self.assertEqual((rc, out), (1, ""), err)
                self.assertIn("cancelled", err)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), before)
                after = os.stat(target)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (stamp.st_ino, stamp.st_mtime_ns))

    def test_browse_lists_the_scene_nodes(self):
        scene = self.path("scene.json")
        with open(scene, "w") as f:
            json.dump({"camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 60},
                       "nodes": [{"name": "Ball 01", "position": [0, 0, 0]},
                                 {"name": "Ball 02", "position": [1, 0, 0]}]}, f)
        target = self.settings("picked.vmset")
        proc = self.start("setup", target, "--scene", scene)
        self.click(CONTROL_TITLE, BROWSE)
        _, second = wait_for("the picker's list", lambda: probe(PICKER_TITLE, PICKER_LIST, 1))
        self.assertEqual((second, probe(PICKER_TITLE, PICKER_LIST, 2)), ("Ball 02", None))
        self.click(PICKER_TITLE, PICKER_LIST, 1)
        self.click(PICKER_TITLE, OK)
        wait_for("the picked name in the dialog",
                 lambda: not probe(PICKER_TITLE) and (probe(CONTROL_TITLE, OBJECT_NAME) or (0, ""))[1] == "Ball 02")
        self.click(CONTROL_TITLE, OK)
        rc, out, err = self.finish(proc)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.show(target)["nodeName"], "Ball 02")


    def test_a_block_of_code_page_932_shows_its_text_and_takes_a_picked_node_in_it(self):
        # The entry script starts the dialog in the code page that --codepage names.
        line, node = "ソ表ア本", "ボール"
        scene = self.path("scene.json")
        with open(scene, "w", encoding="utf-8") as f:
            json.dump({"camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 60},
                       "nodes": [{"name": "Ball 01", "position": [0, 0, 0]}, {"name": node, "position": [1, 0, 0]}]},
                      f, ensure_ascii=False)
        target = self.settings("japanese.vmset", "--codepage", "932", "--line", line)
        proc = self.start("setup", target, "--scene", scene, "--codepage", "932", through=[SCRIPT])
        wait_for("the line in the dialog", lambda: (probe(CONTROL_TITLE, FIRST_LINE) or (0, ""))[1] == line)
        self.click(CONTROL_TITLE, BROWSE)
        _, second = wait_for("the picker's list", lambda: probe(PICKER_TITLE, PICKER_LIST, 1))
        self.assertEqual(second, node)
        self.click(PICKER_TITLE, PICKER_LIST, 1)
        self.click(PICKER_TITLE, 1)
        wait_for("the picked name in the dialog",
                 lambda: not probe(PICKER_TITLE) and (probe(CONTROL_TITLE, OBJECT_NAME) or (0, ""))[1] == node)
        self.click(CONTROL_TITLE, 1)
        rc, out, err = self.finish(proc)
        self.assertEqual(rc, 0, err)
        rc, out, err = tool(["settings", "show", target, "--codepage", "932"])
        self.assertEqual((rc, err), (0, ""))
        shown = json.loads(out)
        self.assertEqual((shown["nodeName"], shown["lines"][0]), (node, line))
        with open(target, "rb") as f:
            self.assertEqual(f.read()[4:4 + 7], node.encode("cp932") + b"\0")


class About(Session):
    def test_about_box_opens_and_closes(self):
        proc = self.start("about")
        self.click(ABOUT_TITLE, OK)
        rc, out, err = self.finish(proc)
        self.assertEqual((rc, out, err), (0, "", ""))


class NoDisplay(Session):
    """Without a display the dialog commands say so in one line and exit 2, writing nothing."""

    def test_one_line_and_status_2(self):
        target = self.path("never.vmset")
        env = dict(os.environ)
        env.pop("DISPLAY")
        unused = dict(os.environ, DISPLAY=":%d" % next(n for n in range(4000, 5000)
                                                      if not os.path.exists("/tmp/.X11-unix/X%d" % n)))
        cases = [
            ("script, DISPLAY not set", [SCRIPT, "setup", target], env, "DISPLAY is not set"),
            ("script, no X server there", [SCRIPT, "setup", target], unused, "cannot open the X display"),
            ("script, about", [SCRIPT, "about"], env, "DISPLAY is not set"),
            ("tool, DISPLAY not set", [WINE_RUN, TOOL, "setup", target], env, "no display"),
        ]
        for name, args, environment, message in cases:
            with self.subTest(name):
                p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT * 2,
                                   env=environment)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual((p.returncode, p.stdout), (2, b""), err)
                self.assertIn(message, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    missing = [n for n in ("DISPLAY", "WINEPREFIX", "VM_SCRIPT", "VM_WINE_RUN", "VM_TOOL", "VM_PROBE")
               if not os.environ.get(n)]
    if missing:
        sys.exit("test_dialogs.py: %s not set; ctest runs it in the xvfb fixture's display session (tests/native_tests.cmake)"
                 % ", ".join(missing))
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
