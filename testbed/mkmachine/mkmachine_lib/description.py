"""A machine description read and checked whole before anything is written.

`load(path)` gives a `Machine`: disks with their partitions in table order, volumes with their
placement, device numbers and GUIDs resolved. Every fault in the description raises
`DescriptionError` naming the member at fault (for example "disks[0].partitions[2].size").
"""

import json
import os
import re
import uuid
from dataclasses import dataclass, field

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
FILE_SYSTEMS = {"ntfs", "fat32", "none"}
# Attribute bits the partitioning tools can set: required, no block I/O, legacy BIOS bootable, and the
# type-specific bits 48-63 (60 read-only, 62 hidden, 63 no drive letter on basic data partitions).
SETTABLE_ATTR_BITS = {0, 1, 2} | set(range(48, 64))
GPT_MAX_ENTRIES = 128
GPT_ENTRY_ARRAY_BYTES = GPT_MAX_ENTRIES * 128
MIB = 1 << 20

_SIZE = re.compile(r"^\s*(\d+)\s*(B|KiB|MiB|GiB|TiB|s)?\s*$")
_UNITS = {None: 1, "B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}
_GUID = re.compile(r"^\{?([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\}?$")
_DRIVE_MOUNT = re.compile(r"^[A-Za-z]:\\$")
_FOLDER_MOUNT = re.compile(r"^([A-Za-z]):\\(?:[^\\]+\\)+$")
_BAD_NAME_CHARS = set('/:*?"<>|\0')


class DescriptionError(Exception):
    pass


@dataclass
class FileEntry:
    path: list            # components of the Windows path below the volume root
    directory: bool
    data: bytes = b""


@dataclass
class Extent:
    disk: int
    offset: int
    length: int


@dataclass
class Volume:
    where: str
    fs: str
    size: int = 0
    label: str = ""
    cluster_size: int = 0          # 0: the formatter's default
    sector_size: int = 0
    serial: int = None
    hidden_sectors: int = None     # None: the partition's first sector (0 off a partition)
    guid: str = ""                 # lower case, with braces
    device_number: int = 0
    mounts: list = field(default_factory=list)
    enumerated: bool = True
    drive_type: int = 3
    files_root: str = None
    files: list = field(default_factory=list)
    overrides: dict = field(default_factory=dict)
    faults: dict = field(default_factory=dict)
    partition: tuple = None        # (disk number, partition number as Windows counts it)
    extents: list = field(default_factory=list)  # ordered extents; one for a partition volume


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


# ------------------------------------------------------------------------------------------------
# Member readers

def _obj(value, where):
    if not isinstance(value, dict):
        raise DescriptionError(f"{where}: an object is expected")
    return value


def _only(obj, where, allowed):
    unknown = sorted(set(obj) - set(allowed))
    if unknown:
        raise DescriptionError(f"{where}: unknown member {unknown[0]!r}")


def _int(value, where, lo=None, hi=None):
    if isinstance(value, bool) or not isinstance(value, int):
        raise DescriptionError(f"{where}: an integer is expected")
    if (lo is not None and value < lo) or (hi is not None and value > hi):
        raise DescriptionError(f"{where}: {value} is out of range")
    return value


def _bool(value, where):
    if not isinstance(value, bool):
        raise DescriptionError(f"{where}: true or false is expected")
    return value


def _text(value, where):
    if not isinstance(value, str):
        raise DescriptionError(f"{where}: a text is expected")
    return value


def parse_size(value, where, sector_size=None):
    """Bytes from an integer or a text such as "64KiB", "100MiB" or "2048s" (sectors)."""
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise DescriptionError(f"{where}: a size cannot be negative")
        return value
    if isinstance(value, str):
        m = _SIZE.match(value)
        if m:
            number, unit = int(m.group(1)), m.group(2)
            if unit == "s":
                if sector_size is None:
                    raise DescriptionError(f"{where}: sectors are not defined here")
                return number * sector_size
            return number * _UNITS[unit]
    raise DescriptionError(f"{where}: a size is expected (bytes, or a number with B, KiB, MiB, GiB, TiB or s)")


def _guid(value, where):
    m = _GUID.match(_text(value, where))
    if not m:
        raise DescriptionError(f"{where}: a GUID is expected")
    return m.group(1)


def _derived_guid(machine, what):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"mkmachine:{machine}:{what}"))


def _bytes_of(obj, where, base_dir, allowed_sources=("hex", "text", "base64", "file")):
    given = [k for k in allowed_sources if k in obj]
    if len(given) != 1:
        raise DescriptionError(f"{where}: exactly one of {', '.join(allowed_sources)} is expected")
    kind = given[0]
    value = obj[kind]
    if kind == "hex":
        try:
            return bytes.fromhex(_text(value, f"{where}.hex"))
        except ValueError:
            raise DescriptionError(f"{where}.hex: not hexadecimal")
    if kind == "text":
        return _text(value, f"{where}.text").encode("utf-8")
    if kind == "base64":
        import base64
        import binascii
        try:
            return base64.b64decode(_text(value, f"{where}.base64"), validate=True)
        except binascii.Error:
            raise DescriptionError(f"{where}.base64: not base64")
    path = os.path.join(base_dir, _text(value, f"{where}.file"))
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise DescriptionError(f"{where}.file: {e.strerror}: {path}")


# ------------------------------------------------------------------------------------------------
# Volumes

def _windows_path(text, where):
    components = text.split("\\")
    directory = components[-1] == ""
    if directory:
        components = components[:-1]
    if not components or any(c in ("", ".", "..") or set(c) & _BAD_NAME_CHARS for c in components):
        raise DescriptionError(f"{where}: {text!r} is not a relative Windows path")
    return components, directory


def _files(value, where, base_dir):
    if not isinstance(value, list):
        raise DescriptionError(f"{where}: a list is expected")
    files, seen = [], set()
    for i, entry in enumerate(value):
        w = f"{where}[{i}]"
        entry = _obj(entry, w)
        _only(entry, w, {"path", "text", "hex", "base64", "file", "size"})
        components, directory = _windows_path(_text(entry.get("path"), f"{w}.path"), f"{w}.path")
        key = tuple(c.lower() for c in components)
        if key in seen:
            raise DescriptionError(f"{w}.path: named twice")
        seen.add(key)
        if directory:
            if set(entry) - {"path"}:
                raise DescriptionError(f"{w}: a folder (path ending in '\\') takes no content")
            files.append(FileEntry(components, True))
        elif "size" in entry:
            if set(entry) - {"path", "size"}:
                raise DescriptionError(f"{w}: size and content are exclusive")
            import random
            n = parse_size(entry["size"], f"{w}.size")
            files.append(FileEntry(components, False, random.Random("\\".join(components)).randbytes(n)))
        else:
            files.append(FileEntry(components, False, _bytes_of(entry, w, base_dir)))
    # Parent folders come first, made implicitly when not listed.
    return files


VOLUME_MEMBERS = {"fs", "label", "cluster_size", "sector_size", "serial", "hidden_sectors", "guid",
                  "device_number", "mounts", "enumerated", "drive_type", "files_root", "files",
                  "overrides", "faults"}


def _volume(obj, where, base_dir, extra_allowed=()):
    _only(obj, where, VOLUME_MEMBERS | set(extra_allowed))
    fs = _text(obj.get("fs", "ntfs"), f"{where}.fs")
    if fs not in FILE_SYSTEMS:
        raise DescriptionError(f"{where}.fs: one of {', '.join(sorted(FILE_SYSTEMS))} is expected")
    v = Volume(where=where, fs=fs)
    v.label = _text(obj.get("label", ""), f"{where}.label")
    if fs == "fat32" and (len(v.label) > 11 or not v.label.isascii()):
        raise DescriptionError(f"{where}.label: a FAT label has at most 11 ASCII characters")
    if fs == "ntfs" and len(v.label) > 32:
        raise DescriptionError(f"{where}.label: an NTFS label has at most 32 characters")
    if "cluster_size" in obj:
        v.cluster_size = parse_size(obj["cluster_size"], f"{where}.cluster_size")
        if v.cluster_size <= 0 or v.cluster_size & (v.cluster_size - 1):
            raise DescriptionError(f"{where}.cluster_size: a power of two is expected")
    if "sector_size" in obj:
        v.sector_size = _int(obj["sector_size"], f"{where}.sector_size")
        if v.sector_size not in (256, 512, 1024, 2048, 4096):
            raise DescriptionError(f"{where}.sector_size: 256, 512, 1024, 2048 or 4096 is expected")
    if "serial" in obj:
        text = _text(obj["serial"], f"{where}.serial")
        digits = 16 if fs == "ntfs" else 8
        if not re.fullmatch(r"[0-9A-Fa-f]{1,%d}" % digits, text):
            raise DescriptionError(f"{where}.serial: at most {digits} hexadecimal digits are expected")
        v.serial = int(text, 16)
    if "hidden_sectors" in obj:
        v.hidden_sectors = _int(obj["hidden_sectors"], f"{where}.hidden_sectors", 0, 0xFFFFFFFF)
    if "guid" in obj:
        v.guid = "{" + _guid(obj["guid"], f"{where}.guid").lower() + "}"
    if "device_number" in obj:
        v.device_number = _int(obj["device_number"], f"{where}.device_number", 1, 100000)
    mounts = obj.get("mounts", [])
    if not isinstance(mounts, list):
        raise DescriptionError(f"{where}.mounts: a list is expected")
    for i, m in enumerate(mounts):
        m = _text(m, f"{where}.mounts[{i}]")
        if not (_DRIVE_MOUNT.match(m) or _FOLDER_MOUNT.match(m)):
            raise DescriptionError(f"{where}.mounts[{i}]: {m!r} is neither a drive (X:\\) nor a folder (X:\\path\\)")
        v.mounts.append(m)
    v.enumerated = _bool(obj.get("enumerated", True), f"{where}.enumerated")
    v.drive_type = _int(obj.get("drive_type", 3), f"{where}.drive_type", 0, 6)
    if "files_root" in obj:
        v.files_root = _text(obj["files_root"], f"{where}.files_root")
    v.files = _files(obj.get("files", []), f"{where}.files", base_dir)
    if v.files and fs != "ntfs":
        raise DescriptionError(f"{where}.files: files are copied into NTFS volumes only")
    v.overrides = _obj(obj.get("overrides", {}), f"{where}.overrides")
    v.faults = _obj(obj.get("faults", {}), f"{where}.faults")
    return v


# ------------------------------------------------------------------------------------------------
# Disks and partitions

def _partition_type(value, where, table):
    if table == "gpt":
        text = _text(value, where)
        return GPT_TYPES.get(text) or _guid(text, where).upper()
    if isinstance(value, str) and value in MBR_TYPES:
        return "%02x" % MBR_TYPES[value]
    if isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]{1,2}", value):
        value = int(value, 16)
    byte = _int(value, where, 1, 255) if not isinstance(value, str) else None
    if byte is None:
        raise DescriptionError(f"{where}: a type byte (0x07) or one of {', '.join(MBR_TYPES)} is expected")
    return "%02x" % byte


def _attrs(value, where):
    if isinstance(value, list):
        bits = [_int(b, f"{where}[{i}]", 0, 63) for i, b in enumerate(value)]
        number = sum(1 << b for b in set(bits))
    elif isinstance(value, str) and re.fullmatch(r"0x[0-9A-Fa-f]{1,16}", value):
        number = int(value, 16)
    else:
        number = _int(value, where, 0, (1 << 64) - 1)
    bad = [b for b in range(64) if number >> b & 1 and b not in SETTABLE_ATTR_BITS]
    if bad:
        raise DescriptionError(f"{where}: attribute bit {bad[0]} cannot be set (bits 0-2 and 48-63 can)")
    return number


PARTITION_MEMBERS = {"start", "size", "type", "active", "uuid", "name", "attrs", "logical", "volume"}


def _partition(obj, where, disk, base_dir, machine_name, slot):
    obj = _obj(obj, where)
    _only(obj, where, PARTITION_MEMBERS)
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
        p.uuid = _guid(obj["uuid"], f"{where}.uuid").upper() if "uuid" in obj else \
            _derived_guid(machine_name, f"disk{disk.number}/partition{slot}").upper()
        p.name = _text(obj.get("name", ""), f"{where}.name")
        if len(p.name.encode("utf-16-le")) > 72 or '"' in p.name or "\\" in p.name:
            raise DescriptionError(f"{where}.name: at most 36 characters, without '\"' or '\\'")
        p.attrs = _attrs(obj.get("attrs", 0), f"{where}.attrs")
    else:
        for member in ("uuid", "name", "attrs"):
            if member in obj:
                raise DescriptionError(f"{where}.{member}: GPT partitions only")
        p.active = _bool(obj.get("active", False), f"{where}.active")
        limit = 1 << 32
        if p.start // ss >= limit or p.size // ss >= limit:
            raise DescriptionError(f"{where}: an MBR entry holds at most 2^32-1 sectors")
        if int(p.type, 16) in MBR_EXTENDED:
            if "volume" in obj:
                raise DescriptionError(f"{where}.volume: an extended partition holds no volume")
        elif "logical" in obj:
            raise DescriptionError(f"{where}.logical: only an extended partition holds logical partitions")
    if "volume" in obj:
        p.volume = _volume(_obj(obj["volume"], f"{where}.volume"), f"{where}.volume", base_dir)
        if disk.table == "gpt":
            if p.volume.guid and p.volume.guid != "{" + p.uuid.lower() + "}":
                raise DescriptionError(f"{where}.volume.guid: a GPT volume takes its partition's unique GUID")
            p.volume.guid = "{" + p.uuid.lower() + "}"
        elif not p.volume.guid:
            p.volume.guid = "{" + _derived_guid(machine_name, f"disk{disk.number}/volume{slot}") + "}"
    return p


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
    obj = _obj(obj, where)
    _only(obj, where, DISK_MEMBERS)
    ss = _int(obj.get("sector_size", 512), f"{where}.sector_size")
    if ss not in (512, 4096):
        raise DescriptionError(f"{where}.sector_size: 512 or 4096 is expected")
    table = _text(obj.get("table", "raw"), f"{where}.table")
    if table not in ("mbr", "gpt", "raw"):
        raise DescriptionError(f"{where}.table: mbr, gpt or raw is expected")
    if "size" not in obj:
        raise DescriptionError(f"{where}.size: missing")
    number = _int(obj.get("number", index), f"{where}.number", 0, 1000)
    d = Disk(where=where, number=number, size=parse_size(obj["size"], f"{where}.size", ss),
             sector_size=ss, table=table, disk_id="",
             media_type=_int(obj.get("media_type", 12), f"{where}.media_type", 0, 255),
             writable=_int(obj.get("writable", 0), f"{where}.writable", 0),
             offline=_bool(obj.get("offline", False), f"{where}.offline"),
             faults=_obj(obj.get("faults", {}), f"{where}.faults"))
    if d.size % ss or d.size < 4 * ss:
        raise DescriptionError(f"{where}.size: a multiple of the sector size, at least 4 sectors, is expected")
    if table == "gpt" and d.gpt_last_lba < d.gpt_first_lba:
        raise DescriptionError(f"{where}.size: too small for a GPT")
    if table == "gpt":
        d.disk_id = _guid(obj["disk_id"], f"{where}.disk_id").upper() if "disk_id" in obj else \
            _derived_guid(machine_name, f"disk{number}").upper()
    elif table == "mbr":
        if "disk_id" in obj:
            text = _text(obj["disk_id"], f"{where}.disk_id")
            if not re.fullmatch(r"0x[0-9A-Fa-f]{1,8}", text):
                raise DescriptionError(f"{where}.disk_id: an MBR disk signature such as 0x1a2b3c4d is expected")
            d.disk_id = "0x%08x" % int(text, 16)
        else:
            d.disk_id = "0x" + _derived_guid(machine_name, f"disk{number}")[:8]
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
        item = _obj(item, w)
        _only(item, w, {"sector", "byte", "hex", "text", "base64", "file"})
        offset = _int(item.get("sector"), f"{w}.sector", 0) * ss + _int(item.get("byte", 0), f"{w}.byte", 0)
        data = _bytes_of(item, w, base_dir)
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
        item = _obj(item, w)
        _only(item, w, {"disk", "offset", "length", "repeat", "stride"})
        number = _int(item.get("disk"), f"{w}.disk", 0)
        if number not in disks:
            raise DescriptionError(f"{w}.disk: no disk {number}")
        disk = disks[number]
        ss = disk.sector_size
        offset = parse_size(item.get("offset"), f"{w}.offset", ss)
        length = parse_size(item.get("length"), f"{w}.length", ss)
        repeat = _int(item.get("repeat", 1), f"{w}.repeat", 1, 100000)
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


def _check_mounts(volumes):
    owner, drives = {}, set()
    for v in volumes:
        for m in v.mounts:
            if m.lower() in owner:
                raise DescriptionError(f"{v.where}.mounts: {m!r} is also a mount of {owner[m.lower()]}")
            owner[m.lower()] = v.where
            if _DRIVE_MOUNT.match(m):
                drives.add(m[0].lower())
    for v in volumes:
        for m in v.mounts:
            if _FOLDER_MOUNT.match(m) and m[0].lower() not in drives:
                raise DescriptionError(f"{v.where}.mounts: {m!r} lies on drive {m[0]}: that no volume has")
    guids = {}
    for v in volumes:
        if v.guid in guids:
            raise DescriptionError(f"{v.where}: volume GUID {v.guid} is also that of {guids[v.guid]}")
        guids[v.guid] = v.where


def load(path):
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except OSError as e:
        raise DescriptionError(f"{path}: {e.strerror}")
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise DescriptionError(f"{path}: not a JSON document: {e}")
    doc = _obj(doc, "description")
    _only(doc, "description", {"name", "comment", "disks", "volumes", "faults", "dos_names"})
    name = _text(doc.get("name", os.path.splitext(os.path.basename(path))[0]), "name")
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
        item = _obj(item, w)
        v = _volume(item, w, base_dir, extra_allowed={"extents"})
        v.extents = _extents(item.get("extents"), f"{w}.extents", disks)
        v.size = sum(e.length for e in v.extents)
        v.sector_size = v.sector_size or disks[v.extents[0].disk].sector_size
        if not v.guid:
            v.guid = "{" + _derived_guid(name, f"volume{i}") + "}"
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
    _check_mounts(volumes)
    volumes.sort(key=lambda v: v.device_number)
    return Machine(name=name, base_dir=base_dir, disks=sorted(disks.values(), key=lambda d: d.number),
                   volumes=volumes, faults=_obj(doc.get("faults", {}), "faults"),
                   dos_names=_obj(doc.get("dos_names", {}), "dos_names"))
