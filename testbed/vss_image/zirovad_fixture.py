#!/usr/bin/python3
"""Makes the fixture of Zirovad's end-to-end tests in FOLDER: a machine root (FOLDER/machine) with one
fixed NTFS volume and two shadow copies of it, its working directory (FOLDER/work: the snapshot tool's
links and snapshots.txt) and FOLDER/fixture.json saying what was made.

    zirovad_fixture.py --bin BIN_DIR FOLDER

BIN_DIR is the build tree's bin folder (ntfs-edit, drevik-standin, vss-image-builder). FOLDER is made
when missing and must be empty. Without a mount, through mkmachine and the NTFS editor:
  1. the live volume C: (64 MiB, 4 KiB clusters): files, Data\\frag.bin in three extents, pagefile.sys,
     and in "System Volume Information" the catalog file and two store files "{store}{vss id}";
  2. snapshot L through the snapshot tool stand-in;
  3. a change list (new, grown, rewritten and deleted files);
  4. the shadow storage (vss-image-builder) inside the catalog and store files' clusters: L's store
     holds what copy-on-write would have recorded between L and now, a descriptor for each 16 KiB
     block that was allocated in L and whose bytes changed, a bitmap bit for each changed block that
     was free in L (the clusters of the catalog and store files themselves left out); the type-2
     volume size is the image's size;
  5. snapshot C, a second change list, C's store recorded the same way, and snapshots.txt from the
     tool's "-q".
Exit status 2 for a bad command line, 1 with one line naming the cause.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MKMACHINE = os.path.join(HERE, "..", "mkmachine", "mkmachine.py")

VSS_ID = "{3808876b-c176-4e48-b7ae-04046e6cc752}"
VOLUME_GUID = "{7a3f0c1e-5d2b-4c8a-9e61-0b4d2f7a8c42}"
VOLUME = "\\\\?\\Volume" + VOLUME_GUID + "\\"
CLUSTER = 4096
BLOCK = 16384
VOLUME_SIZE = 64 << 20
STORE_L = "{a1000000-0000-4000-8000-0000000000a1}"
STORE_C = "{a1000000-0000-4000-8000-0000000000a2}"
SVI = "System Volume Information"
CATALOG_FILE = SVI + "\\" + VSS_ID
STORE_FILES = [SVI + "\\" + STORE_L + VSS_ID, SVI + "\\" + STORE_C + VSS_ID]
FIRST_CREATION = 133500000000000000  # a FILETIME in 2024
HOUR = 36000000000

DESCRIPTION = {
    "name": "zirovad-fixture",
    "comment": "one fixed NTFS volume whose System Volume Information holds the catalog and two store files",
    "disks": [{"size": "80MiB", "table": "mbr", "partitions": [{
        "start": "1MiB", "size": "64MiB", "type": "ntfs",
        "volume": {
            "guid": VOLUME_GUID, "cluster_size": CLUSTER, "mounts": ["C:\\"], "label": "Fixture",
            "files": [
                {"path": "pagefile.sys", "size": "512KiB"},
                {"path": CATALOG_FILE, "size": "64KiB"},
                {"path": STORE_FILES[0], "size": "4MiB"},
                {"path": STORE_FILES[1], "size": "4MiB"},
                {"path": "Data\\keep.bin", "size": "200KiB"},
                {"path": "Data\\grow.bin", "size": "48KiB"},
                {"path": "Data\\rewrite.bin", "size": "100KiB"},
                {"path": "Data\\gone.bin", "size": "64KiB"},
                {"path": "Docs\\note.txt", "text": "kept as it is\r\n"},
            ],
            # New files between the appends take the clusters after frag.bin's end, so the editor's
            # allocator leaves it in three extents (checked after the build).
            "steps": [
                {"write": "Data\\frag.bin", "size": "40KiB"},
                {"write": "Data\\one.bin", "size": "12KiB"},
                {"write": "Data\\two.bin", "size": "8KiB"},
                {"write": "Data\\three.bin", "size": "8KiB"},
                {"append": "Data\\frag.bin", "size": "24KiB"},
                {"write": "Data\\four.bin", "size": "8KiB"},
                {"write": "Data\\five.bin", "size": "8KiB"},
                {"write": "Data\\six.bin", "size": "8KiB"},
                {"append": "Data\\frag.bin", "size": "16KiB"},
            ]}}]}],
}

CHANGES_AFTER_L = [{"volume": "C:", "steps": [
    {"write": "Data\\new.bin", "size": "300KiB"},
    {"append": "Data\\grow.bin", "size": "64KiB"},
    {"write": "Data\\rewrite.bin", "size": "120KiB"},
    {"delete": "Data\\gone.bin"},
    {"write": "Docs\\added.txt", "text": "written between the two snapshots\r\n"},
]}]

CHANGES_AFTER_C = [{"volume": "C:", "steps": [
    {"write": "Data\\late.bin", "size": "40KiB"},
    {"write": "Data\\one.bin", "size": "12KiB"},
]}]


class Failure(Exception):
    pass


def run(argv, **kwargs):
    r = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise Failure(f"{os.path.basename(argv[0])} failed ({r.returncode}): {(r.stderr or r.stdout).strip()}")
    return r.stdout


class Fixture:
    def __init__(self, folder, bin_dir):
        self.folder = folder
        self.bin = bin_dir
        self.root = os.path.join(folder, "machine")
        self.work = os.path.join(folder, "work")
        self.env = dict(os.environ, WINSIM_ROOT=self.root, MKMACHINE_NTFS_EDIT=os.path.join(bin_dir, "ntfs-edit"))
        self.live = None

    def mkmachine(self, *args):
        run(["/usr/bin/python3", MKMACHINE, *args], env=self.env)

    def tool(self, *args, stdout=None):
        exe = os.path.join(self.work, "drevik-2008-r2-x64.exe")
        r = subprocess.run([exe, *args], cwd=self.work, env=self.env, stdout=stdout or subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise Failure(f"the snapshot tool {' '.join(args)} failed ({r.returncode}): {r.stdout or ''}{r.stderr}")

    def build(self):
        with open(os.path.join(self.folder, "machine.json"), "w", encoding="utf-8") as f:
            json.dump(DESCRIPTION, f, indent=1)
        self.mkmachine("build", os.path.join(self.folder, "machine.json"), self.root)
        with open(os.path.join(self.root, "machine_profile.json"), encoding="utf-8") as f:
            volume = json.load(f)["storage"]["volumes"][0]
        self.live = os.path.join(self.root, volume["image"])
        runs = runlist(self.live, "Data\\frag.bin")
        if len(runs) != 3:
            raise Failure(f"Data\\frag.bin has {len(runs)} extents, not 3: {runs}")
        os.makedirs(self.work)
        for variant in ("xp", "2003", "2008", "2008-r2"):
            for arch in ("x86", "x64"):
                os.symlink(os.path.join(self.bin, "drevik-standin"), os.path.join(self.work, f"drevik-{variant}-{arch}.exe"))

    def snapshot(self, name):
        script = name + ".cmd"
        self.tool("-p", "-nw", "-script=" + script, VOLUME)
        values = {}
        with open(os.path.join(self.work, script), encoding="utf-8") as f:
            for line in f:
                if line.startswith("SET ") and "=" in line:
                    key, value = line[4:].strip().split("=", 1)
                    values[key] = value
        os.remove(os.path.join(self.work, script))
        device = values["SHADOW_DEVICE_1"]
        number = int(device.rsplit("ShadowCopy", 1)[1])
        with open(os.path.join(self.root, "shadow_copies", "copies.json"), encoding="utf-8") as f:
            copies = json.load(f)["copies"]
        image = next(os.path.join(self.root, c["image"]) for c in copies if c["number"] == number)
        return {"id": values["SHADOW_ID_1"], "set": values["SHADOW_SET_ID"], "device": device, "image": image}

    def edit(self, changes, name):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(changes, f, indent=1)
        self.mkmachine("edit", self.root, path)

    def write_storage(self, stores, name):
        design = {"catalog_area": areas(runlist(self.live, CATALOG_FILE)), "stores": stores}
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(design, f, indent=1)
        out = run([os.path.join(self.bin, "vss-image-builder"), "write", self.root, VOLUME_GUID, path], env=self.env)
        return json.loads(out)


def runlist(image, path):
    """The unnamed $DATA runs (vcn, lcn, clusters) of a file, as ntfsinfo prints them."""
    out = run(["ntfsinfo", "-v", "-F", "/" + path.replace("\\", "/"), image])
    runs, data, unnamed, rows = [], False, False, False
    for raw in out.splitlines():
        line = raw.strip()
        if line.startswith("Dumping attribute"):
            data, unnamed, rows = "$DATA (0x80)" in line, False, False
            continue
        if not data:
            continue
        if line.startswith("Name length:"):
            unnamed = line[12:].strip().startswith("0 ")
        elif line.startswith("Runlist:"):
            rows = unnamed
        elif rows:
            fields = line.split()
            if len(fields) != 3 or not fields[0].startswith("0x"):
                rows = False
                continue
            lcn = int(fields[1], 16) if fields[1].startswith("0x") else -1
            runs.append((int(fields[0], 16), lcn, int(fields[2], 16)))
    return sorted(runs)


def clusters_of(runs):
    return {lcn + i for _, lcn, n in runs if lcn >= 0 for i in range(n)}


def areas(runs):
    return [[lcn * CLUSTER, n * CLUSTER] for _, lcn, n in runs if lcn >= 0]


def allocation(image):
    """The clusters $Bitmap marks allocated (ntfscat -i 6)."""
    bits = subprocess.run(["ntfscat", "-i", "6", image], capture_output=True, check=True).stdout
    return {i * 8 + b for i, byte in enumerate(bits) if byte for b in range(8) if byte >> b & 1}


def copy_on_write(before, after, allocated_before, excluded):
    """What a store records between two states of the volume: the source offsets of the 16 KiB blocks
    allocated before whose bytes changed, and the changed blocks that were free (its bitmap bits)."""
    with open(before, "rb") as f:
        old = f.read(VOLUME_SIZE)
    with open(after, "rb") as f:
        new = f.read(VOLUME_SIZE)
    changed = set()
    for c in range(VOLUME_SIZE // CLUSTER):
        if c not in excluded and old[c * CLUSTER:(c + 1) * CLUSTER] != new[c * CLUSTER:(c + 1) * CLUSTER]:
            changed.add(c * CLUSTER // BLOCK)
    per_block = BLOCK // CLUSTER
    copied = sorted(b for b in changed if any(b * per_block + i in allocated_before for i in range(per_block)))
    unprotected = sorted(b for b in changed if b not in set(copied))
    return [b * BLOCK for b in copied], unprotected


def store(store_id, snap, sequence, copied, unprotected, area):
    return {"store_id": store_id, "copy_id": snap["id"], "copy_set_id": snap["set"], "sequence": sequence,
            "creation_time": FIRST_CREATION + sequence * HOUR, "volume_size": VOLUME_SIZE,
            "changed_offsets": copied, "unprotected_blocks": unprotected, "area": area}


def make(folder, bin_dir):
    fixture = Fixture(folder, bin_dir)
    fixture.build()
    last = fixture.snapshot("last")
    fixture.edit(CHANGES_AFTER_L, "changes_after_last.json")

    store_runs = [runlist(fixture.live, p) for p in STORE_FILES]
    excluded = clusters_of(runlist(fixture.live, CATALOG_FILE)) | clusters_of(store_runs[0]) | clusters_of(store_runs[1])
    # The header and catalog first, so that what they change outside the shadow-storage files (the
    # header's cluster) is recorded too; then L's store with what changed since L.
    fixture.write_storage([store(STORE_L, last, 11, [], [], areas(store_runs[0]))], "storage_0.json")
    copied_l, unprotected_l = copy_on_write(last["image"], fixture.live, allocation(last["image"]), excluded)
    if not unprotected_l:
        raise Failure("no changed block was free in L: the unprotected bitmap would be empty")
    store_l = store(STORE_L, last, 11, copied_l, unprotected_l, areas(store_runs[0]))
    fixture.write_storage([store_l], "storage_1.json")

    current = fixture.snapshot("current")
    fixture.edit(CHANGES_AFTER_C, "changes_after_current.json")
    copied_c, unprotected_c = copy_on_write(current["image"], fixture.live, allocation(current["image"]), excluded)
    store_c = store(STORE_C, current, 12, copied_c, unprotected_c, areas(store_runs[1]))
    layout = fixture.write_storage([store_l, store_c], "storage_2.json")

    with open(os.path.join(fixture.work, "snapshots.txt"), "w", encoding="utf-8") as listing:
        fixture.tool("-q", stdout=listing)

    q = VOLUME_GUID[1:-1].replace("-", "_")
    made = {
        "machine_root": fixture.root, "work": fixture.work, "volume_guid": VOLUME_GUID, "volume": VOLUME, "q": q,
        "cluster_size": CLUSTER, "volume_size": VOLUME_SIZE, "live_image": fixture.live,
        "last": last, "current": current, "catalog_file": CATALOG_FILE, "store_files": STORE_FILES,
        "system_files": ["pagefile.sys"], "fragmented_file": "Data\\frag.bin",
        "stores": [store_l, store_c], "layout": layout,
    }
    with open(os.path.join(folder, "fixture.json"), "w", encoding="utf-8") as f:
        json.dump(made, f, indent=1)
    return made


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return 0
    if len(argv) != 3 or argv[0] != "--bin":
        print("zirovad_fixture: expected: --bin BIN_DIR FOLDER (see --help)", file=sys.stderr)
        return 2
    bin_dir, folder = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    for tool in ("ntfs-edit", "drevik-standin", "vss-image-builder"):
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            print(f"zirovad_fixture: {bin_dir} has no {tool} (expected: --bin BIN_DIR FOLDER)", file=sys.stderr)
            return 2
    if os.path.exists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
        print(f"zirovad_fixture: {folder} is not an empty folder", file=sys.stderr)
        return 1
    os.makedirs(folder, exist_ok=True)
    try:
        made = make(folder, bin_dir)
    except (Failure, OSError, subprocess.CalledProcessError, KeyError, ValueError) as e:
        print(f"zirovad_fixture: {e}", file=sys.stderr)
        return 1
    print(f"machine root: {made['machine_root']}")
    print(f"working directory: {made['work']}")
    print(f"volume: {made['volume']}")
    print(f"last: {made['last']['id']}")
    print(f"current: {made['current']['id']}")
    print(f"run in the working directory: WINSIM_ROOT={made['machine_root']} Zirovad.exe '{made['volume']}' "
          f"{made['last']['id']} {made['current']['id']} -lf Zirovad_{made['q']}_log.txt -of {made['q']}_delta.bin")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
