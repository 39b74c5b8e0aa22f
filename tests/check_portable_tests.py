#!/usr/bin/env python3
"""Fails when a test of portable code includes a system header.

The tests of the portable code include the standard library, GoogleTest, Qt
and our own headers only; the operating-system calls they need sit in test
helpers of a backend, in a folder named for it (tests/support/posix/,
tests/platform/posix/, tests/e2e/posix/), which may include what that system
offers. A system header is any <name.h> that is not GoogleTest's: the C++
library and Qt name theirs without ".h", and the C library's are used in
their <cname> spelling.
"""
import pathlib
import re
import sys

BACKENDS = {"posix"}
ALLOWED_PREFIXES = ("gtest/", "gmock/")
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)


def main(top):
    tests = pathlib.Path(top) / "tests"
    faults = []
    for source in sorted(tests.rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        if BACKENDS.intersection(source.relative_to(tests).parts[:-1]):
            continue
        for header in INCLUDE.findall(source.read_text(errors="replace")):
            if header.endswith(".h") and not header.startswith(ALLOWED_PREFIXES):
                faults.append(f"{source.relative_to(top)}: includes <{header}>; "
                              "move the call into a backend's test helper")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
