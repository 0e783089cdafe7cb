"""A machine description read and checked whole before anything is written.

`load(path)` gives a `Machine`: disks with their partitions in table order, volumes with their
placement, device numbers and GUIDs resolved. Every fault in the description raises
`DescriptionError` naming the member at fault (for example "disks[0].partitions[2].size").
"""

import json
import os
import re
from dataclasses import dataclass, field

from .members import (DescriptionError, boolean, bytes_of, derived_guid, guid_of, integer, object_of, only,
                      parse_size, text_of)
from .volume_description import Extent, Volume, check_mounts, read_volume

GPT_TYPES = {
    "esp": "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
    "msr": "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
    "recovery": "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC",
    "basic": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
    "ldm-metadata": "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
    "ldm-data": "AF9B60A0-1431-4F62-BC68-3311714A69AD",
}
MBR_TYPES = {"ntfs": 0x07, "fat32": 0x0C, "extended": 0x05}
MBR_EXTENDED = {0x05, 0x0F, 0x85}
# Attribute bits the partitioning tools can set: required, no block I/O, legacy BIOS bootable, and the
# type-specific bits 48-63 (60 read-only, 62 hidden, 63 no drive letter on basic data partitions).
SETTABLE_ATTR_BITS = {0, 1, 2} | set(range(48, 64))
GPT_MAX_ENTRIES = 128
GPT_ENTRY_ARRAY_BYTES = GPT_MAX_ENTRIES * 128


@dataclass
class Partition:
    where: str
    slot: int                      # number in the table as the partitioning tools count it
    windows_number: int            # 0 for an extended (container) partition
    start: int
    size: int
    type: str                      # GPT: upper-case GUID; MBR: the type byte as two hex digits
    active: bool = False
    uuid: str = ""
    name: str = ""
    attrs: int = 0
    logical: bool = False
    volume: Volume = None


@dataclass
class Placement:
    disk: int
    offset: int
    data: bytes
    where: str


@dataclass
class Disk:
    where: str
    number: int
    size: int
    sector_size: int
    table: str
    disk_id: str
    media_type: int
    writable: int
    offline: bool
    faults: dict
    partitions: list = field(default_factory=list)
    placements: list = field(default_factory=list)

    @property
    def gpt_first_lba(self):
        return 2 + GPT_ENTRY_ARRAY_BYTES // self.sector_size

    @property
    def gpt_last_lba(self):
        return self.size // self.sector_size - 2 - GPT_ENTRY_ARRAY_BYTES // self.sector_size


@dataclass
class Machine:
    name: str
    base_dir: str
    disks: list
    volumes: list                  # every volume, in device-number order
    faults: dict
    dos_names: dict
    vds: object = None             # the storage member's "vds" (the Virtual Disk Service), as it stands
    profile: dict = field(default_factory=dict)  # further members of machine_profile.json
    shadow_copy_faults: dict = None


def _profile_members(value):
    members = object_of(value, "profile")
    if "storage" in members:
        raise DescriptionError("profile.storage: the storage member is the builder's own")
    return members


# ------------------------------------------------------------------------------------------------
# Disks and partitions

def _partition_type(value, where, table):
    if table == "gpt":
        text = text_of(value, where)
        return GPT_TYPES.get(text) or guid_of(text, where).upper()
    if isinstance(value, str) and value in MBR_TYPES:
        return "%02x" % MBR_TYPES[value]
    if isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]{1,2}", value):
        value = int(value, 16)
    if isinstance(value, str):
        raise DescriptionError(f"{where}: a type byte (0x07) or one of {', '.join(MBR_TYPES)} is expected")
    return "%02x" % integer(value, where, 1, 255)


def _attrs(value, where):
    if isinstance(value, list):
        bits = [integer(b, f"{where}[{i}]", 0, 63) for i, b in enumerate(value)]
        number = sum(1 << b for b in set(bits))
    elif isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]{1,16}", value):
        number = int(value, 16)
    else:
        number = integer(value, where, 0, (1 << 64) - 1)
    bad = [b for b in range(64) if number >> b & 1 and b not in SETTABLE_ATTR_BITS]
    if bad:
        raise DescriptionError(f"{where}: attribute bit {bad[0]} cannot be set (bits 0-2 and 48-63 can)")
    return number


PARTITION_MEMBERS = {"start", "size", "type", "active", "uuid", "name", "attrs", "logical", "volume"}


def _partition(obj, where, disk, base_dir, machine_name, slot):
    obj = object_of(obj, where)
    only(obj, where, PARTITION_MEMBERS)
    ss = disk.sector_size
    for member in ("start", "size", "type"):
        if member not in obj:
            raise DescriptionError(f"{where}.{member}: missing")
    p = Partition(where=where, slot=slot, windows_number=0,
                  start=parse_size(obj["start"], f"{where}.start", ss),
                  size=parse_size(obj["size"], f"{where}.size", ss),
                  type=_partition_type(obj["type"], f"{where}.type", disk.table))
    for member in ("start", "size"):
        if getattr(p, member) % ss:
            raise DescriptionError(f"{where}.{member}: not a multiple of the sector size {ss}")
    if p.size == 0:
        raise DescriptionError(f"{where}.size: a partition cannot be empty")
    if disk.table == "gpt":
        for member in ("active", "logical"):
            if member in obj:
                raise DescriptionError(f"{where}.{member}: MBR partitions only")
        p.uuid = guid_of(obj["uuid"], f"{where}.uuid").upper() if "uuid" in obj else \
            derived_guid(machine_name, f"disk{disk.number}/partition{slot}").upper()
        p.name = text_of(obj.get("name", ""), f"{where}.name")
        if len(p.name.encode("utf-16-le")) > 72 or '"' in p.name or "\\" in p.name:
            raise DescriptionError(f"{where}.name: at most 36 characters, without '\"' or '\\'")
        p.attrs = _attrs(obj.get("attrs", 0), f"{where}.attrs")
    else:
        for member in ("uuid", "name", "attrs"):
            if member in obj:
                raise DescriptionError(f"{where}.{member}: GPT partitions only")
        p.active = boolean(obj.get("active", False), f"{where}.active")
        limit = 1 << 32
        if p.start // ss >= limit or p.size // ss >= limit:
            raise DescriptionError(f"{where}: an MBR entry holds at most 2^32-1 sectors")
        if int(p.type, 16) in MBR_EXTENDED:
            if "volume" in obj:
                raise DescriptionError(f"{where}.volume: an extended partition holds no volume")
        elif "logical" in obj:
            raise DescriptionError(f"{where}.logical: only an extended partition holds logical partitions")
    if "volume" in obj:
        p.volume = read_volume(object_of(obj["volume"], f"{where}.volume"), f"{where}.volume", base_dir)
        if disk.table == "gpt":
            if p.volume.guid and p.volume.guid != "{" + p.uuid.lower() + "}":
                raise DescriptionError(f"{where}.volume.guid: a GPT volume takes its partition's unique GUID")
            p.volume.guid = "{" + p.uuid.lower() + "}"
        elif not p.volume.guid:
            p.volume.guid = "{" + derived_guid(machine_name, f"disk{disk.number}/volume{slot}") + "}"
        _default_serial(p.volume)
    return p


def _default_serial(v):
    """A volume without a serial takes one from its GUID, so a rebuild gives the same images."""
    if v.serial is None and v.fs != "none":
        digits = v.guid.strip("{}").replace("-", "")
        v.serial = int(digits[:16] if v.fs == "ntfs" else digits[:8], 16)


def _check_inside(p, lo, hi, what):
    if p.start < lo or p.start + p.size > hi:
        raise DescriptionError(f"{p.where}: [{p.start}, {p.start + p.size}) lies outside {what} [{lo}, {hi})")


def _check_no_overlap(parts):
    ordered = sorted(parts, key=lambda p: p.start)
    for a, b in zip(ordered, ordered[1:]):
        if b.start < a.start + a.size:
            raise DescriptionError(f"{b.where}: overlaps {a.where}")


def _partitions(items, where, disk, base_dir, machine_name):
    if not isinstance(items, list):
        raise DescriptionError(f"{where}: a list is expected")
    ss = disk.sector_size
    parts = []
    if disk.table == "gpt":
        if len(items) > GPT_MAX_ENTRIES:
            raise DescriptionError(f"{where}: a GPT holds at most {GPT_MAX_ENTRIES} partitions")
        for i, item in enumerate(items):
            p = _partition(item, f"{where}[{i}]", disk, base_dir, machine_name, i + 1)
            _check_inside(p, disk.gpt_first_lba * ss, (disk.gpt_last_lba + 1) * ss, "the usable range")
            p.windows_number = i + 1
            parts.append(p)
        _check_no_overlap(parts)
        return parts
    if len(items) > 4:
        raise DescriptionError(f"{where}: an MBR holds at most 4 primary partitions (put more in 'logical')")
    logicals = []
    extended = None
    for i, item in enumerate(items):
        p = _partition(item, f"{where}[{i}]", disk, base_dir, machine_name, i + 1)
        _check_inside(p, ss, disk.size, "the disk after its MBR")
        parts.append(p)
        if int(p.type, 16) in MBR_EXTENDED:
            if extended is not None:
                raise DescriptionError(f"{p.where}: a second extended partition")
            extended = p
            inner = item.get("logical", [])
            if not isinstance(inner, list):
                raise DescriptionError(f"{p.where}.logical: a list is expected")
            for j, sub in enumerate(inner):
                w = f"{p.where}.logical[{j}]"
                if isinstance(sub, dict) and "logical" in sub:
                    raise DescriptionError(f"{w}.logical: logical partitions do not nest")
                q = _partition(sub, w, disk, base_dir, machine_name, 5 + len(logicals))
                if int(q.type, 16) in MBR_EXTENDED:
                    raise DescriptionError(f"{w}.type: an extended partition inside an extended one")
                # Each logical partition is preceded by its extended boot record.
                _check_inside(q, p.start + ss, p.start + p.size, "its extended partition")
                q.logical = True
                logicals.append(q)
    _check_no_overlap([p for p in parts])
    _check_no_overlap(logicals)
    number = 0
    for p in parts + logicals:
        if int(p.type, 16) not in MBR_EXTENDED:
            number += 1
            p.windows_number = number
    return parts + logicals


DISK_MEMBERS = {"number", "size", "sector_size", "table", "disk_id", "media_type", "writable",
                "offline", "faults", "partitions", "bytes"}


def _disk(obj, where, index, base_dir, machine_name):
    obj = object_of(obj, where)
    only(obj, where, DISK_MEMBERS)
    ss = integer(obj.get("sector_size", 512), f"{where}.sector_size")
    if ss not in (512, 4096):
        raise DescriptionError(f"{where}.sector_size: 512 or 4096 is expected")
    table = text_of(obj.get("table", "raw"), f"{where}.table")
    if table not in ("mbr", "gpt", "raw"):
        raise DescriptionError(f"{where}.table: mbr, gpt or raw is expected")
    if "size" not in obj:
        raise DescriptionError(f"{where}.size: missing")
    number = integer(obj.get("number", index), f"{where}.number", 0, 1000)
    d = Disk(where=where, number=number, size=parse_size(obj["size"], f"{where}.size", ss),
             sector_size=ss, table=table, disk_id="",
             media_type=integer(obj.get("media_type", 12), f"{where}.media_type", 0, 255),
             writable=integer(obj.get("writable", 0), f"{where}.writable", 0),
             offline=boolean(obj.get("offline", False), f"{where}.offline"),
             faults=object_of(obj.get("faults", {}), f"{where}.faults"))
    if d.size % ss or d.size < 4 * ss:
        raise DescriptionError(f"{where}.size: a multiple of the sector size, at least 4 sectors, is expected")
    if table == "gpt" and d.gpt_last_lba < d.gpt_first_lba:
        raise DescriptionError(f"{where}.size: too small for a GPT")
    if table == "gpt":
        d.disk_id = guid_of(obj["disk_id"], f"{where}.disk_id").upper() if "disk_id" in obj else \
            derived_guid(machine_name, f"disk{number}").upper()
    elif table == "mbr":
        if "disk_id" in obj:
            text = text_of(obj["disk_id"], f"{where}.disk_id")
            if not re.fullmatch(r"0x[0-9A-Fa-f]{1,8}", text):
                raise DescriptionError(f"{where}.disk_id: an MBR disk signature such as 0x1a2b3c4d is expected")
            d.disk_id = "0x%08x" % int(text, 16)
        else:
            d.disk_id = "0x" + derived_guid(machine_name, f"disk{number}")[:8]
    elif "disk_id" in obj:
        raise DescriptionError(f"{where}.disk_id: a RAW disk has no identifier")
    if table == "raw":
        if obj.get("partitions"):
            raise DescriptionError(f"{where}.partitions: a RAW disk has no partitions")
    else:
        d.partitions = _partitions(obj.get("partitions", []), f"{where}.partitions", d, base_dir, machine_name)
    items = obj.get("bytes", [])
    if not isinstance(items, list):
        raise DescriptionError(f"{where}.bytes: a list is expected")
    for i, item in enumerate(items):
        w = f"{where}.bytes[{i}]"
        item = object_of(item, w)
        only(item, w, {"sector", "byte", "hex", "text", "base64", "file"})
        offset = integer(item.get("sector"), f"{w}.sector", 0) * ss + integer(item.get("byte", 0), f"{w}.byte", 0)
        data = bytes_of(item, w, base_dir)
        if offset + len(data) > d.size:
            raise DescriptionError(f"{w}: ends past the disk")
        d.placements.append(Placement(number, offset, data, w))
    return d


def _extents(value, where, disks):
    if not isinstance(value, list) or not value:
        raise DescriptionError(f"{where}: a list of extents is expected")
    out = []
    for i, item in enumerate(value):
        w = f"{where}[{i}]"
        item = object_of(item, w)
        only(item, w, {"disk", "offset", "length", "repeat", "stride"})
        number = integer(item.get("disk"), f"{w}.disk", 0)
        if number not in disks:
            raise DescriptionError(f"{w}.disk: no disk {number}")
        disk = disks[number]
        ss = disk.sector_size
        offset = parse_size(item.get("offset"), f"{w}.offset", ss)
        length = parse_size(item.get("length"), f"{w}.length", ss)
        repeat = integer(item.get("repeat", 1), f"{w}.repeat", 1, 100000)
        stride = parse_size(item.get("stride", length), f"{w}.stride", ss)
        if repeat > 1 and stride < length:
            raise DescriptionError(f"{w}.stride: shorter than the length, the extents would overlap")
        if offset % ss or length % ss or stride % ss or length == 0:
            raise DescriptionError(f"{w}: offset, length and stride are non-zero multiples of the sector size {ss}")
        lo, hi = (disk.gpt_first_lba * ss, (disk.gpt_last_lba + 1) * ss) if disk.table == "gpt" else \
            ((ss if disk.table == "mbr" else 0), disk.size)
        for k in range(repeat):
            e = Extent(number, offset + k * stride, length)
            if e.offset < lo or e.offset + e.length > hi:
                raise DescriptionError(f"{w}: extent [{e.offset}, {e.offset + e.length}) lies outside disk {number}'s usable range")
            out.append(e)
    if len({disks[e.disk].sector_size for e in out}) > 1:
        raise DescriptionError(f"{where}: the extents lie on disks of different sector sizes")
    return out


def _extent_overlaps(volumes, disks):
    ranges = []
    for v in volumes:
        for e in v.extents:
            ranges.append((e.disk, e.offset, e.offset + e.length, v.where))
    for d in disks.values():
        for p in d.partitions:
            if p.logical:
                ranges.append((d.number, p.start - d.sector_size, p.start, f"{p.where} (its boot record)"))
    ranges.sort()
    for a, b in zip(ranges, ranges[1:]):
        if a[0] == b[0] and b[1] < a[2]:
            raise DescriptionError(f"{b[3]}: overlaps {a[3]} on disk {a[0]}")


def _number_devices(volumes):
    taken = {}
    for v in volumes:
        if v.device_number:
            if v.device_number in taken:
                raise DescriptionError(f"{v.where}.device_number: {v.device_number} is taken by {taken[v.device_number]}")
            taken[v.device_number] = v.where
    n = 1
    for v in volumes:
        if not v.device_number:
            while n in taken:
                n += 1
            v.device_number = n
            taken[n] = v.where


def load(path):
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except OSError as e:
        raise DescriptionError(f"{path}: {e.strerror}")
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise DescriptionError(f"{path}: not a JSON document: {e}")
    doc = object_of(doc, "description")
    only(doc, "description", {"name", "comment", "disks", "volumes", "faults", "dos_names", "vds", "profile",
                              "shadow_copy_faults"})
    name = text_of(doc.get("name", os.path.splitext(os.path.basename(path))[0]), "name")
    base_dir = os.path.dirname(os.path.abspath(path))
    items = doc.get("disks", [])
    if not isinstance(items, list) or not items:
        raise DescriptionError("disks: a list of at least one disk is expected")
    disks = {}
    for i, item in enumerate(items):
        d = _disk(item, f"disks[{i}]", i, base_dir, name)
        if d.number in disks:
            raise DescriptionError(f"disks[{i}].number: disk {d.number} is described twice")
        disks[d.number] = d
    volumes = []
    for d in sorted(disks.values(), key=lambda d: d.number):
        for p in sorted(d.partitions, key=lambda p: p.windows_number):
            if p.volume:
                p.volume.partition = (d.number, p.windows_number)
                p.volume.extents = [Extent(d.number, p.start, p.size)]
                p.volume.size = p.size
                p.volume.sector_size = p.volume.sector_size or d.sector_size
                if p.volume.hidden_sectors is None:
                    p.volume.hidden_sectors = p.start // p.volume.sector_size
                    if p.volume.hidden_sectors > 0xFFFFFFFF:
                        raise DescriptionError(f"{p.volume.where}: the partition starts past the boot sector's 32-bit hidden-sector count; give hidden_sectors")
                volumes.append(p.volume)
    spanned = doc.get("volumes", [])
    if not isinstance(spanned, list):
        raise DescriptionError("volumes: a list is expected")
    for i, item in enumerate(spanned):
        w = f"volumes[{i}]"
        item = object_of(item, w)
        v = read_volume(item, w, base_dir, extra_allowed={"extents"})
        v.extents = _extents(item.get("extents"), f"{w}.extents", disks)
        v.size = sum(e.length for e in v.extents)
        v.sector_size = v.sector_size or disks[v.extents[0].disk].sector_size
        if not v.guid:
            v.guid = "{" + derived_guid(name, f"volume{i}") + "}"
        _default_serial(v)
        if v.hidden_sectors is None:
            v.hidden_sectors = 0
        volumes.append(v)
    for v in volumes:
        if v.size % v.sector_size:
            raise DescriptionError(f"{v.where}: the volume's size is not a multiple of its sector size {v.sector_size}")
        if v.cluster_size and v.cluster_size < v.sector_size:
            raise DescriptionError(f"{v.where}.cluster_size: smaller than the sector size")
    _extent_overlaps(volumes, disks)
    _number_devices(volumes)
    check_mounts(volumes)
    volumes.sort(key=lambda v: v.device_number)
    return Machine(name=name, base_dir=base_dir, disks=sorted(disks.values(), key=lambda d: d.number),
                   volumes=volumes, faults=object_of(doc.get("faults", {}), "faults"),
                   dos_names=object_of(doc.get("dos_names", {}), "dos_names"),
                   vds=object_of(doc["vds"], "vds") if "vds" in doc else None,
                   profile=_profile_members(doc.get("profile", {})),
                   shadow_copy_faults=object_of(doc.get("shadow_copy_faults", {}), "shadow_copy_faults"))
