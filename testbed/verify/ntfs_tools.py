"""The ntfs-3g tools and b3sum as the volume verifier runs them: a volume's geometry from its boot
sector, its allocation bitmap, a file's clusters, ntfscmp's differences, a file's bytes, and BLAKE3
digests of 64 KiB blocks in batches (one b3sum run per batch). A tool that cannot run or fails
raises ToolFailure with its message."""

import os
import re
import struct
import subprocess

BLOCK = 65536


class ToolFailure(Exception):
    pass


def run(args, what):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)
    except OSError as e:
        raise ToolFailure(f"{what}: cannot run {args[0]}: {e.strerror}")
    if done.returncode != 0:
        lines = [l for l in done.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
        raise ToolFailure(f"{what}: {args[0]} exited with {done.returncode}" + (f": {lines[-1]}" if lines else ""))
    return done.stdout


class Geometry:
    def __init__(self, path):
        try:
            with open(path, "rb") as f:
                boot = f.read(512)
            self.size = os.path.getsize(path)
        except OSError as e:
            raise ToolFailure(f"{path}: {e.strerror}")
        if len(boot) < 512 or boot[3:11] != b"NTFS    ":
            raise ToolFailure(f"{path}: no NTFS boot sector")
        sector, per_cluster = struct.unpack_from("<HB", boot, 11)
        if per_cluster > 0x80:
            per_cluster = 1 << (256 - per_cluster)
        total_sectors = struct.unpack_from("<Q", boot, 0x28)[0]
        if sector == 0 or per_cluster == 0:
            raise ToolFailure(f"{path}: the boot sector gives no cluster size")
        self.cluster = sector * per_cluster
        self.clusters = total_sectors // per_cluster


def bitmap(image):
    return run(["ntfscat", image, "$Bitmap"], f"{image}: $Bitmap")


_RUN = re.compile(r"^\s*(0x[0-9a-fA-F]+)\s+(0x[0-9a-fA-F]+|\S+)\s+(0x[0-9a-fA-F]+)\s*$")


def file_clusters(image, ntfs_path):
    """(inode, [(first cluster, count)]) of the file's $DATA attributes (holes left out)."""
    # ntfsinfo exits 0 for a path it cannot find; only its missing dump tells.
    text = run(["ntfsinfo", "-F", ntfs_path, "-v", image], f"{image}: {ntfs_path}").decode("utf-8", "replace")
    inode = re.search(r"^Dumping Inode (\d+)", text, re.M)
    if inode is None:
        raise ToolFailure(f"{image}: {ntfs_path}: no such file on the volume")
    runs, in_data, in_runs = [], False, False
    for line in text.splitlines():
        if line.startswith("Dumping attribute"):
            in_data, in_runs = line.startswith("Dumping attribute $DATA"), False
        elif in_data and line.strip().startswith("Runlist:"):
            in_runs = True
        elif in_runs:
            m = _RUN.match(line)
            if m is None:
                in_runs = False
            elif m.group(2).startswith("0x"):
                runs.append((int(m.group(2), 16), int(m.group(3), 16)))
    return int(inode.group(1)), runs


def ntfscmp_differences(first, second):
    """(inode or None, line) for each line of `ntfscmp` that tells a difference. It exits 0 whether
    the volumes differ or not, so its output is read."""
    text = run(["ntfscmp", first, second], "ntfscmp").decode("utf-8", "replace")
    found = []
    for line in re.split(r"[\r\n]+", text):
        line = re.sub(r"^.*percent completed", "", line).strip()
        if "DIFFER" not in line and "!=" not in line:
            continue
        m = re.match(r"Inode (\d+) ", line)
        found.append((int(m.group(1)) if m else None, line))
    return found


def cat(image, ntfs_path):
    return run(["ntfscat", image, ntfs_path], f"{image}: {ntfs_path}")


class BlockHasher:
    """Checks blocks against expected BLAKE3 digests: blocks are written into `folder` and b3sum hashes
    a batch in one run; `mismatch(number, digest)` is called for each block whose digest differs."""

    def __init__(self, folder, mismatch, batch=256):
        self.folder, self.mismatch, self.batch = folder, mismatch, batch
        self.pending, self.zero_digests, self.checked = [], {}, 0

    def _digests(self, paths):
        out = run(["b3sum", "--no-names", "--"] + paths, "b3sum").decode().split()
        if len(out) != len(paths):
            raise ToolFailure(f"b3sum: {len(out)} digests for {len(paths)} files")
        return [bytes.fromhex(d) for d in out]

    def zero_digest(self, length):
        if length not in self.zero_digests:
            path = os.path.join(self.folder, "zeros")
            with open(path, "wb") as f:
                f.truncate(length)
            self.zero_digests[length] = self._digests([path])[0]
            os.unlink(path)
        return self.zero_digests[length]

    def check(self, number, data, expected):
        self.checked += 1
        if data.count(0) == len(data):
            if self.zero_digest(len(data)) != expected:
                self.mismatch(number, expected)
            return
        path = os.path.join(self.folder, f"block{len(self.pending)}")
        with open(path, "wb") as f:
            f.write(data)
        self.pending.append((number, path, expected))
        if len(self.pending) >= self.batch:
            self.flush()

    def flush(self):
        if not self.pending:
            return
        digests = self._digests([p for _, p, _ in self.pending])
        for (number, path, expected), digest in zip(self.pending, digests):
            os.unlink(path)
            if digest != expected:
                self.mismatch(number, expected)
        self.pending = []
