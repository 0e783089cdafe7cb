#!/usr/bin/python3
"""The README demonstration's cases, run on a built tree's programs in a scratch work folder:
  quick    - the quick mode passes: exit 0, "Demo result: PASS", the progress line of both backups
             and a VERIFIED line per volume after each backup;
  flipped  - with one byte of the appliance's copy of C: flipped in an allocated cluster before the
             check, the demo prints FAIL naming that cluster and exits non-zero;
  foreign  - a machine root the demo did not make (a folder holding one file, or a symbolic link to
             one) is refused: exit 1, a line naming it, the folder and its file as they were.
Usage: demo_test.py <case> <bin folder>"""
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VOLUMES = ("C:", "D:")


def run_demo(bin_folder, work, *options):
    """The demo's exit code and output. Past the wait (inside ctest's limit) it gets SIGTERM, on which
    it stops what it started itself."""
    child = subprocess.Popen(["bash", os.path.join(REPO, "scripts", "demo"), "--bin", bin_folder, "--work", work,
                              "--quick", *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = child.communicate(timeout=800)
    except subprocess.TimeoutExpired:
        child.terminate()
        out, _ = child.communicate()
        out += "\ndemo_test: the demo did not end within 800 s"
    print(out)
    return child.returncode, out


def check(condition, text):
    if not condition:
        print(f"demo_test: {text}")
        sys.exit(1)


def quick(bin_folder, work):
    code, out = run_demo(bin_folder, work)
    check(code == 0, f"exit code {code}, expected 0")
    check(out.rstrip().endswith("Demo result: PASS"), "no closing PASS line")
    for label in ("full backup", "incremental backup"):
        line = re.search(rf"^{label}:(.*)$", out, re.M)
        check(line and "Running" in line.group(1) and "Idle" in line.group(1), f"no progress line of the {label}")
    for number in (1, 2):
        for volume in VOLUMES:
            check(re.search(rf"^VERIFIED backup {number} {volume} \d+ of \d+ allocated clusters identical", out, re.M),
                  f"no VERIFIED line of backup {number} {volume}")


def flipped(bin_folder, work):
    code, out = run_demo(bin_folder, work, "--flip-byte")
    flip = re.search(r"flipped one byte of C: cluster (\d+)", out)
    check(flip, "the byte was not flipped")
    check(code != 0, "the demo passed a changed copy")
    check(re.search(rf"^FAIL backup 1 C: cluster {flip.group(1)} differs$", out, re.M),
          f"no FAIL line naming cluster {flip.group(1)}")
    check(out.rstrip().endswith("Demo result: FAIL"), "no closing FAIL line")
    check("VERIFIED backup 1 C:" not in out, "C: verified although its copy changed")


def foreign(bin_folder, work):
    """A folder holding one file, then a symbolic link to such a folder, as the machine root."""
    theirs = os.path.join(work, "theirs")
    os.makedirs(theirs)
    kept = os.path.join(theirs, "notes.txt")
    with open(kept, "w") as f:
        f.write("not the demo's\n")
    before = os.stat(kept)
    machine = os.path.join(work, "machine")
    for make, what in ((lambda: os.rename(theirs, machine), "was not made by this demo"),
                       (lambda: (os.rename(machine, theirs), os.symlink(theirs, machine)), "is a symbolic link")):
        make()
        code, out = run_demo(bin_folder, work)
        check(code == 1, f"exit code {code}, expected 1")
        check(re.search(rf"^demo: {re.escape(machine)} {what}", out, re.M), f"no line saying {machine} {what}")
        folder = os.path.realpath(machine)
        check(os.listdir(folder) == ["notes.txt"], f"the folder changed: {os.listdir(folder)}")
        after = os.stat(os.path.join(folder, "notes.txt"))
        check(open(os.path.join(folder, "notes.txt")).read() == "not the demo's\n" and
              after.st_mtime_ns == before.st_mtime_ns, "its file changed")
        check(not os.path.exists(os.path.join(work, "appliance")), "the stand-in's folder was made all the same")


def main():
    case, bin_folder = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="demo_test.") as work:
        {"quick": quick, "flipped": flipped, "foreign": foreign}[case](bin_folder, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
