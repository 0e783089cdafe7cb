"""Partition tables on image files through the partitioning tools, written and read back.

512-byte disks are written with sfdisk; 4096-byte disks with fdisk -b 4096 fed the same script
(its "I" command), as sfdisk of util-linux 2.38 takes no sector size for a plain file. Reading
back gives the entries as the tools see them, with the partition numbers as Windows counts them.
"""

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass

from .description import MBR_EXTENDED

GPT_ATTR_NAMES = {0: "RequiredPartition", 1: "NoBlockIOProtocol", 2: "LegacyBIOSBootable"}


class ToolError(Exception):
    pass


def run(argv, stdin=None, where=""):
    """Runs a tool; its stderr and a non-zero status become a ToolError naming `where`."""
    try:
        r = subprocess.run(argv, input=stdin, capture_output=True)
    except OSError as e:
        raise ToolError(f"{where}: cannot run {argv[0]}: {e.strerror}")
    if r.returncode != 0:
        text = (r.stderr or r.stdout).decode("utf-8", "replace").strip()
        raise ToolError(f"{where}: {argv[0]} failed ({r.returncode}): {text}")
    return r.stdout


def attrs_text(value):
    words = [GPT_ATTR_NAMES[b] for b in sorted(GPT_ATTR_NAMES) if value >> b & 1]
    guid_bits = [str(b) for b in range(48, 64) if value >> b & 1]
    if guid_bits:
        words.append("GUID:" + ",".join(guid_bits))
    return " ".join(words)


def attrs_value(text):
    value = 0
    for word in text.split():
        if word.startswith("GUID:"):
            for bit in word[5:].split(","):
                value |= 1 << int(bit)
        else:
            names = {v: k for k, v in GPT_ATTR_NAMES.items()}
            if word not in names:
                raise ToolError(f"unknown partition attribute {word!r}")
            value |= 1 << names[word]
    return value


def script(disk):
    """The sfdisk script of a disk's table."""
    ss = disk.sector_size
    lines = []
    if disk.table == "gpt":
        lines += ["label: gpt", f"label-id: {disk.disk_id}", "unit: sectors", f"sector-size: {ss}",
                  f"first-lba: {disk.gpt_first_lba}", f"last-lba: {disk.gpt_last_lba}", "table-length: 128", ""]
        for p in disk.partitions:
            fields = [f"start={p.start // ss}", f"size={p.size // ss}", f"type={p.type}", f"uuid={p.uuid}"]
            if p.name:
                fields.append(f'name="{p.name}"')
            if p.attrs:
                fields.append(f'attrs="{attrs_text(p.attrs)}"')
            lines.append(", ".join(fields))
    else:
        lines += ["label: dos", f"label-id: {disk.disk_id}", "unit: sectors", f"sector-size: {ss}", ""]
        for p in sorted(disk.partitions, key=lambda p: p.slot):
            fields = [f"start={p.start // ss}", f"size={p.size // ss}", f"type={p.type}"]
            if p.active:
                fields.append("bootable")
            lines.append(", ".join(fields))
    return "\n".join(lines) + "\n"


def write_table(disk, image, work_dir):
    if disk.table == "raw":
        return
    text = script(disk)
    if disk.sector_size == 512:
        run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--wipe", "never", "--wipe-partitions", "never",
             image], stdin=text.encode(), where=disk.where)
    else:
        path = os.path.join(work_dir, f"disk{disk.number}.sfdisk")
        with open(path, "w") as f:
            f.write(text)
        out = run(["fdisk", "-b", str(disk.sector_size), "--wipe", "never", "--wipe-partitions", "never", image],
                  stdin=f"I\n{path}\nw\n".encode(), where=disk.where).decode("utf-8", "replace")
        # fdisk's dialogue ends well also when the script was refused; its answer says which.
        if "Script successfully applied" not in out:
            raise ToolError(f"{disk.where}: fdisk refused the table script: {out.strip()[-400:]}")


@dataclass
class Entry:
    slot: int
    windows_number: int
    start: int          # bytes
    size: int           # bytes
    type: str           # GPT: upper-case GUID; MBR: the type byte as two hex digits
    uuid: str = ""
    name: str = ""
    attrs: int = 0
    bootable: bool = False


@dataclass
class Table:
    label: str          # "gpt", "dos" or "" (none)
    id: str
    sector_size: int
    first_lba: int = 0
    last_lba: int = 0
    entries: list = None


_FIELD = re.compile(r'\s*([a-z-]+)(?:=("(?:[^"]*)"|[^,]*))?\s*(?:,|$)')


def parse_dump(text, sector_size):
    """Reads an sfdisk dump (sfdisk --dump, or fdisk's "O" command)."""
    header, entries = {}, []
    for line in text.splitlines():
        if not line.strip():
            continue
        m = re.match(r"^(\S+?)(\d+)\s*:\s*(.*)$", line)
        if m and "=" in m.group(3):
            fields = {}
            for k, v in _FIELD.findall(m.group(3)):
                fields[k] = v[1:-1] if v.startswith('"') else v.strip()
            entries.append((int(m.group(2)), fields))
        elif ":" in line:
            k, v = line.split(":", 1)
            header[k.strip()] = v.strip()
    ss = int(header.get("sector-size", sector_size))
    table = Table(label=header.get("label", ""), id=header.get("label-id", ""), sector_size=ss,
                  first_lba=int(header.get("first-lba", 0)), last_lba=int(header.get("last-lba", 0)), entries=[])
    number = 0
    for slot, f in sorted(entries, key=lambda e: e[0]):
        e = Entry(slot=slot, windows_number=0, start=int(f["start"]) * ss, size=int(f["size"]) * ss,
                  type=f["type"].upper() if table.label == "gpt" else "%02x" % int(f["type"], 16),
                  uuid=f.get("uuid", "").upper(), name=f.get("name", ""),
                  attrs=attrs_value(f.get("attrs", "")), bootable="bootable" in f)
        if table.label == "gpt" or int(e.type, 16) not in MBR_EXTENDED:
            number += 1
            e.windows_number = number
        table.entries.append(e)
    return table


def read_table(image, sector_size):
    """The table of a disk image as sfdisk (512) or fdisk -b 4096 sees it; label "" when none."""
    if sector_size == 512:
        r = subprocess.run(["sfdisk", "--dump", image], capture_output=True)
        if r.returncode != 0:
            return Table(label="", id="", sector_size=sector_size, entries=[])
        return parse_dump(r.stdout.decode("utf-8", "replace"), sector_size)
    with tempfile.TemporaryDirectory(prefix="mkmachine-") as tmp:
        path = os.path.join(tmp, "dump")
        subprocess.run(["fdisk", "-b", str(sector_size), image], input=f"O\n{path}\nq\n".encode(),
                       capture_output=True)
        if not os.path.exists(path):
            return Table(label="", id="", sector_size=sector_size, entries=[])
        with open(path) as f:
            return parse_dump(f.read(), sector_size)
