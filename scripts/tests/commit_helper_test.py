#!/usr/bin/env python3
"""Fails when product code commits a whole file by hand instead of through winsim::ReplaceFileWhole.

A hand-made commit is a source file that both flushes a file it wrote (the file seam's Sync on a
descriptor, fsync, fdatasync) or copies one (copy_file, CopyFile: a copy renamed without a flush is
such a commit with its flush missing) and renames or moves a file over another: one place, so that
every commit flushes before its rename and removes its temporary after a failure. The helper's own
file and the file seam are the platform; the chunk store (rerid/) has its own file layer; test code,
testbed/ and fuzz/ are passed over. ALLOWED lists the commits that cannot take the helper's form, with why.

Usage: commit_helper_test.py [ROOT]    check the tree at ROOT (default: this script's tree)
       commit_helper_test.py --self-test
"""

import os
import re
import sys
import tempfile

HELPER = "winsim/paths/state_file.cpp"
SEAM = {"winsim/files/file_system.cpp", "winsim/files/faulty_file_system.cpp", "winsim/storage/file_operations.cpp"}
ALLOWED = {
    # The control files' copy is staged and committed in two calls (StageFileCopy, CommitFileCopy) that
    # the transmitter orders around its other files, and streams the source instead of holding it.
    "agent/transfer/control_state/control_file_operations.cpp",
}
SKIPPED_TOP = {"rerid", "rerid-tools", "testbed", "fuzz", "build", ".git"}

FLUSH_OR_COPY = re.compile(r"\bSync\(\s*[\w.>-]+\.get\(\)\s*\)|\bf(?:data)?sync\(|\bcopy_file\(|\bCopyFile(?:Ex)?[AW]?\(")
MOVE = re.compile(r"\.Rename\(|(?:::|\bfs::|std::filesystem::)rename\(|\bMoveFileEx\w*\(")


def HandMadeCommits(root):
    found = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        parts = [] if rel_folder == "." else rel_folder.split(os.sep)
        if parts and parts[0] in SKIPPED_TOP:
            dirs[:] = []
            continue
        if "tests" in parts:
            continue
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            rel = "/".join(parts + [name])
            if rel == HELPER or rel in SEAM or rel in ALLOWED:
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            if FLUSH_OR_COPY.search(text) and MOVE.search(text):
                found.append(rel)
    return sorted(found)


def SelfTest():
    with tempfile.TemporaryDirectory() as root:
        def Write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        Write("agent/x/hand.cpp", "files.Sync(file.get());\nfiles.Rename(temp, path);\n")
        Write("common/y/moved.cpp", "::fsync(fd);\nwinsim::MoveFileExW(a, b, 0);\n")
        Write("protocol/z/copied.cpp", "fs::copy_file(path, fresh, error);\nfs::rename(fresh, path, error);\n")
        Write("agent/x/only_sync.cpp", "files.Sync(file.get());\n")
        Write("agent/x/config_user.cpp", "config.Sync();\nfiles.Rename(a, b);\n")
        Write("agent/x/tests/commit_test.cpp", "files.Sync(file.get());\nfiles.Rename(temp, path);\n")
        Write(HELPER, "files.Sync(file.get());\nfiles.Rename(tmp, path);\n")
        got = HandMadeCommits(root)
        want = ["agent/x/hand.cpp", "common/y/moved.cpp", "protocol/z/copied.cpp"]
        if got != want:
            print("self-test: got %s, want %s" % (got, want))
            return 1
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return SelfTest()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = HandMadeCommits(root)
    for rel in found:
        print("%s: flushes or copies and renames a file itself; commit through winsim::ReplaceFileWhole" % rel)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
