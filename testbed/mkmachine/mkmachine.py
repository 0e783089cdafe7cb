#!/usr/bin/env python3
"""Builds simulated machines' disks and volumes as sparse image files, for tests and the demo.

Usage:
  mkmachine.py build DESCRIPTION MACHINE_ROOT
      Makes the disk and volume images of a machine description under MACHINE_ROOT/storage/, copies
      the volumes' files into their files roots, and sets the "storage" member of
      MACHINE_ROOT/machine_profile.json (other members kept).
  mkmachine.py copy SOURCE_ROOT MACHINE_ROOT
      Lays a machine built under SOURCE_ROOT onto MACHINE_ROOT (sparse copies of its images and drive
      folders; its storage member merged into MACHINE_ROOT's profile).
  mkmachine.py edit MACHINE_ROOT CHANGES
      Runs a change list (JSON: [{"volume": "C:" or "{GUID}", "steps": [STEP, ...]}, ...]) on a built
      machine: each volume's image is edited through ntfs-edit and its files root kept in step.
  mkmachine.py flatten MACHINE_ROOT DISK OUT
      Writes disk number DISK as one flat image: its base image with each volume laid over it.

  mkmachine.py -h | --help
      Prints this text.

The description format is documented in README.md beside this script. Exit status: 0 done, 2 a fault
in the description or the command line (one line), 1 anything else (a tool that failed, a profile that is not
JSON); the message names the member at fault.
Only file access is needed: no loop devices, no mounts, no root rights.
"""

import os
import sys

# Run from the source tree by tests: no byte-code files left beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mkmachine_lib import description, machine_root  # noqa: E402
from mkmachine_lib.tables import ToolError  # noqa: E402


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0
    if len(argv) == 4 and argv[1] == "build":
        machine = description.load(argv[2])
        machine_root.build(machine, argv[3])
    elif len(argv) == 4 and argv[1] == "copy":
        machine_root.copy(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "edit":
        machine_root.edit(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "flatten":
        try:
            disk = int(argv[3])
        except ValueError:
            raise description.DescriptionError(f"flatten: {argv[3]!r} is not a disk number")
        machine_root.flatten(argv[2], disk, argv[4])
    else:
        sys.stderr.write("mkmachine: build, copy, edit or flatten with their arguments is wanted"
                         " (see mkmachine.py --help)\n")
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except description.DescriptionError as e:
        sys.stderr.write(f"mkmachine: {e}\n")
        sys.exit(2)
    except ToolError as e:
        sys.stderr.write(f"mkmachine: {e}\n")
        sys.exit(1)
    except OSError as e:
        sys.stderr.write(f"mkmachine: {e}\n")
        sys.exit(1)
