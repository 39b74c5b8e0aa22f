#!/usr/bin/env python3
"""Fails when the map of the code or the contributor guide names a folder,
file or function that is not in the tree any more.

In docs/architecture.md and CONTRIBUTING.md, every name in backticks that
holds a "/" is a path that must exist; every one that reads as a name of the
code (a capital first letter, or Type::Member, or kConstant) must stand as a
whole word in a source file of the tree. Anything else in backticks (a
command, an expression) is left alone.
"""
import pathlib
import re
import sys

DOCS = ["docs/architecture.md", "CONTRIBUTING.md"]
SOURCE_FOLDERS = ["platform", "store", "common", "server", "control_panel", "tools", "tests", "bench", "scripts"]
SOURCE_SUFFIXES = {".h", ".cpp", ".py", ".sh", ".cmake", ".txt", ".in"}

INLINE_CODE = re.compile(r"`([^`\n]+)`")
CODE_NAME = re.compile(r"^(?:[A-Z][A-Za-z0-9_]*|k[A-Z][A-Za-z0-9_]*)(?:::[A-Za-z_][A-Za-z0-9_]*)*(?:\(\))?$")


def main(top):
    top = pathlib.Path(top)
    sources = []
    for folder in SOURCE_FOLDERS:
        for path in (top / folder).rglob("*"):
            if path.is_file() and (path.suffix in SOURCE_SUFFIXES or path.name == "CMakeLists.txt"):
                sources.append(path.read_text(errors="replace"))
    corpus = "\n".join(sources)
    faults = []
    for doc in DOCS:
        text = (top / doc).read_text()
        # Blocks of commands are not names.
        text = re.sub(r"^    .*$", "", text, flags=re.M)
        for name in sorted(set(INLINE_CODE.findall(text))):
            if " " in name:
                continue
            if "/" in name:
                path = name.rstrip("/")
                if not (top / path).exists():
                    faults.append(f"{doc}: names {name}, which is not in the tree")
                continue
            if not CODE_NAME.match(name):
                continue
            parts = name.removesuffix("()").split("::")
            for part in parts:
                if not re.search(r"\b" + re.escape(part) + r"\b", corpus):
                    faults.append(f"{doc}: names {name}, but no source holds {part}")
                    break
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
