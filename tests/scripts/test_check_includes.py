"""scripts/check-includes on small trees of its own: the include order, a
file that includes itself back, and a loop where a file and its header
count as one node."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.environ.get("KESTROVE_SOURCE", "../.."), "scripts", "check-includes")


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-includes.")
        self.addCleanup(shutil.rmtree, self.root)
        os.mkdir(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "check-includes"))

    def write(self, path, *includes):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as source:
            source.writelines(f'#include "{name}"\n' for name in includes)

    def check(self):
        run = subprocess.run([os.path.join(self.root, "scripts", "check-includes")], capture_output=True,
                             text=True, check=False)
        return run.returncode, run.stdout.splitlines()

    def test_a_sound_graph_passes_silently(self):
        self.write("src/settings/a.h")
        self.write("src/settings/a.cpp", "settings/a.h", "settings/b.h", "common/c.h")
        self.write("src/settings/b.h")
        self.write("src/settings/b.cpp", "settings/b.h")
        self.write("src/common/c.h")
        self.assertEqual(self.check(), (0, []))

    def test_files_and_headers_that_include_each_other_are_a_loop(self):
        self.write("src/settings/a.h")
        self.write("src/settings/a.cpp", "settings/a.h", "settings/b.h")
        self.write("src/settings/b.h")
        self.write("src/settings/b.cpp", "settings/b.h", "settings/a.h")
        self.assertEqual(self.check(), (1, [
            "include loop with a file and its header as one: src/settings/a.cpp includes src/settings/b.h; "
            "src/settings/b.cpp includes src/settings/a.h"]))

    def test_a_loop_through_three_modules_is_named_once(self):
        self.write("src/settings/a.h", "settings/b.h")
        self.write("src/settings/b.h")
        self.write("src/settings/b.cpp", "settings/c.h")
        self.write("src/settings/c.h")
        self.write("src/settings/c.cpp", "settings/a.h")
        self.assertEqual(self.check(), (1, [
            "include loop with a file and its header as one: src/settings/a.h includes src/settings/b.h; "
            "src/settings/b.cpp includes src/settings/c.h; src/settings/c.cpp includes src/settings/a.h"]))

    def test_the_earlier_checks_still_hold(self):
        self.write("src/common/low.h", "settings/high.h")
        self.write("src/settings/high.h")
        self.write("tools/kestrovectl/tool.cpp", "daemon/d.h")
        self.write("src/daemon/d.h")
        self.write("src/usagelog/x.h", "usagelog/y.h")
        self.write("src/usagelog/y.h", "usagelog/x.h")
        code, lines = self.check()
        self.assertEqual(code, 1)
        self.assertIn("src/common/low.h: includes src/settings/high.h, a folder above common/", lines)
        self.assertIn("tools/kestrovectl/tool.cpp: includes src/daemon/d.h, which tools/kestrovectl/ must not reach",
                      lines)
        self.assertIn("include loop: src/usagelog/x.h -> src/usagelog/y.h -> src/usagelog/x.h", lines)


if __name__ == "__main__":
    unittest.main()
