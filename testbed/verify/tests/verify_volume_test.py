"""The volume verifier on a small machine built by mkmachine: a faithful copy verifies, and each kind
of difference a backup can carry is reported, while bytes the backup need not hold are not.
The expected clusters and blocks are found independently of the verifier: a file's bytes are looked
up in the image (mkmachine writes small files contiguously), free clusters from `ntfscat $Bitmap`,
digests from b3sum of `split` slices."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VERIFY = os.path.join(HERE, "..", "verify_volume.py")
MKMACHINE = os.path.join(HERE, "..", "..", "mkmachine", "mkmachine.py")
BLOCK, CLUSTER = 65536, 4096

DESCRIPTION = {
    "name": "verifytest",
    "disks": [{"size": "40MiB", "table": "mbr", "partitions": [
        {"start": "1MiB", "size": "32MiB", "type": "ntfs", "volume": {
            "fs": "ntfs", "cluster_size": 4096, "mounts": ["C:\\"], "files": [
                {"path": "Windows\\win.ini", "text": "[fonts]\r\n"},
                {"path": "Data\\keep.bin", "size": "300KiB"},
                {"path": "Data\\old.txt", "text": "to be deleted"},
                {"path": "Temp\\skip.tmp", "size": "512KiB"},
                {"path": "Users\\Public\\"}] + [
                {"path": f"Data\\small\\f{i}.bin", "size": f"{i * 3 + 1}KiB"} for i in range(20)]}}]}],
}
CHANGES = [{"volume": "C:", "steps": [
    {"write": "Data\\keep.bin", "text": "rewritten in place"},
    {"write": "Data\\new.bin", "size": "70KiB"},
    {"delete": "Data\\old.txt"}]}]
IGNORED = "\\Temp\\skip.tmp"


def mkmachine(*args):
    subprocess.run([sys.executable, MKMACHINE, *args], check=True, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def position(image, file_bytes):
    at = image.find(file_bytes[:CLUSTER])
    assert at >= 0 and at % CLUSTER == 0 and image[at:at + len(file_bytes)] == file_bytes, "file not contiguous"
    return at


def hash_records(image_path, work):
    slices = os.path.join(work, "slices")
    os.makedirs(slices)
    subprocess.run(["split", "-b", str(BLOCK), "-a", "6", "-d", image_path, os.path.join(slices, "b")], check=True)
    names = sorted(os.listdir(slices))
    out = subprocess.run(["b3sum", "--no-names"] + [os.path.join(slices, n) for n in names],
                         check=True, capture_output=True).stdout.decode().split()
    shutil.rmtree(slices)
    return b"".join(bytes.fromhex(d) for d in out)


class Machine:
    """A built machine: its volume image S, a faithful backup A (the ignored file's whole blocks
    zeroed, as the agent leaves them), and S's hash records."""

    def __init__(self, root, work, description):
        self.root, self.description = root, description
        self.snapshot = os.path.join(root, "storage", "vol1.img")
        self.image = read(self.snapshot)
        skip = read(os.path.join(root, "drives", "c", "Temp", "skip.tmp"))
        start = position(self.image, skip)
        self.ignored_blocks = range(-(-start // BLOCK), (start + len(skip)) // BLOCK)
        backup = bytearray(self.image)
        for b in self.ignored_blocks:
            backup[b * BLOCK:(b + 1) * BLOCK] = bytes(BLOCK)
        self.backup = bytes(backup)
        self.records = hash_records(self.snapshot, work)


class VerifyVolumeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="verify_volume_test.")
        cls.description = os.path.join(cls.work, "verifytest.json")
        with open(cls.description, "w") as f:
            json.dump(DESCRIPTION, f)
        root = os.path.join(cls.work, "machine")
        mkmachine("build", cls.description, root)
        cls.machine = Machine(root, cls.work, cls.description)
        cls.bitmap = subprocess.run(["ntfscat", cls.machine.snapshot, "$Bitmap"], check=True,
                                    capture_output=True).stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def verify(self, backup, records=None, extra=(), machine=None, changes=()):
        machine = machine or self.machine
        backup_path = os.path.join(self.work, "backup.img")
        hash_path = os.path.join(self.work, "hash.bin")
        write(backup_path, backup)
        write(hash_path, machine.records if records is None else records)
        args = [sys.executable, VERIFY, "--snapshot", machine.snapshot, "--backup", backup_path,
                "--ignore", IGNORED, "--manifest", self.description, "--volume", "C",
                "--hash-file", hash_path, *extra]
        for c in changes:
            args += ["--changes", c]
        done = subprocess.run(args, capture_output=True, text=True, env=self.scratch_env())
        return done.returncode, done.stdout + done.stderr

    def scratch_env(self):
        """An environment whose temporary folder this test watches; it must stay empty."""
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        return dict(os.environ, TMPDIR=self.tmp)

    def flipped(self, data, at):
        data = bytearray(data)
        data[at] ^= 0x5A
        return bytes(data)

    def test_a_faithful_copy_is_identical(self):
        code, out = self.verify(self.machine.backup)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.splitlines()[-1], "identical")
        self.assertIn(f"ignored blocks: {len(self.machine.ignored_blocks)} wholly inside ignored files, 0 not zeros", out)
        self.assertRegex(out, r"files: 2[0-9] of the manifest compared, 0 differ")

    def test_the_volume_is_cut_out_at_its_offset(self):
        offset = 3 * 1048576 + 512
        code, out = self.verify(os.urandom(offset) + self.machine.backup, extra=["--offset", str(offset)])
        self.assertEqual(code, 0, out)
        self.assertIn("identical", out)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_the_scratch_folder_goes_when_it_is_stopped(self):
        backup = os.path.join(self.work, "offset_backup.img")
        write(backup, bytes(65536) + self.machine.backup)
        child = subprocess.Popen([sys.executable, VERIFY, "--snapshot", self.machine.snapshot, "--backup", backup,
                                  "--offset", "65536"], env=self.scratch_env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while child.poll() is None and not os.listdir(self.tmp):
                time.sleep(0.01)
            child.send_signal(signal.SIGTERM)
        finally:
            child.wait()
        self.assertEqual(os.listdir(self.tmp), [])

    def test_differences_are_reported(self):
        m = self.machine
        keep = position(m.image, read(os.path.join(m.root, "drives", "c", "Data", "keep.bin")))
        flip_at = keep + 5 * CLUSTER + 77
        free = next(k for k in range(len(self.bitmap) * 8 - 64, 0, -1)
                    if not (self.bitmap[k >> 3] >> (k & 7)) & 1 and k * CLUSTER < len(m.image) - BLOCK)
        last = len(m.records) // 32 - 1
        cases = [
            ("byte in an allocated cluster", self.flipped(m.backup, flip_at), None, (), 1,
             f"cluster {flip_at // CLUSTER} differs"),
            ("byte in a free cluster", self.flipped(m.backup, free * CLUSTER + 100), None, (), 0, "identical"),
            ("ignored file's block left in", m.image, None, (), 1,
             f"block {m.ignored_blocks[0]} lies in ignored files but is not zeros in the backup"),
            ("wrong hash record", m.backup, self.flipped(m.records, (flip_at // BLOCK) * 32 + 3), (), 1,
             f"hash record {flip_at // BLOCK} is not the digest of block {flip_at // BLOCK}"),
            ("empty hash record of a sent block", m.backup,
             m.records[:(flip_at // BLOCK) * 32] + bytes(32) + m.records[(flip_at // BLOCK + 1) * 32:], (), 1,
             f"hash record {flip_at // BLOCK} is empty, but block {flip_at // BLOCK} was sent"),
            ("empty last record over the last put", m.backup, m.records[:last * 32] + bytes(32),
             ("--last-put-length", "65536"), 1, f"hash record {last} is empty"),
            ("empty records of unsent blocks", m.backup,
             b"".join(bytes(32) if b in m.ignored_blocks else m.records[b * 32:(b + 1) * 32]
                      for b in range(last + 1)), ("--last-put-length", "65536"), 0, "identical"),
        ]
        for name, backup, records, extra, want_code, want_text in cases:
            with self.subTest(name):
                code, out = self.verify(backup, records, extra)
                self.assertEqual(code, want_code, out)
                self.assertIn(want_text, out)

    def test_the_manifest_follows_change_lists(self):
        changes = os.path.join(self.work, "changes.json")
        with open(changes, "w") as f:
            json.dump(CHANGES, f)
        edited_root = os.path.join(self.work, "edited")
        mkmachine("copy", self.machine.root, edited_root)
        mkmachine("edit", edited_root, changes)
        edited = Machine(edited_root, self.work, self.description)
        code, out = self.verify(edited.backup, machine=edited, changes=[changes])
        self.assertEqual(code, 0, out)
        code, out = self.verify(edited.backup, machine=edited)
        self.assertEqual(code, 1, out)
        self.assertIn("file Data\\keep.bin differs from the manifest (18 bytes in the backup, 307200 expected)", out)

    def test_a_failing_tool_is_an_error(self):
        not_ntfs = os.path.join(self.work, "zeros.img")
        write(not_ntfs, bytes(1048576))
        done = subprocess.run([sys.executable, VERIFY, "--snapshot", not_ntfs, "--backup", not_ntfs],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("no NTFS boot sector", done.stderr)
        done = subprocess.run([sys.executable, VERIFY, "--snapshot", self.machine.snapshot, "--backup",
                               self.machine.snapshot, "--ignore", "\\No\\such.file"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("/No/such.file: no such file on the volume", done.stderr)


if __name__ == "__main__":
    unittest.main()
