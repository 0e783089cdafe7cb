#!/usr/bin/env python3
"""Fails when product code prints a block record (rezeze::Data or DataList) whole: a printed Data
carries the raw block bytes. Log lines use rezeze::DescribeData instead.

usage: check_block_printing.py <source root>   scan the product folders
       check_block_printing.py --self-test     check the patterns on small samples
"""
import pathlib
import re
import sys

PRODUCT_DIRS = ["common", "protocol", "agent", "management", "updater", "tray", "quabbin", "Zirovad",
                "rerid", "rerid-tools", "winsim"]
DECLARATION = re.compile(r"\b(?:rezeze::)?(?:Data|DataList)\s*(?:const\s*)?[&*]?\s*(\w+)\s*[;=,)({]")
SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def offences(text):
    found = []
    names = {m.group(1) for m in DECLARATION.finditer(text)} - {"const", "override"}
    for name in names:
        n = re.escape(name)
        patterns = [
            rf"<<\s*\*?{n}\b(?!\s*(?:\.|->|\[|\())",  # streamed whole
            rf"\bto_string\(\s*\*?{n}\s*\)",         # thrift's to_string of the record
            rf"\b{n}\s*(?:\.|->)\s*printTo\s*\(",    # printTo
        ]
        for pattern in patterns:
            for match in re.finditer(pattern, text):
                line = text.count("\n", 0, match.start()) + 1
                found.append((line, name))
    return found


def self_test():
    bad = [
        "void f(const rezeze::Data& block) { std::ostringstream o; o << block; }",
        "rezeze::Data answer; LOG(\"%S\", apache::thrift::to_string(answer).c_str());",
        "void g(rezeze::DataList* many) { many->printTo(std::cerr); }",
    ]
    good = [
        "void f(const rezeze::Data& block) { LOG(\"%S\", rezeze::DescribeData(block).c_str()); }",
        "rezeze::Data answer; out << answer.dataLen << answer.volumeId;",
        "rezeze::Get request; out << request;",
    ]
    ok = all(offences(s) for s in bad) and not any(offences(s) for s in good)
    print("self-test", "passed" if ok else "FAILED")
    return 0 if ok else 1


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1])
    failures = 0
    for folder in PRODUCT_DIRS:
        for path in sorted((root / folder).rglob("*")) if (root / folder).is_dir() else []:
            if path.suffix in SUFFIXES and "tests" not in path.parts:
                for line, name in offences(path.read_text(errors="replace")):
                    print(f"{path}:{line}: block record '{name}' printed whole; use DescribeData")
                    failures += 1
    print(f"checked product sources: {failures} block record(s) printed whole")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
