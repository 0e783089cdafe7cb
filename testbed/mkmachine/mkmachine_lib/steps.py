"""Edit steps on NTFS volumes: folders, file contents, deletes, renames, times, attributes and record
LSNs, run on the image by ntfs-edit (libntfs-3g on the image file; no mount) and mirrored in the
volume's files root, so the two stay in step. A description's volume lists them in "steps" (run after
its "files" when the machine is built); `mkmachine.py edit` runs a change list on a built machine.

ntfs-edit gives every file record a step rewrote an LSN above any the volume held, so change detection
sees exactly those records as changed.
"""

import datetime
import json
import os
import random
import shutil

from .members import DescriptionError, bytes_of, integer, object_of, only, parse_size, text_of

OPS = ("mkdir", "write", "append", "delete", "rename", "times", "attributes", "lsn")
ATTRIBUTE_NAMES = {"readonly": 0x1, "hidden": 0x2, "system": 0x4, "archive": 0x20, "normal": 0x80,
                   "temporary": 0x100, "offline": 0x1000, "not_content_indexed": 0x2000}
TIME_MEMBERS = ("created", "modified", "accessed")
_EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
_BAD_NAME_CHARS = set('/:*?"<>|\0')


class Step:
    def __init__(self, op, where, path=None, to=None, data=None, times=None, attributes=None, record=None,
                 lsn=None):
        self.op, self.where, self.path, self.to, self.data = op, where, path, to, data
        self.times, self.attributes, self.record, self.lsn = times or {}, attributes, record, lsn


def _path(value, where):
    text = text_of(value, where)
    components = [c for c in text.split("\\")]
    if components and components[-1] == "":
        components = components[:-1]
    if not components or any(c in ("", ".", "..") or set(c) & _BAD_NAME_CHARS for c in components):
        raise DescriptionError(f"{where}: {text!r} is not a relative Windows path")
    return components


def _filetime(value, where):
    """FILETIME from an integer or an ISO 8601 UTC text such as "2024-05-01T12:00:00Z"."""
    if isinstance(value, int) and not isinstance(value, bool):
        return integer(value, where, 0, (1 << 63) - 1)
    text = text_of(value, where)
    try:
        moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise DescriptionError(f"{where}: an ISO 8601 time (\"2024-05-01T12:00:00Z\") or a FILETIME is expected")
    if moment.tzinfo is None:
        raise DescriptionError(f"{where}: the time needs its zone (\"Z\" for UTC)")
    delta = moment - _EPOCH_1601
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def _attributes(value, where):
    if isinstance(value, list):
        bits = 0
        for i, name in enumerate(value):
            name = text_of(name, f"{where}[{i}]")
            if name not in ATTRIBUTE_NAMES:
                raise DescriptionError(f"{where}[{i}]: one of {', '.join(sorted(ATTRIBUTE_NAMES))} is expected")
            bits |= ATTRIBUTE_NAMES[name]
        return bits
    return integer(value, where, 0, 0xFFFFFFFF)


def read_steps(value, where, base_dir):
    if not isinstance(value, list):
        raise DescriptionError(f"{where}: a list is expected")
    steps = []
    for i, entry in enumerate(value):
        w = f"{where}[{i}]"
        entry = object_of(entry, w)
        ops = [op for op in OPS if op in entry]
        if len(ops) != 1:
            raise DescriptionError(f"{w}: exactly one of {', '.join(OPS)} is expected")
        op = ops[0]
        if op == "lsn":
            only(entry, w, {"lsn", "value"})
            steps.append(Step(op, w, record=integer(entry["lsn"], f"{w}.lsn", 0),
                              lsn=integer(entry.get("value"), f"{w}.value", -(1 << 63), (1 << 63) - 1)))
            continue
        path = _path(entry[op], f"{w}.{op}")
        if op in ("mkdir", "delete"):
            only(entry, w, {op})
            steps.append(Step(op, w, path=path))
        elif op in ("write", "append"):
            only(entry, w, {op, "text", "hex", "base64", "file", "size"})
            if "size" in entry:
                if len(entry) != 2:
                    raise DescriptionError(f"{w}: size and content are exclusive")
                n = parse_size(entry["size"], f"{w}.size")
                data = random.Random(f"{op}:" + "\\".join(path)).randbytes(n)
            else:
                data = bytes_of(entry, w, base_dir)
            steps.append(Step(op, w, path=path, data=data))
        elif op == "rename":
            only(entry, w, {op, "to"})
            steps.append(Step(op, w, path=path, to=_path(entry.get("to"), f"{w}.to")))
        elif op == "times":
            only(entry, w, {op, *TIME_MEMBERS})
            times = {k: _filetime(entry[k], f"{w}.{k}") for k in TIME_MEMBERS if k in entry}
            if not times:
                raise DescriptionError(f"{w}: one of {', '.join(TIME_MEMBERS)} is expected")
            steps.append(Step(op, w, path=path, times=times))
        else:
            only(entry, w, {op, "value"})
            steps.append(Step(op, w, path=path, attributes=_attributes(entry.get("value"), f"{w}.value")))
    return steps


def ntfs_edit_tool():
    from .tables import ToolError  # tables needs the description module, which reads steps
    given = os.environ.get("MKMACHINE_NTFS_EDIT")
    tool = given or shutil.which("ntfs-edit")
    if not tool or not os.access(tool, os.X_OK):
        raise ToolError("edit steps need the ntfs-edit tool (built with the tree): set MKMACHINE_NTFS_EDIT"
                        + (f"; {given} is not executable" if given else ""))
    return tool


def run_on_image(steps, image, work_dir, where):
    """Runs the steps on the NTFS image; returns ntfs-edit's lines (step, LSN, records)."""
    from .tables import run
    listing = []
    for i, s in enumerate(steps):
        item = {"op": s.op}
        if s.path is not None:
            item["path"] = "\\".join(s.path)
        if s.data is not None:
            source = os.path.join(work_dir, f"step{i}")
            with open(source, "wb") as f:
                f.write(s.data)
            item["from"] = source
        if s.to is not None:
            item["to"] = "\\".join(s.to)
        for k, t in s.times.items():
            item[k] = str(t)
        if s.attributes is not None:
            item["value"] = s.attributes
        if s.op == "lsn":
            item.update({"record": s.record, "lsn": str(s.lsn)})
        listing.append(item)
    steps_file = os.path.join(work_dir, "steps.json")
    with open(steps_file, "w", encoding="utf-8") as f:
        json.dump(listing, f)
    return run([ntfs_edit_tool(), image, steps_file], where=f"{where}: ntfs-edit")


def _host(folder, components, create_parents=False):
    """The host path of a volume path below the files root, each existing component matched without
    regard to case as the volume matches it."""
    path = folder
    for i, c in enumerate(components):
        candidate = os.path.join(path, c)
        if not os.path.lexists(candidate) and os.path.isdir(path):
            match = next((n for n in sorted(os.listdir(path)) if n.lower() == c.lower()), None)
            if match is not None:
                candidate = os.path.join(path, match)
        if create_parents and i < len(components) - 1:
            os.makedirs(candidate, exist_ok=True)
        path = candidate
    return path


def _filetime_to_unix(t):
    return (t - 116444736000000000) / 10_000_000


def mirror_on_folder(steps, folder):
    """The same steps on the files root (times as the host keeps them; attributes have no host form)."""
    for s in steps:
        if s.op == "mkdir":
            os.makedirs(_host(folder, s.path, create_parents=True), exist_ok=True)
        elif s.op in ("write", "append"):
            target = _host(folder, s.path, create_parents=True)
            with open(target, "ab" if s.op == "append" else "wb") as f:
                f.write(s.data)
        elif s.op == "delete":
            target = _host(folder, s.path)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.unlink(target)
        elif s.op == "rename":
            source = _host(folder, s.path)
            if os.path.lexists(source):
                os.rename(source, _host(folder, s.to, create_parents=True))
        elif s.op == "times":
            target = _host(folder, s.path)
            if os.path.lexists(target) and ("modified" in s.times or "accessed" in s.times):
                st = os.stat(target)
                atime = _filetime_to_unix(s.times["accessed"]) if "accessed" in s.times else st.st_atime
                mtime = _filetime_to_unix(s.times["modified"]) if "modified" in s.times else st.st_mtime
                os.utime(target, (atime, mtime))
