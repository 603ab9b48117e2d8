#!/usr/bin/env python3
"""Boots the firmware images on a second, independent UEFI core (U-Boot's UEFI loader in QEMU).

Builds a FAT disk with the test application (tests/uboot/image), the firmware images and a boot
script, boots it twice (the second boot sees what the first stored on the disk) and judges each
boot only by the marker lines the application prints on the serial console: QEMU may end with
status 0 after a crash. Exit status: 0 all checks passed, 1 a check failed, 77 the core cannot run
here (QEMU or the ROM is missing), 2 a usage or build error.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

# Debian's u-boot-qemu; ZEMA_UBOOT_ROM names another build of the same ROM.
ROM = Path(os.environ.get("ZEMA_UBOOT_ROM", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"))
QEMU = "qemu-system-x86_64"
APP = "uboot_check.efi"
# Images whose entry expects another phase's services: loaded, never started.
LOAD_ONLY = frozenset({"s3_resume_module"})
# Images whose entry registers a package list with the core's HII database.
REGISTERS_PACKAGES = frozenset({"platform_settings_driver", "health_manager_driver"})
BOOTS = (1, 2)
# The PCD driver's databases (pcdgen's output) and the names the application reads them by.
PCD_FILES = {"dxe.bin": "pcd_dxe.bin", "pei.bin": "pcd_pei.bin", "pei_full.bin": "pcd_pei_full.bin"}
# The tokens whose defaults the application compares with what the PCD service answers: the
# screen resolution and the variable-backed token of the checks' own token file.
CHECKED_TOKENS = (40, 41, 50)
CHECKS_TOKENS = Path(__file__).resolve().parent / "pcd_tokens.json"
SKIP = 77

SECTOR = 512
PARTITION_START = 2048  # sectors: 1 MiB, where partitioning tools put the first partition
PARTITION_SECTORS = 40 * 2048  # 40 MiB: room for FAT32 with one-sector clusters
EFI_SYSTEM_PARTITION = 0xEF

MARKER = re.compile(r"@zema (start|pass|fail|pending|done)(?: (\S+))?(.*)$")
# Any SSE/AVX register or control-register operand in AT&T disassembly.
SSE_OPERAND = re.compile(r"%[xyz]mm\d+|\b(?:ld|st)mxcsr\b|\bfxrstor|\bfxsave")


@dataclasses.dataclass
class Verdict:
    passed: list[str]
    failed: list[str]  # "check: why"
    # Checks whose platform piece is not built yet ("check: why"): neither passed nor failed.
    pending: list[str] = dataclasses.field(default_factory=list)

    def ok(self) -> bool:
        return not self.failed and bool(self.passed)


def package_checks(name: str) -> list[str]:
    """A driver's list on the core: whole, its strings, the formset title and the languages."""
    return [f"{kind}:{name}" for kind in ("hii", "strings", "title", "languages")]


def expected_checks(images: list[str], boot: int) -> list[str]:
    checks = ["sse-disabled", "platform-layer", "hii-recorder", "pcd-layer"]
    for name in images:
        checks.append(f"load:{name}")
        if name not in LOAD_ONLY:
            checks.append(f"start:{name}")
        if name in REGISTERS_PACKAGES:
            checks += package_checks(name)
        if name == "pcd_driver":
            checks += ["pcd-get", "pcd-set"]
        if name == "vlan_config_driver":
            checks += ["network-layer", f"connect:{name}", *package_checks(name), "vlan-mac-title",
                       f"disconnect:{name}", f"reconnect:{name}", "vlan-refresh", f"disconnect-listed:{name}"]
    checks += ["preference-none", "preference-store"] if boot == 1 else ["preference-applied"]
    checks += ["pcd-set-variable", "variable-store" if boot == 1 else "variable-kept"]
    return checks


def judge_console(log: str, expected: list[str], boot: int) -> Verdict:
    """The verdict of one boot from its serial console text alone."""
    passed: list[str] = []
    failed: list[str] = []
    pending: list[str] = []
    seen: set[str] = set()
    started = done = False
    for raw in log.splitlines():
        line = raw.strip("\r\x00 ")
        match = MARKER.search(line)
        if not match:
            continue
        kind, name, rest = match.group(1), match.group(2) or "", match.group(3).strip()
        if kind in ("start", "done"):
            number = int(name[5:]) if re.fullmatch(r"boot=\d+", name) else None
            if number != boot:
                failed.append(f"{kind}: the application says {name or 'nothing'}, boot {boot} expected")
            elif kind == "start":
                started = True
            else:
                done = True
            continue
        if name in seen:
            failed.append(f"{name}: reported twice")
            continue
        seen.add(name)
        if name not in expected:
            failed.append(f"{name}: not a check this runner knows (update expected_checks)")
        elif kind == "pass":
            passed.append(name)
        elif kind == "pending":
            pending.append(f"{name}: {rest}")
        else:
            failed.append(f"{name}: {rest}")
    if not started:
        failed.append("application: never started (no start marker)")
    elif not done:
        failed.append("application: did not finish (no done marker: a crash, a hang or a reset)")
    for name in expected:
        if name not in seen:
            failed.append(f"{name}: no marker")
    return Verdict(passed, failed, pending)


def sse_instructions(disassembly: str) -> list[str]:
    """Lines of llvm-objdump output whose instruction uses an SSE register or state."""
    return [line.strip() for line in disassembly.splitlines() if "\t" in line and SSE_OPERAND.search(line)]


def check_no_sse(images: list[Path]) -> Verdict:
    """Every instruction of every image: the boots only cover the paths that ran."""
    objdump = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")
    if objdump is None:
        return Verdict([], ["no-sse-code: llvm-objdump is missing (package llvm)"])
    passed, failed = [], []
    for image in images:
        result = subprocess.run([objdump, "-d", str(image)], capture_output=True, text=True)
        found = sse_instructions(result.stdout)
        check = f"no-sse-code:{image.stem}"
        if result.returncode != 0 or "file format" not in result.stdout:
            failed.append(f"{check}: llvm-objdump failed: {result.stderr.strip()}")
        elif found:
            failed.append(f"{check}: {len(found)} SSE instructions, first: {found[0]}")
        else:
            passed.append(check)
    return Verdict(passed, failed)


def mbr(partition_start: int, partition_sectors: int) -> bytes:
    """A master boot record with one EFI system partition addressed by LBA only."""
    entry = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", EFI_SYSTEM_PARTITION, b"\xfe\xff\xff",
                        partition_start, partition_sectors)
    record = bytearray(SECTOR)
    struct.pack_into("<I", record, 440, 0x5A454D41)  # disk signature
    record[446:446 + len(entry)] = entry
    record[510:512] = b"\x55\xaa"
    return bytes(record)


def run_tool(args: list[str]) -> None:
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")


def token_defaults(tokens: Path) -> dict[int, int]:
    """The defaults of CHECKED_TOKENS in the token file pcdgen made the databases from."""
    entries = json.loads(tokens.read_text()).get("dxe", [])
    found = {e["number"]: int(e["default"]) for e in entries if e.get("number") in CHECKED_TOKENS}
    missing = [t for t in CHECKED_TOKENS if t not in found]
    if missing:
        raise RuntimeError(f"{tokens}: no DXE token {missing[0]}")
    return found


def boot_commands(boot: int, defaults: dict[int, int]) -> str:
    # bootargs become the application's load options: the boot number its markers carry and the
    # token defaults it compares with the PCD service's answers.
    expected = "".join(f" pcd{token}={value}" for token, value in sorted(defaults.items()))
    return (f"setenv bootargs boot={boot}{expected}\n"
            f"load virtio 0:1 0x2000000 {APP}\n"
            "bootefi 0x2000000\n"
            "reset\n")


def boot_script(work: Path, boot: int, defaults: dict[int, int]) -> Path:
    source = work / f"boot-{boot}.cmd"
    source.write_text(boot_commands(boot, defaults))
    script = work / f"boot-{boot}.scr"
    run_tool(["mkimage", "-A", "x86_64", "-O", "linux", "-T", "script", "-C", "none",
              "-n", f"zema boot {boot}", "-d", str(source), str(script)])
    return script


def build_disk(work: Path, files: list[Path]) -> Path:
    disk = work / "disk.img"
    disk.unlink(missing_ok=True)
    with disk.open("wb") as out:
        out.write(mbr(PARTITION_START, PARTITION_SECTORS))
        out.truncate((PARTITION_START + PARTITION_SECTORS) * SECTOR)
    run_tool(["mkfs.vfat", "-F", "32", "-s", "1", "-n", "ZEMA", "--offset", str(PARTITION_START),
              "-h", str(PARTITION_START), str(disk), str(PARTITION_SECTORS * SECTOR // 1024)])
    copy_to_disk(disk, files)
    return disk


def copy_to_disk(disk: Path, files: list[Path], names: list[str] | None = None) -> None:
    image = f"{disk}@@{PARTITION_START * SECTOR}"
    for index, path in enumerate(files):
        name = names[index] if names else path.name
        run_tool(["mcopy", "-o", "-i", image, str(path), f"::/{name}"])


def boot_qemu(disk: Path, log: Path, timeout: float) -> tuple[str, str]:
    """Console text of one boot and how QEMU ended."""
    args = [QEMU, "-accel", "tcg", "-bios", str(ROM), "-nographic", "-no-reboot", "-nic", "none",
            "-m", "512", "-drive", f"if=virtio,format=raw,file={disk}"]
    try:
        result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        text = result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")
        ending = f"qemu exited with status {result.returncode}"
    except subprocess.TimeoutExpired as expired:
        text = (expired.stdout or b"").decode("utf-8", "replace")
        ending = f"qemu stopped after the {timeout:.0f} s limit"
    log.write_text(text + f"\n[runner] {ending}\n")
    return text, ending


def missing_platform() -> str | None:
    """Why the core cannot boot here, or None when it can."""
    if shutil.which(QEMU) is None:
        return f"{QEMU} is not installed (package qemu-system-x86)"
    try:
        subprocess.run([QEMU, "-version"], stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        return f"{QEMU} cannot start: {error}"
    if not ROM.is_file():
        return f"{ROM} is missing (package u-boot-qemu)"
    for tool, package in (("mkimage", "u-boot-tools"), ("mkfs.vfat", "dosfstools"), ("mcopy", "mtools")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (package {package})"
    return None


def report(verdict: Verdict) -> None:
    for name in verdict.passed:
        print(f"  pass {name}")
    for what in verdict.pending:
        print(f"  pending {what}")
    for problem in verdict.failed:
        print(f"  FAIL {problem}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--probe", action="store_true", help="only say whether the core can boot here (0 or 77)")
    parser.add_argument("--firmware", type=Path, help="folder of the firmware images")
    parser.add_argument("--app", type=Path, help=f"the test application ({APP})")
    parser.add_argument("--work", type=Path, help="folder for the disk and the console logs")
    parser.add_argument("--pcd", type=Path, help="the folder of pcdgen's databases made from --tokens")
    parser.add_argument("--tokens", type=Path, default=CHECKS_TOKENS,
                        help="the token file the databases were made from")
    parser.add_argument("--timeout", type=float, default=90.0, help="seconds one boot may take")
    parser.add_argument("--keep", action="store_true", help="keep the logs and the disk after a pass too")
    args = parser.parse_args()

    why = missing_platform()
    if args.probe or why:
        print(f"uboot: skipped: {why}" if why else "uboot: QEMU and the ROM are here")
        return SKIP if why else 0
    if not (args.firmware and args.app and args.work and args.pcd):
        parser.error("--firmware, --app, --work and --pcd are needed")
    images = sorted(args.firmware.glob("*.efi"))
    pcd = args.pcd
    if not images or not args.app.is_file() or not (pcd / "dxe.bin").is_file():
        print(f"uboot: build first: {args.firmware}/*.efi, {args.app} and {pcd}/dxe.bin are needed", file=sys.stderr)
        return 2

    started = time.monotonic()
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    names = [image.stem for image in images]
    defaults = token_defaults(args.tokens)
    scripts = {boot: boot_script(work, boot, defaults) for boot in BOOTS}
    disk = build_disk(work, [args.app, *images])
    databases = [name for name in PCD_FILES if (pcd / name).is_file()]
    copy_to_disk(disk, [pcd / name for name in databases], [PCD_FILES[name] for name in databases])

    verdicts = [check_no_sse(images)]
    print("== static scan of the images")
    report(verdicts[-1])
    for boot in BOOTS:
        # The same disk every boot: only the script changes, the variable file stays.
        copy_to_disk(disk, [scripts[boot]], ["boot.scr"])
        log = work / f"console-{boot}.log"
        boot_started = time.monotonic()
        text, ending = boot_qemu(disk, log, args.timeout)
        verdict = judge_console(text, expected_checks(names, boot), boot)
        print(f"== boot {boot} ({time.monotonic() - boot_started:.1f} s, {ending})")
        report(verdict)
        verdicts.append(verdict)

    passed = sum(len(v.passed) for v in verdicts)
    failed = sum(len(v.failed) for v in verdicts)
    pending = sum(len(v.pending) for v in verdicts)
    ok = all(v.ok() for v in verdicts)
    print(f"uboot: {passed} passed, {failed} failed, {pending} skipped")
    print(f"uboot: wall time {time.monotonic() - started:.1f} s")
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"uboot: the console logs and the disk are kept in {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
