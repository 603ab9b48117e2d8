#!/usr/bin/env python3
"""Damages firmware images and boots the machine on each, to show that no damage stops it.

Each run copies the firmware folder, damages one image in one way (code bytes, its entry made an
INT3, UD2, an endless loop or a call through a null pointer, its sections given other rights,
header bytes), boots zema-machine on it with a batch that drives every image, and sorts the
outcome: the machine ended with a status (it reported what failed), was killed by a signal, or
hung past the time limit. The last two are what must never happen; the exit status says whether
they did.

  damage_images.py --machine build/host/machine/zema-machine --firmware build/firmware [--runs N] [--seed S]

The first 55 runs give each kind of damage to each image once; later ones draw at random.
"""
import argparse
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

IMAGES = ["pcd_driver.efi", "platform_settings_driver.efi", "vlan_config_driver.efi", "health_manager_driver.efi",
          "s3_resume_module.efi"]
BATCH = "images; dh; pcd; forms; setup Down Enter Esc Down Enter Esc; s3"

# Instructions put at the entry point.
ENTRY_CODE = {
    "int3": b"\xcc",
    "ud2": b"\x0f\x0b",
    "endless-loop": b"\xeb\xfe",
    "null-call": b"\x31\xc0\xff\xd0",  # xor eax, eax; call rax
    "null-store": b"\x31\xc0\x89\x00",  # xor eax, eax; mov [rax], eax
    "divide-by-zero": b"\x31\xc9\xf7\xf1",  # xor ecx, ecx; div ecx
}


class Pe:
    def __init__(self, data):
        self.data = data
        self.lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        self.coff = self.lfanew + 4
        count, = struct.unpack_from("<H", data, self.coff + 2)
        optional_size, = struct.unpack_from("<H", data, self.coff + 16)
        self.optional = self.coff + 20
        self.entry, = struct.unpack_from("<I", data, self.optional + 16)
        table = self.optional + optional_size
        self.sections = []
        for i in range(count):
            at = table + 40 * i
            vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags, = struct.unpack_from("<I", data, at + 36)
            self.sections.append({"header": at, "rva": rva, "vsize": vsize, "raw_size": raw_size,
                                  "raw_at": raw_at, "flags": flags})

    def file_offset(self, rva):
        for s in self.sections:
            if s["rva"] <= rva < s["rva"] + s["raw_size"]:
                return s["raw_at"] + rva - s["rva"]
        return None

    def code(self):
        return [s for s in self.sections if s["flags"] & 0x20000000 and s["raw_size"]]


def damage(data, kind, rng):
    pe = Pe(data)
    if kind in ENTRY_CODE:
        at = pe.file_offset(pe.entry)
        code = ENTRY_CODE[kind]
        data[at:at + len(code)] = code
        return f"entry {kind}"
    if kind == "code-bytes":
        section = rng.choice(pe.code())
        spots = []
        for _ in range(rng.randint(1, 8)):
            at = section["raw_at"] + rng.randrange(section["raw_size"])
            data[at] = rng.randrange(256)
            spots.append(hex(at))
        return "code bytes at " + ",".join(spots)
    if kind == "section-rights":
        section = rng.choice(pe.sections)
        flags = section["flags"] ^ (rng.choice([0x20000000, 0x40000000, 0x80000000]))
        struct.pack_into("<I", data, section["header"] + 36, flags)
        return f"section at RVA {section['rva']:#x} flags {flags:#x}"
    if kind == "header-bytes":
        end = pe.sections[-1]["header"] + 40
        spots = []
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(end)
            data[at] = rng.randrange(256)
            spots.append(hex(at))
        return "header bytes at " + ",".join(spots)
    raise ValueError(kind)


KINDS = list(ENTRY_CODE) + ["code-bytes", "code-bytes", "code-bytes", "section-rights", "header-bytes"]


def run_once(machine, firmware, image, kind, rng, timeout, work, watchdog):
    folder = os.path.join(work, "firmware")
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(firmware, folder, symlinks=True)
    path = os.path.join(folder, image)
    data = bytearray(open(path, "rb").read())
    what = damage(data, kind, rng)
    with open(path, "wb") as out:
        out.write(data)
    command = [machine, "--firmware", folder, "--nv", os.path.join(work, "variables.json"), "--reset-nv",
               "--watchdog", str(watchdog), "--batch", BATCH]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hung", what, ""
    if result.returncode < 0:
        return "killed", what, result.stderr[-2000:]
    return ("booted" if result.returncode == 0 else "reported"), what, result.stderr[-300:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--machine", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a run counts as hung")
    parser.add_argument("--watchdog", type=int, default=2, help="the machine's watchdog, in seconds")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    outcomes = collections.Counter()
    bad = []
    with tempfile.TemporaryDirectory(prefix="zema-damage-") as work:
        for n in range(args.runs):
            image = IMAGES[n % len(IMAGES)]
            kind = KINDS[(n // len(IMAGES)) % len(KINDS)] if n < len(IMAGES) * len(KINDS) else rng.choice(KINDS)
            outcome, what, err = run_once(args.machine, args.firmware, image, kind, rng, args.timeout, work,
                                          args.watchdog)
            outcomes[(kind, outcome)] += 1
            if args.verbose or outcome in ("killed", "hung"):
                print(f"run {n}: {image}: {what}: {outcome}" + (f"\n{err}" if outcome == "killed" else ""))
            if outcome in ("killed", "hung"):
                bad.append(n)
    print(f"{args.runs} runs (seed {args.seed}):")
    for kind in dict.fromkeys(KINDS):
        counts = {o: outcomes[(kind, o)] for o in ("booted", "reported", "killed", "hung") if outcomes[(kind, o)]}
        print(f"  {kind:15} " + ", ".join(f"{o} {c}" for o, c in counts.items()))
    total = collections.Counter()
    for (kind, outcome), count in outcomes.items():
        total[outcome] += count
    print("  all             " + ", ".join(f"{o} {total[o]}" for o in ("booted", "reported", "killed", "hung")))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
