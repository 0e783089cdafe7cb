#!/usr/bin/env python3
"""Checks the appliance's copy of one backed-up NTFS volume against the snapshot it was read from,
with tools that share no code with the agent: the ntfs-3g tools and b3sum.

Usage:
  verify_volume.py --snapshot S --backup A [--offset BYTES] [--ignore NTFS_PATH]...
                   [--manifest DESCRIPTION.json [--volume LETTER] [--changes CHANGES.json]...]
                   [--hash-file F] [--last-put-length N]

S is the snapshot image; A the appliance's copy, the volume starting BYTES into it (default 0; it is
cut out into a sparse scratch file, since the ntfs-3g tools take no offset). The ignored files are
named by their paths on the volume. Checked:
  - every allocated cluster of S ($Bitmap) outside the ignored files' clusters is equal in A, and
    every 64 KiB block lying wholly inside ignored files' clusters is zeros in A;
  - `ntfscmp S A` tells no difference but in the ignored files' inodes;
  - with --manifest (an mkmachine description, with `mkmachine.py edit` change lists applied in
    order), `ntfscat A <file>` gives the manifest's bytes for every file not ignored;
  - with --hash-file (the agent's <GUID>_<volume key>_hash.bin, 32 bytes a 64 KiB block), each
    record is 32 zero bytes or the BLAKE3 digest of its block of S, and is the digest for every block
    holding an allocated cluster outside the ignored files; with --last-put-length N, the volume's
    last block's record is the digest of its first N bytes.
Prints the counts, then "identical", or the first difference of each check ("cluster N differs"
for the clusters). Exit status: 0 identical, 1 a difference, 2 a bad command line or a tool or file
that failed.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ntfs_tools  # noqa: E402
import volume_manifest  # noqa: E402
from ntfs_tools import BLOCK, ToolFailure  # noqa: E402

CHUNK = 1 << 20
DIGEST = 32


class Findings:
    """Per check: how many differences, and the first one's text."""

    def __init__(self):
        self.checks = {}

    def add(self, check, text):
        entry = self.checks.setdefault(check, [0, text])
        entry[0] += 1

    def count(self, check):
        return self.checks.get(check, [0])[0]

    def __bool__(self):
        return bool(self.checks)


def ntfs_path(text):
    components = [c for c in text.replace("\\", "/").split("/") if c]
    if components and len(components[0]) == 2 and components[0][1] == ":":
        components = components[1:]
    if not components:
        raise ToolFailure(f"--ignore {text!r}: a file path on the volume is expected")
    return components


def cut_out(source, offset, length, target):
    """target = bytes [offset, offset + length) of source, zeros past its end, holes kept."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        end = min(offset + length, os.fstat(src.fileno()).st_size)
        position = offset
        while position < end:
            try:
                data_at = os.lseek(src.fileno(), position, os.SEEK_DATA)
                hole_at = min(os.lseek(src.fileno(), data_at, os.SEEK_HOLE), end)
            except OSError:
                break  # no data past position
            if data_at >= end:
                break
            src.seek(data_at)
            dst.seek(data_at - offset)
            left = hole_at - data_at
            while left > 0:
                data = src.read(min(CHUNK, left))
                if not data:
                    break
                dst.write(data)
                left -= len(data)
            position = hole_at
        dst.truncate(length)


class Volume:
    """What the checks know of S: geometry, allocated and ignored clusters as bit arrays."""

    def __init__(self, snapshot, ignored):
        self.geometry = ntfs_tools.Geometry(snapshot)
        self.allocated = ntfs_tools.bitmap(snapshot)
        self.ignored = bytearray(len(self.allocated))
        self.ignored_inodes, self.ignored_files, self.ignored_clusters = set(), set(), 0
        for components in ignored:
            inode, runs = ntfs_tools.file_clusters(snapshot, "/" + "/".join(components))
            self.ignored_inodes.add(inode)
            self.ignored_files.add(volume_manifest.path_key(components))
            for first, count in runs:
                for k in range(first, min(first + count, self.geometry.clusters)):
                    if not self.bit(self.ignored, k):
                        self.ignored[k >> 3] |= 1 << (k & 7)
                        self.ignored_clusters += 1

    def bit(self, bits, k):
        return k < self.geometry.clusters and (k >> 3) < len(bits) and (bits[k >> 3] >> (k & 7)) & 1

    def count(self, ignored_too):
        """Allocated clusters, or those outside the ignored files."""
        bits = int.from_bytes(self.allocated, "little") & ((1 << self.geometry.clusters) - 1)
        if not ignored_too:
            bits &= ~int.from_bytes(self.ignored, "little")
        return bits.bit_count()

    def kept(self, k):
        """An allocated cluster outside the ignored files: the backup must hold it."""
        return self.bit(self.allocated, k) and not self.bit(self.ignored, k)

    def block_clusters(self, block):
        c = self.geometry.cluster
        return range(block * BLOCK // c, min(((block + 1) * BLOCK - 1) // c + 1, self.geometry.clusters))

    def wholly_ignored(self, block):
        c = self.geometry.cluster
        return ((block + 1) * BLOCK <= self.geometry.clusters * c
                and all(self.bit(self.ignored, k) for k in self.block_clusters(block)))


def read_full(f, length):
    data = f.read(length)
    return data + bytes(length - len(data))


def compare_blocks(volume, snapshot, backup, hash_file, last_put_length, hasher, findings, counts):
    """One pass over S, A and the hash file: clusters, ignored blocks and hash records."""
    g = volume.geometry
    chunk = max(CHUNK, g.cluster)
    last_block = (g.size - 1) // BLOCK
    with open(snapshot, "rb") as s_file, open(backup, "rb") as a_file, \
            (open(hash_file, "rb") if hash_file else open(os.devnull, "rb")) as h_file:
        records = os.fstat(h_file.fileno()).st_size // DIGEST if hash_file else 0
        for offset in range(0, g.size, chunk):
            s = s_file.read(chunk)
            a = read_full(a_file, len(s))
            if s != a:
                for k in range(offset // g.cluster, min((offset + len(s) - 1) // g.cluster + 1, g.clusters)):
                    at = k * g.cluster - offset
                    if s[at:at + g.cluster] != a[at:at + g.cluster] and volume.kept(k):
                        findings.add("clusters", f"cluster {k} differs")
            first = offset // BLOCK
            digests = h_file.read(DIGEST * (len(s) // BLOCK + 1)) if hash_file else b""
            for b in range(first, (offset + len(s) - 1) // BLOCK + 1):
                at = (b - first) * BLOCK
                data = s[at:at + BLOCK]
                if volume.wholly_ignored(b):
                    counts["ignored_blocks"] += 1
                    if a[at:at + BLOCK].count(0) != len(data):
                        findings.add("ignored", f"block {b} lies in ignored files but is not zeros in the backup")
                if hash_file:
                    check_record(volume, b, data, digests[(b - first) * DIGEST:(b - first + 1) * DIGEST],
                                 records, last_put_length if b == last_block else None, hasher, findings)
            h_file.seek(DIGEST * ((offset + len(s)) // BLOCK))
    hasher.flush()


def check_record(volume, b, data, record, records, last_length, hasher, findings):
    required = last_length is not None or any(volume.kept(k) for k in volume.block_clusters(b))
    if last_length is not None:
        data = data[:last_length]
    if len(record) < DIGEST:
        if required:
            findings.add("hash", f"hash record {b} is missing (the hash file holds {records} records)")
    elif record.count(0) == DIGEST:
        if required:
            findings.add("hash", f"hash record {b} is empty, but block {b} was sent")
    else:
        hasher.check(b, data, record)


def compare_metadata(volume, snapshot, backup, findings, counts):
    outside = [(inode, line) for inode, line in ntfs_tools.ntfscmp_differences(snapshot, backup)
               if inode not in volume.ignored_inodes]
    counts["ntfscmp"] = len(outside)
    for _, line in outside:
        findings.add("ntfscmp", f"ntfscmp: {line}")


def compare_files(volume, backup, manifest, findings, counts):
    for key, (components, data) in sorted(manifest.items()):
        if key in volume.ignored_files:
            continue
        counts["files"] += 1
        name = "\\".join(components)
        try:
            got = ntfs_tools.cat(backup, "/" + "/".join(components))
        except ToolFailure as e:
            findings.add("files", f"file {name} cannot be read from the backup ({e})")
            continue
        if got != data:
            findings.add("files", f"file {name} differs from the manifest ({len(got)} bytes in the backup, {len(data)} expected)")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="verify_volume.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--snapshot", required=True)
    parser.add_argument("--backup", required=True)
    parser.add_argument("--offset", type=int, default=0)
    parser.add_argument("--ignore", action="append", default=[])
    parser.add_argument("--manifest")
    parser.add_argument("--volume")
    parser.add_argument("--changes", action="append", default=[])
    parser.add_argument("--hash-file")
    parser.add_argument("--last-put-length", type=int)
    args = parser.parse_args(argv)
    if args.offset < 0:
        parser.error("--offset: a byte count is expected")
    if (args.volume or args.changes) and not args.manifest:
        parser.error("--volume and --changes go with --manifest")
    if args.last_put_length is not None:
        if not args.hash_file:
            parser.error("--last-put-length goes with --hash-file")
        if not 0 < args.last_put_length <= BLOCK:
            parser.error(f"--last-put-length: 1 to {BLOCK} bytes are expected")
    return args


def verify(args, scratch):
    ignored = [ntfs_path(p) for p in args.ignore]
    manifest = None
    if args.manifest:
        manifest = volume_manifest.load(args.manifest, args.volume, args.changes)
    volume = Volume(args.snapshot, ignored)
    g = volume.geometry
    if args.last_put_length is not None and args.last_put_length > g.size - (g.size - 1) // BLOCK * BLOCK:
        raise ToolFailure(f"--last-put-length {args.last_put_length}: longer than the volume's last block")
    backup = args.backup
    if not os.path.isfile(backup):
        raise ToolFailure(f"{backup}: no such file")
    if args.offset or os.path.getsize(backup) != g.size:
        backup = os.path.join(scratch, "backup.img")
        cut_out(args.backup, args.offset, g.size, backup)
    findings = Findings()
    counts = {"ignored_blocks": 0, "files": 0, "ntfscmp": 0}
    hasher = ntfs_tools.BlockHasher(scratch, lambda b, _: findings.add(
        "hash", f"hash record {b} is not the digest of block {b}"))
    compare_blocks(volume, args.snapshot, backup, args.hash_file, args.last_put_length, hasher, findings, counts)
    try:
        compare_metadata(volume, args.snapshot, backup, findings, counts)
        if manifest is not None:
            compare_files(volume, backup, manifest, findings, counts)
    except ToolFailure as e:
        if not findings:
            raise
        findings.add("tools", str(e))  # a copy that differs may well break a tool: the difference counts
    print(f"volume: {g.clusters} clusters of {g.cluster} bytes, {volume.count(True)} allocated")
    print(f"clusters: {volume.count(False)} compared, {volume.ignored_clusters} in {len(ignored)} ignored files, "
          f"{findings.count('clusters')} differ")
    print(f"ignored blocks: {counts['ignored_blocks']} wholly inside ignored files, {findings.count('ignored')} not zeros")
    print(f"ntfscmp: {counts['ntfscmp']} differences outside the ignored files")
    if manifest is not None:
        print(f"files: {counts['files']} of the manifest compared, {findings.count('files')} differ")
    if args.hash_file:
        print(f"hash records: {hasher.checked} compared with their blocks' digests, {findings.count('hash')} wrong")
    for check in ("clusters", "ignored", "ntfscmp", "files", "hash", "tools"):
        if check in findings.checks:
            print(findings.checks[check][1])
    if findings:
        print("differs")
        return 1
    print("identical")
    return 0


def main(argv):
    args = parse_arguments(argv)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)  # unwinds through the scratch folder's removal

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, stop)
    scratch = None
    try:
        scratch = tempfile.mkdtemp(prefix="verify_volume.")
        return verify(args, scratch)
    except (ToolFailure, volume_manifest.DescriptionError) as e:
        sys.stderr.write(f"verify_volume: {e}\n")
        return 2
    except OSError as e:
        sys.stderr.write(f"verify_volume: {e.filename or ''}: {e.strerror}\n")
        return 2
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
