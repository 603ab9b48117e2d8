#!/usr/bin/env python3
"""Runs .clusterfuzzlite/build.sh as a distributed fuzzing engine's builder runs it (CC, CXX,
CFLAGS, CXXFLAGS of an address-sanitizer build, LIB_FUZZING_ENGINE=-fsanitize=fuzzer, OUT and
WORK in a build folder), then checks what it left in $OUT: every target the asan build has, each
with a seed corpus, the images the booting targets load, and each target run once over its
unzipped seeds without a finding."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

# An address-sanitizer build of the builder: its compile flags.
SANITIZER_FLAGS = ("-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address "
                   "-fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--compiler", required=True, help="the C++ compiler of this build (clang++)")
    parser.add_argument("--folder", required=True, type=pathlib.Path, help="for $OUT and $WORK")
    parser.add_argument("--targets", required=True, type=pathlib.Path, help="the asan build's fuzz folder")
    args = parser.parse_args()

    out = args.folder.resolve() / "out"
    work = args.folder.resolve() / "work"
    shutil.rmtree(out, ignore_errors=True)
    cxx = args.compiler
    cc = cxx[:-2] if cxx.endswith("++") else cxx
    env = dict(os.environ, CC=cc, CXX=cxx, CFLAGS=SANITIZER_FLAGS, CXXFLAGS=SANITIZER_FLAGS,
               LIB_FUZZING_ENGINE="-fsanitize=fuzzer", OUT=str(out), WORK=str(work))
    # As the builder runs it: a copy in $SRC, run in the project's folder.
    with tempfile.TemporaryDirectory() as src:
        script = pathlib.Path(src) / "build.sh"
        shutil.copy(args.source / ".clusterfuzzlite" / "build.sh", script)
        build = subprocess.run(["bash", str(script)], env=dict(env, SRC=src), cwd=args.source,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if build.returncode != 0:
        print(build.stdout[-20000:])
        print(f"build.sh failed with status {build.returncode}")
        return 1

    expected = sorted(p.name for p in args.targets.glob("fuzz_*") if p.is_file() and os.access(p, os.X_OK))
    built = sorted(p.name for p in out.glob("fuzz_*") if p.is_file() and os.access(p, os.X_OK))
    failures = []
    if built != expected:
        failures.append(f"build.sh made {built}, the asan build has {expected}")
    for image in ("s3_resume_module.efi", "pcd_driver.efi", "pcd/dxe.bin", "debug/pcd_driver.efi"):
        if not (out / "zema_firmware" / image).is_file():
            failures.append(f"$OUT/zema_firmware/{image} is missing")

    # The booting targets find the images beside them: the build's own folder is out of reach.
    run_env = dict(os.environ, ZEMA_FIRMWARE="")
    for name in built:
        seeds = out / f"{name}_seed_corpus.zip"
        if not seeds.is_file():
            failures.append(f"{name}: no {seeds.name}")
            continue
        with tempfile.TemporaryDirectory() as corpus:
            with zipfile.ZipFile(seeds) as archive:
                archive.extractall(corpus)
                count = len(archive.namelist())
            if count == 0:
                failures.append(f"{name}: the seed corpus is empty")
                continue
            run = subprocess.run([str(out / name), "-runs=0", corpus], env=run_env, cwd=corpus,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            print(f"{name}: {count} seeds, exit {run.returncode}")
            if run.returncode != 0:
                print(run.stdout[-6000:])
                failures.append(f"{name} failed on its seed corpus (exit {run.returncode})")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
