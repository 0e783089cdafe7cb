#!/usr/bin/env python3
"""Checks what disk-upload left on the appliance stand-in.

Usage: check_disk_upload.py EXPECTED DISK VOLUMES JOURNAL

EXPECTED is a JSON file {"disk_size": n, "extents": [{"name", "here_skip", "here_size", "there_skip",
"bytes": hex or null}], "metadata": [printed DiskMetadata, ...]}; DISK the flat image of the disk;
VOLUMES the stand-in's folder of volume files; JOURNAL its call journal (JSON lines).

Over every extent the appliance file named by the extent must hold the extent's carried bytes
followed by zeros, or else the disk's own bytes; every disk image file (not ".orig") must be as long
as the disk, every ".orig" file end with its last extent (it is never truncated); the journal must
hold one sendDiskMetadata call whose descriptions are the expected ones. Exit status 0 when all
holds, 1 with one line per fault otherwise.
"""

import json
import os
import sys


def volume_path(folder, volume_id):
    """The stand-in's file of a volume id: bytes outside [A-Za-z0-9_-] escaped as %XX."""
    name = ""
    for byte in volume_id.encode("utf-8"):
        c = chr(byte)
        name += c if (c.isascii() and c.isalnum()) or c in "_-" else "%%%02X" % byte
    return os.path.join(folder, name)


def read(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    expected_path, disk, volumes, journal = argv[1:]
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    faults = []
    ends = {}
    for n, extent in enumerate(expected["extents"]):
        name, size = extent["name"], extent["here_size"]
        path = volume_path(volumes, name)
        if not os.path.exists(path):
            faults.append("extent %d: no appliance file %s" % (n, name))
            continue
        if extent["bytes"] is not None:
            want = bytes.fromhex(extent["bytes"])[:size].ljust(size, b"\0")
        else:
            want = read(disk, extent["here_skip"], size)
        got = read(path, extent["there_skip"], size)
        if got != want:
            at = first_difference(got, want)
            faults.append("extent %d (%s at %d, %d bytes): differs at byte %d" %
                          (n, name, extent["there_skip"], size, at))
        ends[name] = max(ends.get(name, 0), extent["there_skip"] + size)
    for name, end in sorted(ends.items()):
        length = os.path.getsize(volume_path(volumes, name))
        want = end if name.endswith(".orig") else expected["disk_size"]
        if length != want:
            faults.append("%s is %d bytes long, not %d" % (name, length, want))

    calls = []
    with open(journal, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            if entry.get("method") == "sendDiskMetadata":
                calls.append(entry["args"])
    if len(calls) != 1:
        faults.append("%d sendDiskMetadata calls in the journal, not 1" % len(calls))
    else:
        count = sum(1 for k in calls[0] if k.startswith("meta["))
        sent = [calls[0].get("meta[%d]" % i) for i in range(count)]
        if sent != expected["metadata"]:
            faults.append("the journal's disk descriptions differ: %s" % sent)

    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print("%d extents in %d files and %d disk descriptions as expected" %
          (len(expected["extents"]), len(ends), len(expected["metadata"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
