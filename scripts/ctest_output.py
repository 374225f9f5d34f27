"""What scripts/ctest_twice and scripts/flake_hunt read from a ctest run: each
case's result lines, the output --output-on-failure printed after a failed
one, the lines of that output that show why it failed, and the cases' labels
and properties as ctest knows them in a build folder."""
import json
import re
import subprocess

# "  3/12 Test  #45: Suite.Case ......   Passed    0.21 sec" and, for a run
# repeated, the same line without the count.
RESULT = re.compile(r"Test\s+#(\d+): (.*?) \.+\s*(\S.*?)\s+[0-9.]+ sec\s*$")
START = re.compile(r"^\s*Start\s+\d+: ")
# A failure's output is shown from its first failure report on (or its end,
# when there is none), this many lines: GoogleTest's "file:line: Failure",
# unittest's "FAIL: test" or "ERROR: test" block, a traceback.
FAILURE_MARK = re.compile(r": Failure$|^(FAIL|ERROR): |^Traceback ")
OUTPUT_LINES = 40
# Lines a cell's harness and programs print that tell why a cell failed, found
# anywhere in the output (the cell's logs come before the report): the
# longest stall of a watched thread with what the host took meanwhile, a
# framework watchdog's release of an application, and a sanitizer's report
# on a program of the cell.
DIAGNOSIS = re.compile(r"(went \d+ ms without running|has not run for \d+ ms), [0-9.]+ s into the case"
                       r"|'s cycle is not watched|watchdog expired|realtime expired!"
                       r"|^SUMMARY: \w+Sanitizer|: runtime error: ")
DIAGNOSIS_LINES = 6


def passed(status):
    return status.startswith("Passed")


def skipped(status):
    """A case that ended with its SKIP_RETURN_CODE: an inconclusive failure."""
    return status.endswith("Skipped")


class Results:
    """Reads ctest's output line by line: every result line of each case in
    order (by (number, name)), and the output printed after each case's first
    failure, or after every failure with every_failure."""

    def __init__(self, every_failure=False):
        self.results = {}
        self.failures = {}  # (number, name) -> list of outputs, one per failure kept
        self._every_failure = every_failure
        self._collecting = None

    def feed(self, line):
        match = RESULT.search(line)
        if match:
            number, name, status = match.groups()
            key = (int(number), name.strip())
            status = status.strip()
            self.results.setdefault(key, []).append(status)
            self._collecting = None
            if not passed(status) and (self._every_failure or key not in self.failures):
                self._collecting = []
                self.failures.setdefault(key, []).append(self._collecting)
        elif START.match(line):
            self._collecting = None
        elif self._collecting is not None:
            self._collecting.append(line.rstrip("\n"))


def failure_report(output, lines):
    """A failure's output from its first failure report on, this many lines;
    empty when it has none."""
    for at, line in enumerate(output):
        if FAILURE_MARK.search(line):
            return output[at:at + lines]
    return []


def failure_diagnosis(output, shown, lines=DIAGNOSIS_LINES):
    """Up to lines lines of a failure's output that tell why a cell failed
    and are not among the lines already shown."""
    return [line for line in output if DIAGNOSIS.search(line) and line not in shown][:lines]


def failure_excerpt(output, lines=OUTPUT_LINES, tail=True):
    """Up to lines lines of a failure's output that show why it failed (its
    report, or without one the end of the output when tail), then its
    diagnosis lines."""
    shown = failure_report(output, lines) or (output[-lines:] if tail else [])
    return shown + failure_diagnosis(output, shown)


def listed_cases(build=None):
    """Every case ctest knows in the build folder (the current one when None),
    in its order: its number, name, command and properties."""
    listing = subprocess.run(["ctest", "-N", "--show-only=json-v1"], cwd=build, capture_output=True, text=True,
                             check=True)
    cases = []
    for number, test in enumerate(json.loads(listing.stdout).get("tests", []), start=1):
        properties = {prop.get("name"): prop.get("value") for prop in test.get("properties", [])}
        cases.append({"number": number, "name": test["name"], "command": test.get("command", []),
                      "properties": properties})
    return cases


def labels_by_name(build=None):
    """Every case's labels, as ctest knows them in the build folder."""
    return {case["name"]: list(case["properties"].get("LABELS") or []) for case in listed_cases(build)}
