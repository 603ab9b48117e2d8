#!/usr/bin/env python3
"""Describe firmware images, volumes and firmware files.

PE32+ images: headers, sections, base relocations and imports, as llvm-readobj prints them, so
that the description is that of an independent reader rather than of our own loader. Firmware
volumes and files: their headers, files and sections, as fvtool --dump walks them.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

READOBJ_FLAGS = ["--file-headers", "--sections", "--coff-basereloc", "--coff-imports"]

SUBSYSTEMS = {
    10: "EFI application",
    11: "EFI boot-service driver",
    12: "EFI runtime driver",
    13: "EFI ROM",
}

# Section characteristics shown as words; the permissions are printed separately as rwx.
SECTION_CONTENT = {
    "IMAGE_SCN_CNT_CODE": "code",
    "IMAGE_SCN_CNT_INITIALIZED_DATA": "data",
    "IMAGE_SCN_CNT_UNINITIALIZED_DATA": "bss",
    "IMAGE_SCN_MEM_DISCARDABLE": "discardable",
    "IMAGE_SCN_MEM_SHARED": "shared",
}


class ImageError(Exception):
    """A file that cannot be described; the message names what is wrong."""


class Node:
    """One line of llvm-readobj output: `Key: value` or `Key [ value` / `Key {` with children."""

    def __init__(self, key, value=""):
        self.key, self.value, self.children = key, value, []

    def find(self, key):
        return next((c for c in self.children if c.key == key), None)

    def all(self, key):
        return [c for c in self.children if c.key == key]

    def get(self, key, default=None):
        node = self.find(key)
        return node.value if node is not None else default


OPEN = re.compile(r"^(?P<key>[^:\[{]*?)\s*(?P<brace>[\[{])\s*(?P<value>.*)$")
FIELD = re.compile(r"^(?P<key>[^:]+):\s*(?P<value>.*)$")


def parse_tree(text):
    root = Node("")
    stack = [root]
    for raw in text.splitlines():
        line = raw.strip()
        if not line:
            continue
        if line in ("}", "]"):
            if len(stack) > 1:
                stack.pop()
            continue
        opened = OPEN.match(line)
        if opened and (":" not in line or line.index(opened.group("brace")) < line.index(":")):
            node = Node(opened.group("key"), opened.group("value"))
            stack[-1].children.append(node)
            stack.append(node)
            continue
        field = FIELD.match(line)
        node = Node(field.group("key"), field.group("value")) if field else Node(line)
        stack[-1].children.append(node)
    return root


def hex_in(value):
    """The number in `NAME (0x1F)` or a bare `0x1F` / `31`."""
    match = re.search(r"\((0x[0-9A-Fa-f]+)\)", value) or re.match(r"\s*(0x[0-9A-Fa-f]+|\d+)", value)
    if not match:
        raise ImageError(f"cannot read a number from '{value}'")
    return int(match.group(1), 0)


def run_readobj(path):
    tool = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
    if tool is None:
        raise ImageError("llvm-readobj is not installed (Debian package llvm)")
    result = subprocess.run([tool, *READOBJ_FLAGS, path], capture_output=True, text=True)
    if result.returncode != 0:
        message = result.stderr.strip().splitlines()
        detail = message[-1] if message else f"exit status {result.returncode}"
        detail = re.sub(r"^\S*llvm-readobj(-\d+)?: error: ", "", detail)
        raise ImageError(f"llvm-readobj rejects it: {detail}")
    return result.stdout


def section_flags(node):
    flags = node.find("Characteristics")
    names = [c.key.split(" ")[0] for c in flags.children] if flags is not None else []
    perms = "".join(letter if f"IMAGE_SCN_MEM_{word}" in names else "-"
                    for letter, word in (("r", "READ"), ("w", "WRITE"), ("x", "EXECUTE")))
    words = [SECTION_CONTENT[n] for n in names if n in SECTION_CONTENT]
    value = hex_in(flags.value) if flags is not None else 0
    return f"{perms} 0x{value:08x} {' '.join(words)}".rstrip()


def describe(path):
    if not os.path.isfile(path):
        raise ImageError("no such file")
    tree = parse_tree(run_readobj(path))
    header = tree.find("ImageFileHeader")
    optional = tree.find("ImageOptionalHeader")
    if header is None or optional is None:
        raise ImageError(f"not a PE image (format {tree.get('Format', 'unknown')})")

    machine = header.get("Machine", "")
    machine_name = re.sub(r"^IMAGE_FILE_MACHINE_", "", machine.split(" ")[0])
    subsystem = hex_in(optional.get("Subsystem", "0"))
    lines = [
        f"{path}",
        f"  size:        {os.path.getsize(path)} bytes",
        f"  machine:     {machine_name} (0x{hex_in(machine):04x})",
        f"  subsystem:   {subsystem} ({SUBSYSTEMS.get(subsystem, 'not an EFI subsystem')})",
        f"  entry point: RVA 0x{hex_in(optional.get('AddressOfEntryPoint', '0')):x}",
        "  sections:",
        f"    {'name':<10}{'rva':>10}{'vsize':>10}{'raw':>10}  flags",
    ]
    sections = tree.find("Sections")
    for s in sections.all("Section") if sections is not None else []:
        name = s.get("Name", "?").split(" (")[0]
        lines.append(f"    {name:<10}{hex(hex_in(s.get('VirtualAddress', '0'))):>10}"
                     f"{hex(hex_in(s.get('VirtualSize', '0'))):>10}"
                     f"{hex(hex_in(s.get('RawDataSize', '0'))):>10}  {section_flags(s)}")

    relocs = tree.find("BaseReloc")
    types = [e.get("Type", "?") for e in relocs.all("Entry")] if relocs is not None else []
    counted = [t for t in types if t != "ABSOLUTE"]  # ABSOLUTE entries only pad a block
    by_type = ", ".join(f"{t} {counted.count(t)}" for t in sorted(set(counted)))
    lines.append(f"  relocations: {len(counted)}" + (f" ({by_type})" if by_type else ""))

    imports = [(kind, i) for kind in ("Import", "DelayImport") for i in tree.all(kind)]
    if not imports:
        lines.append("  imports:     none")
    else:
        lines.append("  imports:")
        for kind, i in imports:
            symbols = [sym.value.split(" (")[0] for sym in i.all("Symbol")]
            delay = " (delay-loaded)" if kind == "DelayImport" else ""
            lines.append(f"    {i.get('Name', '?')}{delay}: {', '.join(symbols) or '-'}")
    return "\n".join(lines)


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The image build makes fvtool for the build machine; the host build makes it too.
FVTOOL_CANDIDATES = [os.path.join(SOURCE_DIR, "build", preset, "tools", "fvtool", "fvtool") for preset in ("image", "host")]


def describe_firmware(path):
    """A volume or a firmware file, through fvtool --dump (which names what is damaged)."""
    tool = os.environ.get("ZEMA_FVTOOL") or next((c for c in FVTOOL_CANDIDATES if os.access(c, os.X_OK)), None)
    if tool is None:
        raise ImageError("fvtool is not built (./zema build image builds it)")
    result = subprocess.run([tool, "--dump", path], capture_output=True, text=True)
    if result.returncode != 0:
        problems = []
        for line in result.stdout.splitlines() + result.stderr.splitlines():
            for mark in ("problem: ", " refused: ", "fvtool: "):
                if mark in line:
                    problems.append(line.split(mark, 1)[1])
                    break
        raise ImageError("; ".join(problems) or f"fvtool exit status {result.returncode}")
    return result.stdout.rstrip("\n")


def is_firmware(path):
    """A volume (its "_FVH" signature) or a firmware file (named .ffs); anything else is read as an image."""
    with open(path, "rb") as f:
        head = f.read(44)
    return head[40:44] == b"_FVH" or path.endswith(".ffs")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zema image-info", description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="PE32+ image, firmware volume or firmware file to describe")
    args = parser.parse_args(argv)
    failed = False
    for index, path in enumerate(args.files):
        try:
            if os.path.isfile(path) and is_firmware(path):
                text = describe_firmware(path)
            else:
                text = describe(path)
        except ImageError as error:
            print(f"image-info: {path}: {error}", file=sys.stderr)
            failed = True
            continue
        print(("\n" if index else "") + text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
