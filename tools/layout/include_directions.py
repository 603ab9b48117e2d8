#!/usr/bin/env python3
"""Checks that each part of the emulator includes only the parts below it.

The libraries' link lines catch a wrong direction only once a symbol crosses it; an include of a
header-only piece (a constant, an inline helper) would slip through, so the includes are read too.
Exit status 1 with one line per wrong include.
"""
import pathlib
import re
import sys

# What each part may include besides itself. The loader maps files and needs no machine, so it
# sits below the core, whose image services map through it; debug reads every part.
ALLOWED = {
    "base": set(),
    "loader": {"base"},
    "core": {"base", "loader"},
    "hii": {"base", "loader", "core"},
    "devices": {"base", "loader", "core"},
    "cpu": {"base", "loader", "core"},
    "pei": {"base", "loader", "core", "cpu", "devices"},
    "debug": {"base", "loader", "core", "hii", "devices", "cpu", "pei"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"emulator/([^/"]+)/[^"]+"', re.MULTILINE)
# Module headers the emulator may read: a module's public face, not its records.
MODULE_PRIVATE = {"vlan/vlan_driver.h", "pcd/pcd_database.h"}
MODULE_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+/[^"]+)"', re.MULTILINE)


def WrongIncludes(emulator: pathlib.Path) -> list[str]:
    wrong = []
    for source in sorted(emulator.rglob("*")):
        if source.suffix not in (".h", ".cpp") or not source.is_file():
            continue
        relative = source.relative_to(emulator)
        if len(relative.parts) != 2:
            wrong.append(f"{relative}: not inside a part folder")
            continue
        part = relative.parts[0]
        if part not in ALLOWED:
            wrong.append(f"{relative}: {part}/ is not a part of the emulator")
            continue
        text = source.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            other = match.group(1)
            if other != part and other not in ALLOWED[part]:
                wrong.append(f"{relative}: {part} includes {other} ({match.group(0).strip()})")
        for match in MODULE_INCLUDE.finditer(text):
            if match.group(1) in MODULE_PRIVATE:
                wrong.append(f"{relative}: includes the module's own header {match.group(1)}")
    return wrong


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    wrong = WrongIncludes(root / "emulator")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
