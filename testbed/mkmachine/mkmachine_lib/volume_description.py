"""The volumes of a machine description: file system, identity, mounts, files and the members
copied to the profile as they stand (overrides, faults)."""

import random
import re
from dataclasses import dataclass, field

from .members import DescriptionError, boolean, bytes_of, guid_of, integer, object_of, only, parse_size, text_of
from .steps import read_steps

FILE_SYSTEMS = {"ntfs", "fat32", "none"}
DRIVE_MOUNT = re.compile(r"^[A-Za-z]:\\$")
FOLDER_MOUNT = re.compile(r"^([A-Za-z]):\\(?:[^\\]+\\)+$")
_BAD_NAME_CHARS = set('/:*?"<>|\0')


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
    steps: list = field(default_factory=list)   # edit steps run after the files are in
    overrides: dict = field(default_factory=dict)
    faults: dict = field(default_factory=dict)
    partition: tuple = None        # (disk number, partition number as Windows counts it)
    extents: list = field(default_factory=list)  # ordered extents; one for a partition volume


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
        entry = object_of(entry, w)
        only(entry, w, {"path", "text", "hex", "base64", "file", "size"})
        components, directory = _windows_path(text_of(entry.get("path"), f"{w}.path"), f"{w}.path")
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
            n = parse_size(entry["size"], f"{w}.size")
            files.append(FileEntry(components, False, random.Random("\\".join(components)).randbytes(n)))
        else:
            files.append(FileEntry(components, False, bytes_of(entry, w, base_dir)))
    return files


VOLUME_MEMBERS = {"fs", "label", "cluster_size", "sector_size", "serial", "hidden_sectors", "guid",
                  "device_number", "mounts", "enumerated", "drive_type", "files_root", "files",
                  "steps", "overrides", "faults"}


def read_volume(obj, where, base_dir, extra_allowed=()):
    only(obj, where, VOLUME_MEMBERS | set(extra_allowed))
    fs = text_of(obj.get("fs", "ntfs"), f"{where}.fs")
    if fs not in FILE_SYSTEMS:
        raise DescriptionError(f"{where}.fs: one of {', '.join(sorted(FILE_SYSTEMS))} is expected")
    v = Volume(where=where, fs=fs)
    v.label = text_of(obj.get("label", ""), f"{where}.label")
    if fs == "fat32" and (len(v.label) > 11 or not v.label.isascii()):
        raise DescriptionError(f"{where}.label: a FAT label has at most 11 ASCII characters")
    if fs == "ntfs" and len(v.label) > 32:
        raise DescriptionError(f"{where}.label: an NTFS label has at most 32 characters")
    if "cluster_size" in obj:
        v.cluster_size = parse_size(obj["cluster_size"], f"{where}.cluster_size")
        if v.cluster_size <= 0 or v.cluster_size & (v.cluster_size - 1):
            raise DescriptionError(f"{where}.cluster_size: a power of two is expected")
    if "sector_size" in obj:
        v.sector_size = integer(obj["sector_size"], f"{where}.sector_size")
        if v.sector_size not in (256, 512, 1024, 2048, 4096):
            raise DescriptionError(f"{where}.sector_size: 256, 512, 1024, 2048 or 4096 is expected")
    if "serial" in obj:
        text = text_of(obj["serial"], f"{where}.serial")
        digits = 16 if fs == "ntfs" else 8
        if not re.fullmatch(r"[0-9A-Fa-f]{1,%d}" % digits, text):
            raise DescriptionError(f"{where}.serial: at most {digits} hexadecimal digits are expected")
        v.serial = int(text, 16)
    if "hidden_sectors" in obj:
        v.hidden_sectors = integer(obj["hidden_sectors"], f"{where}.hidden_sectors", 0, 0xFFFFFFFF)
    if "guid" in obj:
        v.guid = "{" + guid_of(obj["guid"], f"{where}.guid").lower() + "}"
    if "device_number" in obj:
        v.device_number = integer(obj["device_number"], f"{where}.device_number", 1, 100000)
    mounts = obj.get("mounts", [])
    if not isinstance(mounts, list):
        raise DescriptionError(f"{where}.mounts: a list is expected")
    for i, m in enumerate(mounts):
        m = text_of(m, f"{where}.mounts[{i}]")
        if not (DRIVE_MOUNT.match(m) or FOLDER_MOUNT.match(m)):
            raise DescriptionError(f"{where}.mounts[{i}]: {m!r} is neither a drive (X:\\) nor a folder (X:\\path\\)")
        v.mounts.append(m)
    v.enumerated = boolean(obj.get("enumerated", True), f"{where}.enumerated")
    v.drive_type = integer(obj.get("drive_type", 3), f"{where}.drive_type", 0, 6)
    if "files_root" in obj:
        # Below the machine root: the files are written there, and the machine root is copied whole.
        root = text_of(obj["files_root"], f"{where}.files_root")
        parts = root.split("/")
        if root.startswith("/") or "\\" in root or any(p in ("", ".", "..") for p in parts):
            raise DescriptionError(f"{where}.files_root: {root!r} is not a folder path below the machine root")
        v.files_root = root
    v.files = _files(obj.get("files", []), f"{where}.files", base_dir)
    if v.files and fs != "ntfs":
        raise DescriptionError(f"{where}.files: files are copied into NTFS volumes only")
    v.steps = read_steps(obj.get("steps", []), f"{where}.steps", base_dir)
    if v.steps and fs != "ntfs":
        raise DescriptionError(f"{where}.steps: edit steps run on NTFS volumes only")
    v.overrides = object_of(obj.get("overrides", {}), f"{where}.overrides")
    v.faults = object_of(obj.get("faults", {}), f"{where}.faults")
    return v


def check_mounts(volumes):
    owner, drives = {}, set()
    for v in volumes:
        for m in v.mounts:
            if m.lower() in owner:
                raise DescriptionError(f"{v.where}.mounts: {m!r} is also a mount of {owner[m.lower()]}")
            owner[m.lower()] = v.where
            if DRIVE_MOUNT.match(m):
                drives.add(m[0].lower())
    for v in volumes:
        for m in v.mounts:
            if FOLDER_MOUNT.match(m) and m[0].lower() not in drives:
                raise DescriptionError(f"{v.where}.mounts: {m!r} lies on drive {m[0]}: that no volume has")
    guids = {}
    for v in volumes:
        if v.guid in guids:
            raise DescriptionError(f"{v.where}: volume GUID {v.guid} is also that of {guids[v.guid]}")
        guids[v.guid] = v.where
