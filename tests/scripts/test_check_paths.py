"""doc/check_paths.py: the anchors it finds in a page (GitHub's rules), the
section links it refuses, and the tree's pages passing it."""
import importlib.util
import os
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "doc", "check_paths.py")
LOADER = importlib.util.spec_from_file_location("check_paths", SCRIPT)
check_paths = importlib.util.module_from_spec(LOADER)
LOADER.loader.exec_module(check_paths)

# (page text, anchors it must have, anchors it must not have)
TABLE = [
    ("# Two commands\n", {"two-commands"}, set()),
    ("## The whole cell: `scripts/demo`\n", {"the-whole-cell-scriptsdemo"}, set()),
    ("### The ticks and the cycle's figures\n", {"the-ticks-and-the-cycles-figures"}, set()),
    ("## A group, and a command\n", {"a-group-and-a-command"}, set()),
    ("## See [the README](../README.md) first\n", {"see-the-readme-first"}, set()),
    ("## Closed ##\n", {"closed"}, {"closed-"}),
    ("## Tests\ntext\n## Tests\n", {"tests", "tests-1"}, set()),
    ("```sh\n# a comment, no heading\n```\n## After\n", {"after"}, {"a-comment-no-heading"}),
    ("#hashtag\n####### seven\n", set(), {"hashtag", "seven"}),
]


class Anchors(unittest.TestCase):
    def test_table(self):
        for text, present, absent in TABLE:
            with self.subTest(text=text):
                found = check_paths.anchors_of(text)
                self.assertLessEqual(present, found)
                self.assertFalse(absent & found)

    def test_a_link_to_a_missing_heading_is_a_fault(self):
        checker = check_paths.Checker()
        cases = [
            ("README.md", "doc/tests.md#the-flake-hunt", False),
            ("README.md", "doc/tests.md#no-such-section", True),
            ("doc/tests.md", "#how-the-cases-run", False),
            ("doc/tests.md", "#how-the-tests-run", True),
            ("doc/tests.md", "../README.md#two-commands", False),
        ]
        for page, target, fault in cases:
            with self.subTest(page=page, target=target):
                checker.faults = []
                checker.check_link(page, target)
                self.assertEqual(bool(checker.faults), fault, checker.faults)
                if fault:
                    self.assertIn("no such heading", checker.faults[0])


class Tree(unittest.TestCase):
    def test_every_page_passes(self):
        run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(", 0 faults", run.stdout)


if __name__ == "__main__":
    unittest.main()
