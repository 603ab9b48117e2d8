#!/usr/bin/env python3
"""Checks (or, with --fix, applies) the house style of .clang-format on every C++ source of the tree.

The sources are the files git tracks (every .cpp and .h), or, outside a checkout, those below the
root but for build/. Exit status 1 with one line per file that differs from its formatted self.
"""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys

SUFFIXES = (".cpp", ".h")
# The style is the formatter's: another major version lays some lines out differently.
FORMATTERS = ("clang-format-14", "clang-format")


def Formatter() -> str:
    for name in FORMATTERS:
        found = shutil.which(name)
        if found:
            return found
    raise SystemExit("source_format: no clang-format on PATH (packages.txt lists clang-format)")


def Sources(root: pathlib.Path) -> list[pathlib.Path]:
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n.endswith(SUFFIXES)]
        return [root / n for n in sorted(names) if (root / n).is_file()]
    return sorted(p for p in root.rglob("*")
                  if p.suffix in SUFFIXES and p.is_file() and "build" not in p.relative_to(root).parts)


def Unformatted(root: pathlib.Path, sources: list[pathlib.Path]) -> list[str]:
    formatter = Formatter()

    def Differs(source: pathlib.Path) -> bool:
        original = source.read_bytes()
        formatted = subprocess.run([formatter, "--style=file", f"--assume-filename={source}"], input=original,
                                   capture_output=True, cwd=root, check=True).stdout
        return formatted != original

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        differs = list(pool.map(Differs, sources))
    return [str(s.relative_to(root)) for s, d in zip(sources, differs) if d]


def Fix(root: pathlib.Path, sources: list[pathlib.Path]) -> None:
    formatter = Formatter()
    for start in range(0, len(sources), 64):
        subprocess.run([formatter, "--style=file", "-i", *map(str, sources[start:start + 64])], cwd=root, check=True)


def main() -> int:
    root = pathlib.Path(os.environ.get("ZEMA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    sources = Sources(root)
    if "--fix" in sys.argv[1:]:
        Fix(root, sources)
        return 0
    wrong = Unformatted(root, sources)
    for name in wrong:
        print(f"{name}: not in the house style (./zema format lays it out)")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
