#!/usr/bin/env python3
"""Runs Ebbrig on a store written through librerid.so and checks its report against a walk of
the store's directories: every chunk listed once, with the byte total of the chunk directory's
regular files and the time of its block data file.
Usage: ebbrig_store_walk.py <Ebbrig> <store dir> <scratch dir>"""
import datetime
import json
import os
import subprocess
import sys


def walk(root):
    chunks = {}
    for w in sorted(os.listdir(root)):
        wdir = os.path.join(root, w)
        if not w.startswith("w.") or not os.path.isdir(wdir):
            continue
        for sc in os.listdir(wdir):
            sdir = os.path.join(wdir, sc)
            if not sc.isdigit() or not os.path.isdir(sdir):
                continue
            for ch in os.listdir(sdir):
                cdir = os.path.join(sdir, ch)
                if not ch.isdigit() or not os.path.isdir(cdir):
                    continue
                names = os.listdir(cdir)
                size = sum(os.lstat(os.path.join(cdir, n)).st_size for n in names
                           if os.path.isfile(os.path.join(cdir, n)) and not os.path.islink(os.path.join(cdir, n)))
                data = [n for n in names if n.startswith("blockdata")]
                mtime_ns = os.stat(os.path.join(cdir, sorted(data)[0])).st_mtime_ns
                chunks[(w, sc, ch)] = (size, mtime_ns)
    return chunks


def time_text(ns):
    # The store keeps file times in 100 ns units.
    ns -= ns % 100
    secs, frac = divmod(ns, 1_000_000_000)
    text = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    if frac:
        text += "." + ("%03d" % (frac // 1_000_000) if frac % 1_000_000 == 0 else
                       "%06d" % (frac // 1000) if frac % 1000 == 0 else "%09d" % frac)
    return text + " UTC", secs


def main():
    ebbrig, store, scratch = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    out = os.path.join(scratch, "report.json")
    run = subprocess.run([ebbrig, store, "-o", out], capture_output=True, text=True)
    if run.returncode != 0:
        print("Ebbrig failed:", run.returncode, run.stderr, file=sys.stderr)
        return 1
    with open(out, "rb") as f:
        raw = f.read()
    report = json.loads(raw)
    expected = walk(store)
    listed = {(w, s, c): leaf for w, scs in report.items() for s, chs in scs.items() for c, leaf in chs.items()}
    failures = []
    if not expected:
        failures.append("the store holds no chunk")
    if set(listed) != set(expected):
        failures.append("chunks differ: report %s, walk %s" % (sorted(listed), sorted(expected)))
    for k in set(listed) & set(expected):
        size, mtime_ns = expected[k]
        text, secs = time_text(mtime_ns)
        leaf = listed[k]
        if leaf["size"] != size or leaf["timestamp_unix_seconds"] != secs or leaf["timestamp_str"] != text \
                or not isinstance(leaf["sealed"], bool):
            failures.append("%s: report %s, walk size %d time %s" % ("/".join(k), leaf, size, text))
    if raw != json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False).encode():
        failures.append("report layout differs from sorted, 2-space JSON")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
