#!/usr/bin/python3
"""Independent check of a chunk-store tree written by the engine.

Every resilient copy ("NNN.<name>") with a ".hash" companion must match it (sha256, sha512,
blake2b = first 32 bytes of BLAKE2b-512, blake3 when the module exists); every "dbconfig.rerid"
copy must decode as exactly one CBOR item, every "k_index.rerid" / "p_index.rerid" copy as the
versioned header (version 1) and exactly one CBOR item as its body.

  check_store_tree.py ROOT                 check the whole tree
  check_store_tree.py --sealed DIR true|false   also: every dbconfig copy in DIR has state.sealed
"""
import hashlib
import io
import json
import os
import re
import struct
import sys

import cbor2

COPY = re.compile(r"^(\d{3,})\.(.+)$")


def digest(algo, data):
    if algo == "sha256":
        return hashlib.sha256(data).hexdigest()
    if algo == "sha512":
        return hashlib.sha512(data).hexdigest()
    if algo == "blake2b":
        return hashlib.blake2b(data, digest_size=64).hexdigest()[:64]
    if algo == "blake3":
        import blake3  # noqa: only when present
        return blake3.blake3(data).hexdigest()
    raise ValueError("unknown algorithm " + algo)


def decode_one(data):
    stream = io.BytesIO(data)
    item = cbor2.CBORDecoder(stream).decode()
    if stream.tell() != len(data):
        raise ValueError("%d trailing bytes" % (len(data) - stream.tell()))
    return item


def decode_record(name, data):
    if name == "dbconfig.rerid":
        return decode_one(data)
    if name in ("k_index.rerid", "p_index.rerid"):
        version, length = struct.unpack_from("<HI", data, 0)
        if version != 1:
            raise ValueError("version %d" % version)
        body = data[6:6 + length]
        if len(body) != length:
            raise ValueError("body shorter than its header says")
        return decode_one(body)
    return None


def check(root):
    problems = []
    checked = 0
    for dirpath, _, files in os.walk(root):
        for f in files:
            m = COPY.match(f)
            if not m or f.endswith(".hash"):
                continue
            path = os.path.join(dirpath, f)
            with open(path, "rb") as fh:
                data = fh.read()
            hash_path = path + ".hash"
            if os.path.exists(hash_path):
                with open(hash_path, "rb") as fh:
                    companion = json.loads(fh.read().decode("utf-8"))
                if digest(companion["hashalgo"], data) != companion["hashhex"].lower():
                    problems.append("companion mismatch: " + path)
            try:
                decode_record(m.group(2), data)
            except Exception as e:  # noqa: report every failure
                problems.append("undecodable %s: %s" % (path, e))
            checked += 1
    return checked, problems


def main(argv):
    if len(argv) == 4 and argv[1] == "--sealed":
        want = argv[3] == "true"
        copies = sorted(f for f in os.listdir(argv[2]) if COPY.match(f) and f.endswith("dbconfig.rerid"))
        if not copies:
            print("no dbconfig copies in " + argv[2])
            return 1
        for f in copies:
            with open(os.path.join(argv[2], f), "rb") as fh:
                record = decode_one(fh.read())
            if record["state"]["sealed"] is not want:
                print("%s: sealed is %r" % (f, record["state"]["sealed"]))
                return 1
        return 0
    checked, problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
