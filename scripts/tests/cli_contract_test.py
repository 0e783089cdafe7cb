#!/usr/bin/python3
"""The command-line contract of every program the build puts into bin/: "-h"/"--help" prints the
usage on standard output and exits 0; an unknown option gives one line on standard error and exit 2;
a missing path, a folder where a file is wanted, a file where a folder is wanted, -1 or a number too
big for 64 bits gives one line on standard error and exit 1 or 2; none of these creates or removes a
file, also not beside the program. Each case runs in a scratch folder of its own with a scratch
machine root, the program linked into a scratch copy of its folder.

Usage: cli_contract_test.py <program list>   (lines "<name> <path>", written by the build)
       cli_contract_test.py --self-test      (the check against scratch programs that break it)"""
import concurrent.futures
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# Programs (by their file name in bin/) whose command line is their own by their design, or test
# peers that answer as the platform program they stand in for. Each is left out of the check, with
# its reason.
EXCEPTIONS = {
    "Vuvovo": "a service: its first argument is -install, -remove or -interactive, anything else "
              "prints its own three usage lines",
    "Wexmoor": "a service: -install, -remove or -interactive, with its own usage lines",
    "Pridd": "a service: -install, -remove, -interactive or -debug, with its own usage lines",
    "Ebbrig": "Ebbrig's options and exit codes are its own (a command-line error exits 1 with the "
              "usage on standard error)",
    "Quabbin.exe": "Quabbin's options are its own (-d/--debug, -h/--help; anything else is ignored)",
    "Zirovad.exe": "Zirovad's arguments (volume, two snapshot ids, -of, -lf, -ll) and codes are its own",
    "Dezudov": "the tray application: a GUI program that takes no command line",
    "drevik-standin": "answers as the snapshot tool it stands in for",
    "quabbin-double": "answers as Quabbin, which it stands in for",
    "msiexec.exe": "answers as Windows Installer, which it stands in for",
    "fake-uninstaller": "answers as the agent's uninstaller, which it stands in for",
    "vuva-standin": "answers as Vuva.dir, the export program of Korr mode, which it stands in for",
    "scm_test_service": "a service under the stand-in service manager, as the services answer",
}

TOO_BIG = "18446744073709551616"  # 2^64
UNKNOWN_OPTION = "--no-such-option"

# The arguments of the programs that take a path or a number: each form is a list of arguments in
# which the slots below stand; each slot in turn gets each of its bad values while the others get a
# value that passes their own check.
#   FILE      a file the program reads
#   FOLDER    a folder that must exist
#   NEWFOLDER a folder the program makes when it is missing
#   OUTPUT    a file the program writes
#   NUMBER    a whole number
GUID = "{7d4a1a8e-3f5b-4e2c-9a61-0b4d2f7a8c30}"
VOLUME = "\\\\?\\Volume" + GUID + "\\"
BENCH = [["FOLDER"], ["FOLDER", "NUMBER"]]
ARGUMENT_FORMS = {
    "agent-machine-setup": [["FOLDER"], ["FOLDER", "--time-scale", "NUMBER"],
                            ["FOLDER", "--server", "127.0.0.1", "--port", "NUMBER", "--ca", "FILE"]],
    "agent_file_rules_bench": [["NUMBER"], ["NUMBER", "NUMBER"]],
    "appliance-standin": [["--state-dir", "NEWFOLDER"], ["--state-dir", "NEWFOLDER", "--script", "FILE"],
                          ["--state-dir", "NEWFOLDER", "--ports-file", "OUTPUT"]],
    "change-detect": [["FILE", "FILE"]],
    "chunkbitmap": [["save", "OUTPUT", "NUMBER"], ["save", "OUTPUT", "NUMBER", "NUMBER", "NUMBER"], ["show", "FILE"]],
    "data_channel_bench": BENCH,
    "etw_manifest_gen": [["OUTPUT"]],
    "etwctl": [["enable", GUID, "NUMBER"], ["enable", GUID, "0", "NUMBER", "NUMBER"]],
    "local-cache-writer": [["--blocks", "NUMBER"]],
    "localcache-verify": [["--volume", VOLUME, "--hash", "FILE", "--system", GUID[1:-1], "--passphrase-file", "FILE"]],
    "make-test-pki": [["NEWFOLDER"]],
    "ntfs-edit": [["FILE", "FILE"]],
    "read_path_bench": BENCH,
    "regtool": [["set", "SOFTWARE\\Contract", "v", "REG_DWORD", "NUMBER"],
                ["set", "SOFTWARE\\Contract", "v", "REG_QWORD", "NUMBER"]],
    "rerid_capi_bench": BENCH,
    "rerid_store_bench": BENCH,
    "scmctl": [["stop", "VoduzoContract", "--wait", "NUMBER"], ["control", "VoduzoContract", "NUMBER"]],
    "send-image": [["--device", "\\\\.\\C:", "--volume-id", "v", "--port", "NUMBER", "--agent-folder", "FOLDER"]],
    "sysinfo": [["--old", "FILE"], ["--save", "OUTPUT"]],
    "vss-image-builder": [["sample", "NEWFOLDER"]],
    "vss-read": [[VOLUME, GUID, GUID, "NUMBER"]],
    "voduzo-register": [["--port", "NUMBER"]],
    "winsim-dump": [["--root", "FOLDER"]],
}

SLOT_VALUES = {
    "FILE": ["missing", "folder"],
    "FOLDER": ["missing", "file"],
    "NEWFOLDER": ["file", "under-file"],
    "OUTPUT": ["folder", "under-missing"],
    "NUMBER": ["-1", TOO_BIG],
}
# What a slot gets while another slot is tried.
GOOD_VALUES = {"FILE": "file", "FOLDER": "folder", "NEWFOLDER": "new-folder", "OUTPUT": "new-file", "NUMBER": "1"}


def read_program_list(path):
    programs = []
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            if line.strip():
                name, program = line.rstrip("\n").split(" ", 1)
                programs.append((name, program))
    return sorted(programs)


def tree(root):
    """Every path under root, so a run that creates or removes something shows."""
    found = set()
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def link_program(program, folder):
    """A copy of the program's folder: the program itself hard-linked (the folder it finds for itself
    is then this one), the other programs and libraries beside it as links (no data file, which a
    write through a link would change in the real folder). Gives the program's path there."""
    os.makedirs(folder)
    real = os.path.dirname(os.path.abspath(program))
    for name in os.listdir(real):
        path = os.path.join(real, name)
        if name != os.path.basename(program) and os.path.isfile(path) and (".so" in name or os.access(path, os.X_OK)):
            os.symlink(path, os.path.join(folder, name))
    linked = os.path.join(folder, os.path.basename(program))
    try:
        os.link(program, linked)
    except OSError:
        shutil.copy2(program, linked)
    return linked


def run_case(program, arguments, scratch_base):
    """Runs one case in a fresh scratch folder; gives (exit code, stdout, stderr, created, removed)."""
    with tempfile.TemporaryDirectory(prefix="cli-contract-", dir=scratch_base) as scratch:
        work = os.path.join(scratch, "work")
        machine = os.path.join(scratch, "machine")
        temp = os.path.join(scratch, "tmp")
        for folder in (work, machine, temp, os.path.join(work, "a-folder")):
            os.makedirs(folder)
        program = link_program(program, os.path.join(scratch, "bin"))
        with open(os.path.join(work, "a-file"), "w", encoding="utf-8") as f:
            f.write("not what any program wants\n")
        values = {"missing": os.path.join(work, "no-such-path"), "folder": os.path.join(work, "a-folder"),
                  "file": os.path.join(work, "a-file"), "under-file": os.path.join(work, "a-file", "below"),
                  "under-missing": os.path.join(work, "no-such-folder", "out"),
                  "new-folder": os.path.join(work, "new-folder"), "new-file": os.path.join(work, "new-file")}
        arguments = [values.get(a, a) for a in arguments]
        env = dict(os.environ, WINSIM_ROOT=machine, TMPDIR=temp, HOME=scratch)
        before = tree(scratch)
        try:
            done = subprocess.run([program] + arguments, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120)
            code, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            code, out, err = "no exit within 120 s", e.stdout or b"", e.stderr or b""
        after = tree(scratch)
        return code, out.decode(errors="replace"), err.decode(errors="replace"), after - before, before - after


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


def check_case(name, program, arguments, kind, scratch_base):
    """The faults of one case, each naming the program, the case and what was seen."""
    code, out, err, created, removed = run_case(program, arguments, scratch_base)
    case = f"{name} {' '.join(arguments)}"
    faults = []
    if kind == "help":
        if code != 0:
            faults.append(f"exit {code}, wanted 0")
        if not out.strip():
            faults.append("no usage on standard output")
    else:
        wanted = (2,) if kind == "unknown" else (1, 2)
        if code not in wanted:
            faults.append(f"exit {code}, wanted {' or '.join(map(str, wanted))}")
        if len(lines(err)) != 1:
            faults.append(f"{len(lines(err))} lines on standard error, wanted one")
    if created:
        faults.append("created " + ", ".join(sorted(created)))
    if removed:
        faults.append("removed " + ", ".join(sorted(removed)))
    if faults:
        seen = (err.strip() or out.strip())[:600]
        return [f"{case}: {'; '.join(faults)}; it printed: {seen!r}"]
    return []


def cases_of(name):
    yield ["--help"], "help"
    yield ["-h"], "help"
    yield [UNKNOWN_OPTION], "unknown"
    for form in ARGUMENT_FORMS.get(name, []):
        for i, argument in enumerate(form):
            for value in SLOT_VALUES.get(argument, []):
                arguments = [GOOD_VALUES.get(a, a) for a in form]
                arguments[i] = value
                yield arguments, "bad"


def check(programs, scratch_base=None):
    """Faults of every program not excepted; an empty list when all keep the contract. The scratch
    folders lie in scratch_base (on the programs' file system, so that they can be hard-linked)."""
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for name, program in programs:
            if name in EXCEPTIONS:
                continue
            for arguments, kind in cases_of(name):
                jobs.append(pool.submit(check_case, name, program, arguments, kind, scratch_base))
        return [fault for job in jobs for fault in job.result()]


def scratch_program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return name, path


def self_test():
    """A program that keeps the contract passes; each way of breaking it is named."""
    keeps = ('case "$1" in -h|--help) echo "usage: good [N]"; exit 0;; -*) echo "good: unknown option $1" >&2; '
             'exit 2;; "") exit 0;; *[!0-9]*) echo "good: not a number: $1" >&2; exit 2;; esac\n'
             '[ ${#1} -gt 19 ] && { echo "good: too big: $1" >&2; exit 2; }\nexit 0\n')
    breaks = {
        "help-exits-2": ('case "$1" in -h|--help) echo usage >&2; exit 2;; esac\necho "bad option" >&2; exit 2\n',
                         "--help: exit 2, wanted 0"),
        "takes-help-for-a-folder": ('mkdir -p "./$1"; exit 0\n', "created work/--help"),
        "silent-on-unknown": ('case "$1" in -h|--help) echo usage; exit 0;; esac\nexit 0\n',
                              f"{UNKNOWN_OPTION}: exit 0, wanted 2"),
        "writes-beside-itself": ('case "$1" in -h|--help) : > "$(dirname "$0")/rezeze.cfg"; echo usage; exit 0;; esac\n'
                                 'echo bad >&2; exit 2\n', "created bin/rezeze.cfg"),
        "two-lines": ('case "$1" in -h|--help) echo usage; exit 0;; esac\necho one >&2; echo two >&2; exit 2\n',
                      "2 lines on standard error"),
        "wraps-numbers": ('case "$1" in -h|--help) echo usage; exit 0;; -1) exit 0;; -*) echo bad >&2; exit 2;; '
                          'esac\nexit 0\n', f"wraps-numbers {TOO_BIG}: exit 0"),
    }
    with tempfile.TemporaryDirectory(prefix="cli-contract-self-") as folder:
        good = scratch_program(folder, "good", keeps)
        ARGUMENT_FORMS.update({"good": [["NUMBER"]], "wraps-numbers": [["NUMBER"]]})
        failures = []
        faults = check([good])
        if faults:
            failures.append(f"a program that keeps the contract was refused: {faults}")
        for name, (body, wanted) in breaks.items():
            faults = check([scratch_program(folder, name, body)])
            if not any(wanted in fault and fault.startswith(name) for fault in faults):
                failures.append(f"{name}: wanted a fault naming {wanted!r}, got {faults}")
        for failure in failures:
            print(failure)
        return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    programs = read_program_list(sys.argv[1])
    for name, reason in sorted(EXCEPTIONS.items()):
        if any(name == n for n, _ in programs):
            print(f"left out: {name}: {reason}")
    faults = check(programs, os.path.dirname(os.path.abspath(sys.argv[1])))
    for fault in faults:
        print(fault)
    print(f"{len(programs)} programs, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
