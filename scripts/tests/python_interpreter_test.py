#!/usr/bin/python3
"""Every test that ctest runs through a Python interpreter runs Debian's /usr/bin/python3, the one
scripts/install-deps provisions with python3-thrift and cbor2, never whatever python3 PATH finds
first. Usage: python_interpreter_test.py <build folder>"""
import json
import os
import subprocess
import sys

WANTED = "/usr/bin/python3"


def main():
    listing = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", sys.argv[1]],
                             check=True, capture_output=True, text=True).stdout
    wrong = []
    for test in json.loads(listing)["tests"]:
        command = test.get("command") or []
        if command and os.path.basename(command[0]).startswith("python") and command[0] != WANTED:
            wrong.append(f"{test['name']}: {command[0]}")
    for line in wrong:
        print(f"runs another interpreter than {WANTED}: {line}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
