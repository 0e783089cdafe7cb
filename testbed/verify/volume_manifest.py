"""The files one volume of a simulated machine holds after a backup: its machine description's
"files" and "steps", then the entries of `mkmachine.py edit` change lists for that volume, applied
in order. Read with mkmachine's own readers, so every file's bytes (the pseudo-random "size" ones
too) are computed the one way mkmachine writes them. Paths match without regard to case, as NTFS
names do."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mkmachine"))

from mkmachine_lib import description, machine_root  # noqa: E402
from mkmachine_lib.members import DescriptionError  # noqa: E402

__all__ = ["DescriptionError", "load", "path_key"]


def _win(components):
    return "\\".join(components)


def path_key(components):
    return tuple(c.lower() for c in components)


def _pick_volume(machine, letter, where):
    """The description's volume that `letter` (a drive "C", "C:", a mount or a GUID) names; without
    one, the machine's only NTFS volume."""
    if letter is None:
        ntfs = [v for v in machine.volumes if v.fs == "ntfs"]
        if len(ntfs) != 1:
            raise DescriptionError(f"{where}: the machine has {len(ntfs)} NTFS volumes; --volume names one")
        return ntfs[0]
    key = letter if len(letter) != 1 else letter + ":"
    return machine.volumes[machine_root.volume_of(_members(machine), key, where)["index"]]


def _members(machine):
    # The description's volumes in the profile's form, so that change lists' own lookup (mount or
    # GUID) finds them.
    return {"volumes": [{"guid": v.guid, "mounts": v.mounts, "index": i} for i, v in enumerate(machine.volumes)]}


class _Files:
    """Path key -> (components as written, bytes, or None for a folder)."""

    def __init__(self):
        self.entries = {}

    def _parents(self, components, itself=False):
        for n in range(1, len(components) + (1 if itself else 0)):
            self.entries.setdefault(path_key(components[:n]), (components[:n], None))

    def _below(self, components):
        key = path_key(components)
        return [k for k in self.entries if k[:len(key)] == key]

    def apply(self, step):
        key = path_key(step.path) if step.path else None
        if step.op == "mkdir":
            self._parents(step.path, itself=True)
        elif step.op == "write":
            self._parents(step.path)
            self.entries[key] = (step.path, step.data)
        elif step.op == "append":
            old = self.entries.get(key)
            if old is None or old[1] is None:
                raise DescriptionError(f"{step.where}: appends to {_win(step.path)!r}, which is no file of the volume")
            self.entries[key] = (old[0], old[1] + step.data)
        elif step.op == "delete":
            for k in self._below(step.path):
                del self.entries[k]
        elif step.op == "rename":
            moved = {k: self.entries.pop(k) for k in self._below(step.path)}
            if not moved:
                raise DescriptionError(f"{step.where}: renames {_win(step.path)!r}, which the volume lacks")
            self._parents(step.to)
            n = len(step.path)
            for _, (components, data) in moved.items():
                new = step.to + components[n:]
                self.entries[path_key(new)] = (new, data)
        # times, attributes and lsn change no file's bytes.


def _change_steps(machine, volume, changes_path):
    try:
        entries = machine_root.read_change_list(_members(machine), changes_path)
    except DescriptionError as e:
        text = str(e)
        raise DescriptionError(text if text.startswith(changes_path) else f"{changes_path}{text}")
    return [step for _, named, steps in entries if machine.volumes[named["index"]] is volume for step in steps]


def load(description_path, letter, changes_paths):
    """{path key: (components, bytes)} of the volume's files (folders left out)."""
    machine = description.load(description_path)
    volume = _pick_volume(machine, letter, "--volume")
    files = _Files()
    for entry in volume.files:
        files._parents(entry.path)
        files.entries[path_key(entry.path)] = (entry.path, None if entry.directory else entry.data)
    steps = list(volume.steps)
    for path in changes_paths:
        steps += _change_steps(machine, volume, path)
    for step in steps:
        files.apply(step)
    return {k: v for k, v in files.entries.items() if v[1] is not None}
