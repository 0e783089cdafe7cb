#!/usr/bin/env python3
# The analysis tool stand-in, installed as razira-analysis-tool.exe in a test's working folder.
# It records how it was started, names its work folder on standard output and leaves its results
# there, as the real tool does. Its behaviour comes from fake-analysis-tool.json in the working
# folder (every member optional):
#   exit_code        the exit code (default 0)
#   folder           the work folder to use (default: a new folder in the temporary folder)
#   line             the line printed instead of 'Using work folder "<folder>"\r\n'; "{folder}" in it
#                    stands for the folder
#   files            {name: text} created in the work folder (default a_mp.zip, b.zip, Analysis-Run.txt)
#   finish           false: no line after the work folder's
#   silent_seconds   sleeps this long after the work folder's line before the last one
#   linger_seconds   closes its output after the last line and sleeps this long before it exits
#   child_seconds    starts a child that sleeps this long (its pid written to fake-analysis-tool.child)
# It writes {"program": argv[0], "args": argv[1:], "pid": pid, "folder": folder} to
# fake-analysis-tool.run.json in the working folder before printing anything.
import json
import os
import subprocess
import sys
import tempfile
import time

DEFAULT_FILES = {
    "a_mp.zip": "PK-partial",
    "b.zip": "PK\x03\x04-results-archive",
    "Analysis-Run.txt": "analysis started\r\nanalysis done\r\n",
}


def main():
    try:
        with open("fake-analysis-tool.json", encoding="utf-8") as f:
            options = json.load(f)
    except FileNotFoundError:
        options = {}
    folder = options.get("folder") or tempfile.mkdtemp(prefix="analysis-")
    os.makedirs(folder, exist_ok=True)
    with open("fake-analysis-tool.run.json", "w", encoding="utf-8") as f:
        json.dump({"program": sys.argv[0], "args": sys.argv[1:], "pid": os.getpid(), "folder": folder}, f)
    for name, text in options.get("files", DEFAULT_FILES).items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode("utf-8"))
    if options.get("child_seconds"):
        child = subprocess.Popen(["sleep", str(options["child_seconds"])])
        with open("fake-analysis-tool.child", "w", encoding="utf-8") as f:
            f.write(str(child.pid))
    out = sys.stdout.buffer
    out.write(b"Analysis tool stand-in\r\n")
    line = options.get("line", 'Using work folder "{folder}"\r\n').replace("{folder}", folder)
    out.write(line.encode("utf-8"))
    out.flush()
    if options.get("silent_seconds"):
        time.sleep(options["silent_seconds"])
    if options.get("finish", True):
        out.write(b"Analysis finished\r\n")
    out.flush()
    if options.get("linger_seconds"):
        os.close(1)
        time.sleep(options["linger_seconds"])
    return int(options.get("exit_code", 0))


if __name__ == "__main__":
    sys.exit(main())
