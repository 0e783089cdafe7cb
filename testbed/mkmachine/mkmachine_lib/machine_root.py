"""A machine root's storage: its images under storage/, the files roots, and the "storage" member of
machine_profile.json (merged into the profile, its other members kept, replaced atomically).

mkmachine owns MachineRoot()/storage/: a build replaces that folder whole, and only after every image
is made, so a failing build leaves the machine root as it was.
"""

import ctypes
import json
import os
import shutil

from . import filesystems, steps as edit_steps, tables
from .members import DescriptionError, object_of, text_of
from .tables import ToolError, run

PROFILE = "machine_profile.json"
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 0x01, 0x02
STORAGE = "storage"


def disk_image_name(disk):
    return f"{STORAGE}/disk{disk.number}.img"


def volume_image_name(volume):
    return f"{STORAGE}/vol{volume.device_number}.img"


def files_root_of(volume):
    """The files root as the profile gives it (None: the path mapper's folder of the first drive)."""
    if volume.files_root is not None:
        return volume.files_root
    if any(len(m) == 3 for m in volume.mounts):
        return None
    if volume.files or volume.steps:
        return f"{STORAGE}/files/vol{volume.device_number}"
    return None


def _files_folder(root, staging, volume):
    """The host folder of a volume's files root while its storage is still being built."""
    given = files_root_of(volume)
    if given is None:
        letter = next(m[0] for m in volume.mounts if len(m) == 3)
        return os.path.join(root, "drives", letter.lower())
    if os.path.isabs(given):
        return given
    if given.startswith(STORAGE + "/"):
        return os.path.join(staging, given[len(STORAGE) + 1:])
    return os.path.join(root, given)


def storage_member(machine):
    disks = []
    for d in machine.disks:
        disks.append({"number": d.number, "image": disk_image_name(d), "sector_size": d.sector_size,
                      "media_type": d.media_type, "writable": d.writable, "offline": d.offline,
                      "faults": d.faults})
    volumes = []
    for v in machine.volumes:
        entry = {"guid": v.guid, "device_number": v.device_number, "image": volume_image_name(v)}
        if v.partition is not None:
            entry["partition"] = {"disk": v.partition[0], "number": v.partition[1]}
        else:
            entry["extents"] = [{"disk": e.disk, "offset": e.offset, "length": e.length} for e in v.extents]
        entry.update({"drive_type": v.drive_type, "mounts": v.mounts, "enumerated": v.enumerated})
        root = files_root_of(v)
        if root is not None:
            entry["files_root"] = root
        entry.update({"overrides": v.overrides, "faults": v.faults})
        volumes.append(entry)
    member = {"disks": disks, "volumes": volumes, "faults": machine.faults, "dos_names": machine.dos_names}
    if machine.vds is not None:
        member["vds"] = machine.vds
    if machine.shadow_copy_faults:
        member["shadow_copy_faults"] = machine.shadow_copy_faults
    return member


def _place(machine, staging, placement):
    """Writes placed bytes into whichever images hold them: a volume's where it covers the disk, the
    base image elsewhere."""
    pieces = [(placement.offset, placement.data)]
    for v in machine.volumes:
        position = 0
        for e in v.extents:
            if e.disk == placement.disk:
                rest = []
                for offset, data in pieces:
                    lo, hi = max(offset, e.offset), min(offset + len(data), e.offset + e.length)
                    if lo >= hi:
                        rest.append((offset, data))
                        continue
                    with open(os.path.join(staging, f"vol{v.device_number}.img"), "r+b") as f:
                        f.seek(position + lo - e.offset)
                        f.write(data[lo - offset:hi - offset])
                    if offset < lo:
                        rest.append((offset, data[:lo - offset]))
                    if hi < offset + len(data):
                        rest.append((hi, data[hi - offset:]))
                pieces = rest
            position += e.length
    with open(os.path.join(staging, f"disk{placement.disk}.img"), "r+b") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


def _check_tables(machine, staging):
    """Reads each table back with the tools and compares it with the description."""
    for d in machine.disks:
        if d.table == "raw":
            continue
        t = tables.read_table(os.path.join(staging, f"disk{d.number}.img"), d.sector_size)
        got = [(e.start, e.size, e.windows_number) for e in t.entries]
        want = sorted([(p.start, p.size, p.windows_number) for p in d.partitions])
        if sorted(got) != want:
            raise ToolError(f"{d.where}: the table written reads back as {got}, not {want}")


def _replace_storage(root, staging):
    target = os.path.join(root, STORAGE)
    old = None
    if os.path.lexists(target):
        old = os.path.join(root, f".{STORAGE}.old.{os.getpid()}")
        os.rename(target, old)
    os.rename(staging, target)
    if old:
        shutil.rmtree(old, ignore_errors=True)


def read_profile(root):
    path = os.path.join(root, PROFILE)
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    try:
        doc = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ToolError(f"{path}: the present profile is not JSON ({e}); it is left alone")
    if not isinstance(doc, dict):
        raise ToolError(f"{path}: the present profile is not a JSON object; it is left alone")
    return doc


def write_profile(root, doc):
    path = os.path.join(root, PROFILE)
    temp = f"{path}.tmp.{os.getpid()}"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.rename(temp, path)
    fd = os.open(root, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def build(machine, root):
    os.makedirs(root, exist_ok=True)
    profile = read_profile(root)  # a broken profile stops the build before anything is made
    staging = os.path.join(root, f".{STORAGE}.new.{os.getpid()}")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    work = os.path.join(staging, ".work")
    os.makedirs(work)
    try:
        for d in machine.disks:
            image = os.path.join(staging, f"disk{d.number}.img")
            filesystems.make_image(image, d.size)
            tables.write_table(d, image, work)
        _check_tables(machine, staging)
        for v in machine.volumes:
            image = os.path.join(staging, f"vol{v.device_number}.img")
            filesystems.make_image(image, v.size)
            filesystems.format_volume(v, image)
            filesystems.copy_files(v, image, work)
            if v.steps:
                edit_steps.run_on_image(v.steps, image, work, f"{v.where}.steps")
        for d in machine.disks:
            for p in d.placements:
                _place(machine, staging, p)
        shutil.rmtree(work)
        # The formatters write some blocks of zeros; holes serve as well and copy for nothing.
        for name in sorted(n for n in os.listdir(staging) if n.endswith(".img")):
            run(["fallocate", "--dig-holes", os.path.join(staging, name)], where=f"{name}: fallocate")
        for v in machine.volumes:
            if v.files or v.steps:
                folder = _files_folder(root, staging, v)
                filesystems.copy_files_to_folder(v, folder)
                edit_steps.mirror_on_folder(v.steps, folder)
            elif files_root_of(v) is not None or any(len(m) == 3 for m in v.mounts):
                # An empty volume is writable too: what the agent writes onto it needs the folder.
                os.makedirs(_files_folder(root, staging, v), exist_ok=True)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    _replace_storage(root, staging)
    profile.update(machine.profile)
    profile["storage"] = storage_member(machine)
    write_profile(root, profile)


def copy(source, root):
    """Lays a built machine root onto another: its storage folder (sparse), its drive folders, and its
    storage member merged into the other root's profile."""
    source_profile = read_profile(source)
    member = source_profile.get("storage")
    if member is None:
        raise ToolError(f"{source}: no storage member in its profile")
    os.makedirs(root, exist_ok=True)
    profile = read_profile(root)
    staging = os.path.join(root, f".{STORAGE}.new.{os.getpid()}")
    shutil.rmtree(staging, ignore_errors=True)
    try:
        run(["cp", "-a", "--sparse=always", "--reflink=auto", os.path.join(source, STORAGE), staging],
            where=f"{source}: copy")
        drives = os.path.join(source, "drives")
        if os.path.isdir(drives):
            os.makedirs(os.path.join(root, "drives"), exist_ok=True)
            run(["cp", "-a", "--sparse=always", "--reflink=auto", drives + "/.", os.path.join(root, "drives")],
                where=f"{source}: copy")
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    _replace_storage(root, staging)
    for name, value in source_profile.items():  # the description's further members; the test's own win
        if name != "storage":
            profile.setdefault(name, value)
    profile["storage"] = member
    write_profile(root, profile)


def _resolve(root, path):
    return path if os.path.isabs(path) else os.path.join(root, path)


def _punch_hole(path, offset, length):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    fd = os.open(path, os.O_WRONLY)
    try:
        if libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0:
            raise ToolError(f"{path}: cannot punch a hole: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


def flatten(root, disk_number, out):
    """One disk as a single flat image: its base image with each volume image laid over its extents."""
    member = read_profile(root).get("storage") or {}
    disks = {d.get("number"): d for d in member.get("disks", [])}
    if disk_number not in disks:
        raise ToolError(f"{root}: the machine has no disk {disk_number}")
    disk = disks[disk_number]
    base = _resolve(root, disk["image"])
    sector_size = disk.get("sector_size", 512)
    table = None
    run(["cp", "--sparse=always", base, out], where="flatten")
    for v in member.get("volumes", []):
        if "partition" in v:
            if v["partition"].get("disk") != disk_number:
                continue
            if table is None:
                table = tables.read_table(base, sector_size)
            number = v["partition"].get("number")
            entry = next((e for e in table.entries if e.windows_number == number), None)
            if entry is None:
                raise ToolError(f"{root}: volume {v.get('guid')}: disk {disk_number} has no partition {number}")
            extents = [{"disk": disk_number, "offset": entry.start, "length": entry.size}]
        else:
            extents = v.get("extents", [])
        position = 0
        image = _resolve(root, v["image"])
        for e in extents:
            if e["disk"] == disk_number:
                # The extent is emptied first, so dd may leave the volume's zero blocks as holes.
                _punch_hole(out, e["offset"], e["length"])
                run(["dd", f"if={image}", f"of={out}", "bs=64K", "iflag=skip_bytes,count_bytes", "oflag=seek_bytes",
                     "conv=notrunc,sparse", "status=none", f"skip={position}", f"seek={e['offset']}",
                     f"count={e['length']}"], where="flatten")
            position += e["length"]


def volume_of(member, key, where):
    """The profile's volume that `key` names: a GUID ("{...}" or bare) or a mount ("C:", "C:\\",
    "D:\\Data\\"), compared without regard to case."""
    wanted = key.strip().lower()
    guid = wanted if wanted.startswith("{") else "{" + wanted + "}"
    mount = wanted if wanted.endswith("\\") else wanted + "\\"
    for v in member.get("volumes", []):
        if str(v.get("guid", "")).lower() == guid or mount in (m.lower() for m in v.get("mounts", [])):
            return v
    raise DescriptionError(f"{where}: the machine has no volume {key!r}")


def read_change_list(member, changes_path):
    """A change list checked whole: (where, the volume of `member` it names, its steps) per entry."""
    try:
        with open(changes_path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except OSError as e:
        raise DescriptionError(f"{changes_path}: {e.strerror}")
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise DescriptionError(f"{changes_path}: not JSON ({e})")
    if not isinstance(doc, list):
        raise DescriptionError(f"{changes_path}: a list of {{\"volume\", \"steps\"}} is expected")
    base_dir = os.path.dirname(os.path.abspath(changes_path))
    plan = []
    for i, item in enumerate(doc):
        where = f"[{i}]"
        item = object_of(item, where)
        if set(item) - {"volume", "steps"}:
            raise DescriptionError(f"{where}: unknown member {sorted(set(item) - {'volume', 'steps'})[0]!r}")
        volume = volume_of(member, text_of(item.get("volume"), f"{where}.volume"), f"{where}.volume")
        plan.append((where, volume, edit_steps.read_steps(item.get("steps"), f"{where}.steps", base_dir)))
    return plan


def edit(root, changes_path):
    """Runs a change list on a built machine: per volume, the edit steps on a copy of its image, which
    then replaces the image, and the same steps on its files root. A bad change list changes nothing; a
    failing step leaves that volume's image as it was."""
    member = read_profile(root).get("storage")
    if member is None:
        raise ToolError(f"{root}: no storage member in its profile")
    for where, volume, steps in read_change_list(member, changes_path):
        image = _resolve(root, volume["image"])
        staging = f"{image}.edit.{os.getpid()}"
        work = f"{image}.work.{os.getpid()}"
        os.makedirs(work, exist_ok=True)
        try:
            run(["cp", "--sparse=always", "--reflink=auto", image, staging], where=f"{where}: copy")
            edit_steps.run_on_image(steps, staging, work, f"{where}.steps")
            os.rename(staging, image)
        finally:
            shutil.rmtree(work, ignore_errors=True)
            if os.path.lexists(staging):
                os.unlink(staging)
        folder = volume.get("files_root")
        if folder is None:
            letters = [m[0] for m in volume.get("mounts", []) if len(m) == 3]
            folder = os.path.join("drives", letters[0].lower()) if letters else None
        if folder is not None:
            folder = _resolve(root, folder)
            os.makedirs(folder, exist_ok=True)
            edit_steps.mirror_on_folder(steps, folder)
