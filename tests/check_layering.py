#!/usr/bin/env python3
"""Fails when a folder includes a header of a folder it may not use, or a
portable file of the platform layer or the store includes a system header.

Each folder may include its own headers and those of the folders listed for
it (and, through them, nothing more: the list is the whole of what it uses).
The lists run one way, so the folders have no cycle.
"""
import pathlib
import re
import sys

ALLOWED = {
    # The operating-system services: what differs per system, and its portable headers.
    "platform": set(),
    # The registry and profile files, the same on every system, on the services.
    "store": {"platform"},
    "common": set(),
    "server/diagnostics": {"platform"},
    "server/config": {"platform", "store", "common", "server/diagnostics"},
    "server/logs": {"platform", "store", "server/config"},
    "server/http": {"platform", "server/diagnostics", "server/config", "server/logs"},
    "server/access": {"platform", "common", "server/config", "server/http"},
    "server/gateways": {"platform", "server/diagnostics", "server/config", "server/http"},
    "server/router": {"platform", "server/config", "server/http", "server/access", "server/gateways"},
    "server/runtime": {"platform", "store", "common", "server/diagnostics", "server/config", "server/logs", "server/http",
                       "server/gateways", "server/router"},
    "control_panel/form": {"platform"},
    "control_panel/panel": {"platform", "store", "common", "control_panel/form"},
    "control_panel/qt": {"control_panel/form", "control_panel/panel"},
    "control_panel/win32": {"platform", "control_panel/form", "control_panel/panel"},
    "tools/kelvoreg": {"platform", "store", "common", "control_panel/panel"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)


def folder_of(header, folders):
    for folder in sorted(folders, key=len, reverse=True):
        if header.startswith(folder + "/"):
            return folder
    return None


def main(top):
    top = pathlib.Path(top)
    faults = []
    for folder, allowed in ALLOWED.items():
        for source in sorted((top / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for header in INCLUDE.findall(source.read_text(errors="replace")):
                used = folder_of(header, ALLOWED)
                if used is None or used == folder or used in allowed:
                    continue
                if used.startswith(folder + "/"):  # a folder's own sub-folders (platform/posix)
                    continue
                faults.append(f"{source.relative_to(top)}: includes {header}, but {folder} may not use {used}")
    # The portable files of the platform layer, and the store on them, build
    # for every system: only the platform's backends' folders may include a
    # system's own <name.h> headers.
    for source in sorted((top / "platform").glob("*")) + sorted((top / "store").rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        for header in SYSTEM_INCLUDE.findall(source.read_text(errors="replace")):
            if header.endswith(".h"):
                faults.append(f"{source.relative_to(top)}: includes <{header}>, but portable code includes no "
                              "system header; move the call into a platform backend")
    # The lists themselves must not loop back.
    def reaches(start, goal, seen=()):
        return any(n == goal or (n not in seen and reaches(n, goal, seen + (n,))) for n in ALLOWED.get(start, ()))
    for folder in ALLOWED:
        if reaches(folder, folder):
            faults.append(f"{folder} uses itself through its own list")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
