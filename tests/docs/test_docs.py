"""What the option table makes besides --help, checked as a user and a maintainer meet it: the
docs' generated tables are the table's (a test fails when they drift), every man page is made and
renders without a warning, and the bash completion offers a command's options and values.

Run by ctest, one class a test (docs.CLASS), with VM_DOCGEN (the generator), VM_SHARE (the build's
share/ folder), VM_BIN and VM_SOURCE (the source tree) in the environment."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DOCGEN = os.environ.get("VM_DOCGEN", "")
SHARE = os.environ.get("VM_SHARE", "")
BIN = os.environ.get("VM_BIN", "")
SOURCE = os.environ.get("VM_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "vellumark")
# The pages a user is promised: the entry script's and one a command.
PAGES = ["vellumark", "vellumark-render", "vellumark-farm", "vellumark-demo", "vellumark-settings",
         "vellumark-setup", "vellumark-about"]


def version():
    with open(os.path.join(SOURCE, "filter", "maker_texts.h")) as f:
        return next(line.split('"')[1] for line in f if line.startswith("#define VM_VERSION "))


class DocsTables(unittest.TestCase):
    """The docs' option, exit status, environment, command and code page tables are generated
    text checked in: the generator, run again, must find each as the table makes it."""

    def check(self, root):
        return subprocess.run([DOCGEN, "docs", root, SCRIPT, "--check"], capture_output=True, text=True,
                              timeout=60)

    def test_the_checked_in_tables_are_the_option_tables(self):
        p = self.check(SOURCE)
        self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_a_table_edited_by_hand_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(os.path.join(SOURCE, "README.md"), root)
            shutil.copytree(os.path.join(SOURCE, "docs"), os.path.join(root, "docs"))
            page = os.path.join(root, "docs", "render.md")
            with open(page) as f:
                text = f.read()
            # A default changed in the docs alone, as a hand edit of the table would.
            edited = text.replace("| `--frame-time-limit SECONDS` | 60 |", "| `--frame-time-limit SECONDS` | 90 |")
            self.assertNotEqual(edited, text, "docs/render.md has no generated row for --frame-time-limit")
            with open(page, "w") as f:
                f.write(edited)
            p = self.check(root)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertEqual(p.stderr.splitlines(),
                             ['vellumark: docs/render.md: the generated text "options render" is not what the '
                              'option table makes (build/bin/vmdocgen docs . vellumark writes it)'])
            with open(page) as f:
                self.assertEqual(f.read(), edited, "--check rewrote the page")

    def test_licence_and_changes_name_the_plugins_own_holder_and_version(self):
        with open(os.path.join(SOURCE, "filter", "maker_texts.h")) as f:
            notice = next(line.split('"')[1] for line in f if line.startswith("#define VM_COPYRIGHT_TEXT "))
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\n" + notice + "\n"), licence[:120])
        with open(os.path.join(SOURCE, "CHANGES.md")) as f:
            releases = re.findall(r"^## (\d+\.\d+(?:\.\d+)?) ", f.read(), re.M)
        self.assertEqual(releases[:1], [version()])


class ManPages(unittest.TestCase):
    """The man pages the build makes into share/man/man1, read as `man -l` reads them."""

    def render(self, page):
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
        return subprocess.run(["man", "--warnings", "-l", os.path.join(SHARE, "man", "man1", page + ".1")],
                              capture_output=True, text=True, env=env, timeout=60)

    def test_every_page_is_made_and_renders_without_a_warning(self):
        made = sorted(os.listdir(os.path.join(SHARE, "man", "man1")))
        self.assertEqual(made, sorted(p + ".1" for p in PAGES))
        for page in PAGES:
            with self.subTest(page):
                p = self.render(page)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertIn("Vellumark " + version(), p.stdout)
                self.assertRegex(p.stdout, r"NAME\n +%s +- +\S" % re.escape(page))
                self.assertIn("EXIT STATUS", p.stdout)

    def test_a_command_page_describes_every_option_its_help_lists(self):
        for command, program, known in (("render", "vmrender", "--plugin"), ("demo", "vmrender", "--jobs"),
                                        ("settings", "vmbatch.exe", "--line"), ("setup", "vmbatch.exe", "--scene"),
                                        ("farm", "vmrender", "--chunk")):
            with self.subTest(command):
                if program == "vmrender":
                    p = subprocess.run([os.path.join(BIN, "vmrender"), command, "--help"], capture_output=True,
                                       text=True, timeout=60)
                else:
                    p = subprocess.run([os.path.join(BIN, "wine-run"), os.path.join(BIN, "vmbatch.exe"), command,
                                        "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       timeout=120)
                self.assertEqual(p.returncode, 0, p.stderr)
                listed = set(re.findall(r"^  (--?[a-z][-a-z]*)", p.stdout, re.M))
                self.assertIn(known, listed)
                page = self.render("vellumark-" + command).stdout
                described = set(re.findall(r"^ {7}(--?[a-z][-a-z]*)", page, re.M))
                self.assertEqual(listed - described, set())


class Completion(unittest.TestCase):
    """The bash completion the build makes, sourced into a bash of its own and asked as bash asks
    it at a Tab."""

    def complete(self, *words):
        script = os.path.join(SHARE, "bash-completion", "completions", "vellumark")
        line = "source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _vellumark; printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
            subprocess.list2cmdline([script]), " ".join("'%s'" % w for w in words), len(words) - 1)
        with tempfile.TemporaryDirectory() as here:
            p = subprocess.run(["bash", "--norc", "--noprofile", "-c", line], cwd=here, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        return sorted(w for w in p.stdout.splitlines() if w)

    def test_commands_options_and_values_are_offered(self):
        cases = [
            (("vellumark", "re"), ["reliability", "render"]),
            (("./vellumark", "settings", ""), ["make", "new", "show"]),
            (("vellumark", "render", "--in", "a.png", "--de"), ["--depth"]),
            (("vellumark", "render", "--depth", ""), ["10", "12", "16", "8", "float", "half"]),
            (("vellumark", "render", "--codepage", "93"), ["932", "936"]),
            (("vellumark", "render", "--progress", ""), ["json"]),
            (("vellumark", "settings", "new", "--co"), ["--codepage", "--color"]),
            (("vellumark", "settings", "show", "--"), ["--codepage", "--help"]),
            (("vellumark", "farm", "render", "--ch"), ["--chunk"]),
            (("vellumark", "farm", "render", "--skip"), ["--skip-existing"]),
            (("vellumark", "demo", "--p"), ["--plugin", "--progress"]),
            (("vellumark", "render", "--frames", ""), []),
        ]
        for words, offered in cases:
            with self.subTest(" ".join(words)):
                self.assertEqual(self.complete(*words), offered)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
