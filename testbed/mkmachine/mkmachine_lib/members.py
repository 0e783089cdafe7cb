"""Readers of a machine description's members: each checks its member and raises
`DescriptionError` naming it (for example "disks[0].partitions[2].size")."""

import base64
import binascii
import os
import re
import uuid

_SIZE = re.compile(r"^\s*(\d+)\s*(B|KiB|MiB|GiB|TiB|s)?\s*$")
_UNITS = {None: 1, "B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}
_GUID = re.compile(r"^\{?([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})\}?$")


class DescriptionError(Exception):
    pass


def object_of(value, where):
    if not isinstance(value, dict):
        raise DescriptionError(f"{where}: an object is expected")
    return value


def only(obj, where, allowed):
    unknown = sorted(set(obj) - set(allowed))
    if unknown:
        raise DescriptionError(f"{where}: unknown member {unknown[0]!r}")


def integer(value, where, lo=None, hi=None):
    if isinstance(value, bool) or not isinstance(value, int):
        raise DescriptionError(f"{where}: an integer is expected")
    if (lo is not None and value < lo) or (hi is not None and value > hi):
        raise DescriptionError(f"{where}: {value} is out of range")
    return value


def boolean(value, where):
    if not isinstance(value, bool):
        raise DescriptionError(f"{where}: true or false is expected")
    return value


def text_of(value, where):
    if not isinstance(value, str):
        raise DescriptionError(f"{where}: a text is expected")
    return value


# The largest size a file of the host can have: images and offsets beyond it cannot be made.
MAX_SIZE = (1 << 63) - 1


def parse_size(value, where, sector_size=None):
    """Bytes from an integer or a text such as "64KiB", "100MiB" or "2048s" (sectors), at most MAX_SIZE."""
    size = None
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise DescriptionError(f"{where}: a size cannot be negative")
        size = value
    elif isinstance(value, str):
        m = _SIZE.match(value)
        if m:
            number, unit = int(m.group(1)), m.group(2)
            if unit == "s" and sector_size is None:
                raise DescriptionError(f"{where}: sectors are not defined here")
            size = number * (sector_size if unit == "s" else _UNITS[unit])
    if size is None:
        raise DescriptionError(f"{where}: a size is expected (bytes, or a number with B, KiB, MiB, GiB, TiB or s)")
    if size > MAX_SIZE:
        raise DescriptionError(f"{where}: {size} bytes is more than an image can hold ({MAX_SIZE} bytes)")
    return size


def guid_of(value, where):
    m = _GUID.match(text_of(value, where))
    if not m:
        raise DescriptionError(f"{where}: a GUID is expected")
    return m.group(1)


def derived_guid(machine, what):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"mkmachine:{machine}:{what}"))


def bytes_of(obj, where, base_dir, allowed_sources=("hex", "text", "base64", "file")):
    given = [k for k in allowed_sources if k in obj]
    if len(given) != 1:
        raise DescriptionError(f"{where}: exactly one of {', '.join(allowed_sources)} is expected")
    kind = given[0]
    value = obj[kind]
    if kind == "hex":
        try:
            return bytes.fromhex(text_of(value, f"{where}.hex"))
        except ValueError:
            raise DescriptionError(f"{where}.hex: not hexadecimal")
    if kind == "text":
        return text_of(value, f"{where}.text").encode("utf-8")
    if kind == "base64":
        try:
            return base64.b64decode(text_of(value, f"{where}.base64"), validate=True)
        except binascii.Error:
            raise DescriptionError(f"{where}.base64: not base64")
    path = os.path.join(base_dir, text_of(value, f"{where}.file"))
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise DescriptionError(f"{where}.file: {e.strerror}: {path}")
