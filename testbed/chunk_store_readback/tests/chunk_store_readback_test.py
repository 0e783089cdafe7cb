#!/usr/bin/python3
"""chunk-store-readback against stores written through librerid's C functions by a test peer: a
store holding every block of an image is identical; a missing block, a block stored short under its
key, a wrong passphrase and a missing store are reported; the store tree passes its checker.

Usage: chunk_store_readback_test.py <chunk-store-readback> <store writer> <librerid.so> <check_store_tree.py>"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

READBACK, WRITER, LIBRARY, TREE_CHECKER = sys.argv[1:5]
BLOCK = 65536
WRITER_ID = "ps_verify_1"
PASSPHRASE = "device-passphrase-7"


class ReadbackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="chunk_store_readback_test.")
        cls.image = os.path.join(cls.work, "snapshot.img")
        # Blocks of data, all-zero blocks between them (not expected in the store) and a short last one.
        with open(cls.image, "wb") as f:
            for b in range(12):
                f.write(bytes(BLOCK) if b in (2, 7) else os.urandom(BLOCK))
            f.write(os.urandom(5000))
        cls.passphrase = os.path.join(cls.work, "passphrase")
        with open(cls.passphrase, "w") as f:
            f.write(PASSPHRASE + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def store(self, name, *faults):
        path = os.path.join(self.work, name)
        done = subprocess.run([WRITER, LIBRARY, path, WRITER_ID, PASSPHRASE, self.image, *faults],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return path

    def readback(self, store, *extra, passphrase=None, writer=WRITER_ID):
        done = subprocess.run([READBACK, "--library", LIBRARY, "--store", store, "--writer", writer,
                               "--passphrase-file", passphrase or self.passphrase, *extra],
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_a_complete_store_is_identical_and_its_tree_sound(self):
        store = self.store("complete")
        code, out = self.readback(store, "--snapshot", self.image)
        self.assertEqual(code, 0, out)
        self.assertIn("blocks: 11 checked, 11 present with their lengths, 0 missing or different", out)
        self.assertEqual(out.splitlines()[-1], "identical")
        tree = subprocess.run(["/usr/bin/python3", TREE_CHECKER, store], capture_output=True, text=True)
        self.assertEqual(tree.returncode, 0, tree.stdout + tree.stderr)

    def test_missing_and_short_blocks_are_reported(self):
        store = self.store("faulty", "skip=5", "half=9")
        listed = os.path.join(self.work, "blocks.txt")
        with open(listed, "w") as f:
            f.write("0\n1\n3\n")
        digests = subprocess.run(["b3sum", self.image], capture_output=True, text=True, check=True).stdout
        keys = os.path.join(self.work, "keys.txt")
        with open(keys, "w") as f:
            f.write(digests)
        whole_image_key = digests.split()[0]
        cases = [
            ("every block", ("--snapshot", self.image), 1, "block 5 missing from the store (key "),
            ("listed blocks, all held", ("--snapshot", self.image, "--blocks", listed), 0,
             "blocks: 3 checked, 3 present"),
            ("listed zero block", ("--snapshot", self.image, "--blocks", self.zero_list()), 1,
             "block 2 missing from the store"),
            ("a key list", ("--keys", keys), 1, f"key {whole_image_key} missing from the store"),
        ]
        for name, extra, want_code, want_text in cases:
            with self.subTest(name):
                code, out = self.readback(store, *extra)
                self.assertEqual(code, want_code, out)
                self.assertIn(want_text, out)
        only_short = self.store("short", "half=9")
        code, out = self.readback(only_short, "--snapshot", self.image)
        self.assertEqual(code, 1, out)
        self.assertIn("block 9 stored with 32768 bytes, its block has 65536", out)

    def zero_list(self):
        path = os.path.join(self.work, "zero.txt")
        with open(path, "w") as f:
            f.write("2\n")
        return path

    def test_failures_are_errors(self):
        store = self.store("for_failures")
        wrong = os.path.join(self.work, "wrong_passphrase")
        with open(wrong, "w") as f:
            f.write("not-the-passphrase\n")
        code, out = self.readback(store, "--snapshot", self.image, passphrase=wrong)
        self.assertEqual(code, 2, out)
        self.assertIn("the store does not open with this passphrase", out)
        self.assertNotIn("not-the-passphrase", out)
        code, out = self.readback(store, "--snapshot", self.image, writer="ps_other")
        self.assertEqual(code, 2, out)
        self.assertIn("the store has no such writer", out)
        self.assertFalse(os.path.exists(os.path.join(store, "w.ps_other")), "the reader added a writer")
        absent = os.path.join(self.work, "no_store")
        code, out = self.readback(absent, "--snapshot", self.image)
        self.assertEqual(code, 2, out)
        self.assertFalse(os.path.exists(absent), "the reader created a store")
        code, out = self.readback(store, "--snapshot", self.image, "--keys", self.image)
        self.assertEqual(code, 2, out)
        self.assertIn("one of --snapshot and --keys is wanted", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
