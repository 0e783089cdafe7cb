#!/usr/bin/python3
"""The figures vss-read prints, computed by an independent reader (pyvshadow, of libvshadow) from a
machine root that vss-image-builder made.

    vss_check.py MACHINE_ROOT VOLUME LAST CURRENT BYTES_PER_CLUSTER [--clusters]

The stores' sequence numbers come from MACHINE_ROOT/vss_manifest.json (libvshadow does not show
them). start and end: the sequence numbers of the stores whose copy ids are LAST (0 when none is)
and CURRENT. Changed clusters: the union of the clusters that each block of the block lists of the
stores whose sequence lies in [start, end] overlaps. Unprotected clusters: libvshadow shows only the
newest store's bitmap, as the blocks that read as zeros through that store while the live volume
holds data there; so the figure matches the reader's only when the newest store is in [start, end]
and is the only store in it with unprotected blocks, as in the sample. --clusters adds the clusters
themselves as runs "a-b" (b included). Exit status 1 with one line naming the cause.
"""

import json
import os
import re
import sys

import pyvshadow

BLOCK = 16384
BITMAP_UNIT = 16 << 20


def fail(message):
    print(f"vss_check: {message}", file=sys.stderr)
    sys.exit(1)


def guid(text):
    m = re.search(r"\{?([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\}?", text)
    if not m:
        fail(f"not a GUID: {text}")
    return "{" + m.group(1).lower() + "}"


def clusters_of(first_byte, end_byte, bpc, limit):
    return range(first_byte // bpc, min(-(-end_byte // bpc), limit))


def data_blocks(path, size):
    """The 16 KiB blocks of the image that hold data (the sparse file's data extents)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        offset = 0
        while offset < size:
            try:
                start = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:
                return
            end = os.lseek(fd, start, os.SEEK_HOLE)
            yield from range(start // BLOCK, min(-(-end // BLOCK), -(-size // BLOCK)))
            offset = end
    finally:
        os.close(fd)


def runs(values):
    out, values = [], sorted(values)
    for v in values:
        if out and out[-1][1] == v - 1:
            out[-1][1] = v
        else:
            out.append([v, v])
    return ",".join(f"{a}-{b}" for a, b in out)


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        sys.exit(0)
    args = [a for a in argv if a != "--clusters"]
    if len(args) != 5:
        print("vss_check: expected: vss_check.py MACHINE_ROOT VOLUME LAST CURRENT BYTES_PER_CLUSTER [--clusters]",
              file=sys.stderr)
        sys.exit(2)
    root, volume, last, current, bpc_text = args
    if not bpc_text.isdigit() or int(bpc_text) == 0:
        print(f"vss_check: BYTES_PER_CLUSTER must be a positive number: {bpc_text}", file=sys.stderr)
        sys.exit(2)
    bpc = int(bpc_text)
    last, current = guid(last), guid(current)
    try:
        with open(os.path.join(root, "vss_manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read the manifest: {e}")
    entry = manifest.get("volumes", {}).get(guid(volume))
    if entry is None:
        fail(f"the manifest has no volume {guid(volume)}")
    image = os.path.join(root, entry["image"])
    sequences = {s["store_id"]: s["sequence"] for s in entry["stores"]}

    shadow = pyvshadow.volume()
    shadow.open(image)
    stores = []
    for store in shadow.stores:
        sid = "{" + store.identifier.lower() + "}"
        if sid not in sequences:
            fail(f"store {sid} is not in the manifest")
        stores.append((store, sequences[sid], "{" + store.copy_identifier.lower() + "}"))

    start, end = 0, None
    for _, sequence, copy in stores:
        if copy == last:
            start = sequence
        elif copy == current:
            end = sequence
    if end is None:
        fail("cannot find the current snapshot's store")

    volume_size = max(store.volume_size for store, _, _ in stores)
    limit = -(-volume_size // bpc)
    changed = set()
    for store, sequence, _ in stores:
        if start <= sequence <= end:
            for block in store.blocks:
                changed.update(clusters_of(block.original_offset, block.original_offset + BLOCK, bpc, limit))

    newest = max(stores, key=lambda s: s[0].get_creation_time_as_integer())[0]
    copied = {block.original_offset // BLOCK for block in newest.blocks}
    rounded = -(-volume_size // BITMAP_UNIT) * BITMAP_UNIT
    unprotected = set()
    with open(image, "rb") as live:
        for b in data_blocks(image, volume_size):
            if b in copied:
                continue
            live.seek(b * BLOCK)
            data = live.read(BLOCK)
            if data.count(0) == len(data):
                continue
            if newest.read_buffer_at_offset(BLOCK, b * BLOCK).count(0) == BLOCK:
                unprotected.update(clusters_of(b * BLOCK, (b + 1) * BLOCK, bpc, -(-rounded // bpc)))

    print(f"start sequence: {start}")
    print(f"end sequence: {end}")
    print(f"changed clusters: {len(changed)}")
    print(f"unprotected clusters: {len(unprotected)}")
    if "--clusters" in argv:
        print(f"changed: {runs(changed)}")
        print(f"unprotected: {runs(unprotected)}")


if __name__ == "__main__":
    main(sys.argv[1:])
