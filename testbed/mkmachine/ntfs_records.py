#!/usr/bin/python3
"""Prints what libfsntfs (its Python binding, pyfsntfs) reads of an NTFS volume image, as one JSON
object: "records" maps each allocated file record's number to its LSN; "files" maps each path below
the root (backslashes; system files and streams left out) to its record, LSN, attribute flags, times
(FILETIME), size and whether it is a folder. A reader this tree did not write, for tests of images.

Usage: ntfs_records.py IMAGE
"""

import json
import sys

import pyfsntfs

RECORD_MASK = (1 << 48) - 1


def walk(entry, prefix, out):
    for i in range(entry.number_of_sub_file_entries):
        child = entry.get_sub_file_entry(i)
        name = child.name
        if prefix == "" and name.startswith("$"):
            continue
        path = f"{prefix}\\{name}" if prefix else name
        folder = child.has_directory_entries_index()
        out[path] = {"record": child.file_reference & RECORD_MASK, "lsn": child.journal_sequence_number,
                     "attributes": child.file_attribute_flags, "created": child.get_creation_time_as_integer(),
                     "modified": child.get_modification_time_as_integer(),
                     "accessed": child.get_access_time_as_integer(), "size": child.size, "folder": folder}
        if folder:
            walk(child, path, out)


def main(image):
    volume = pyfsntfs.volume()
    volume.open(image)
    records = {}
    for n in range(volume.number_of_file_entries):
        try:
            entry = volume.get_file_entry(n)
            if entry.is_allocated():
                records[str(n)] = entry.journal_sequence_number
        except OSError:
            continue
    files = {}
    walk(volume.get_root_directory(), "", files)
    volume.close()
    json.dump({"records": records, "files": files}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
