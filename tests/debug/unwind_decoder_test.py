# The frame decoder of tools/gdb/zema_unwind.py on routines written out as bytes: at every point of
# the prologue, body and epilogue, where the caller's rsp lies and where each pushed register is.
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["ZEMA_SOURCE_DIR"], "tools", "gdb"))
import zema_unwind  # noqa: E402

RSP = 0x7FFF0000
RBP = 0x7FFE8000

# push r15; push rsi; push rbx; sub rsp, 0x28; mov rax, rcx; call +0;
# add rsp, 0x28; pop rbx; pop rsi; pop r15; ret
PUSHES_AND_SUB = bytes.fromhex("4157 56 53 4883ec28 4889c8 e800000000 4883c428 5b 5e 415f c3".replace(" ", ""))
# push rbp; mov rbp, rsp; lea rsp, [r9-32]; and rsp, -16; call rax; mov rsp, rbp; pop rbp; ret
FRAME_POINTER = bytes.fromhex("55 4889e5 498d61e0 4883e4f0 ffd0 4889ec 5d c3".replace(" ", ""))
# push rbp; sub rsp, 0x30; lea rbp, [rsp+0x28]; mov rsp, rax; lea rsp, [rbp+8]; pop rbp; ret
LEA_FRAME = bytes.fromhex("55 4883ec30 488d6c2428 4889c4 488d6508 5d c3".replace(" ", ""))
# push rbx; sub rsp, 0x100 (imm32); jmp +0 (a branch of the body); jmp rax (a switch of the body);
# add rsp, 0x100; pop rbx; jmp rel32 (a tail call, out of the routine)
TAIL_CALL = bytes.fromhex("53 4881ec00010000 eb00 ffe0 4881c400010000 5b e910000000".replace(" ", ""))
# mov eax, 1; ret
LEAF = bytes.fromhex("b801000000 c3".replace(" ", ""))


class DecodeFrameTest(unittest.TestCase):
    # (routine, offset of pc, rsp, rbp, caller's rsp, {register: where it was pushed})
    CASES = [
        ("entry", PUSHES_AND_SUB, 0, RSP, RBP, RSP + 8, {}),
        ("one push", PUSHES_AND_SUB, 2, RSP, RBP, RSP + 16, {"r15": RSP}),
        ("two pushes", PUSHES_AND_SUB, 3, RSP, RBP, RSP + 24, {"r15": RSP + 8, "rsi": RSP}),
        ("before sub", PUSHES_AND_SUB, 4, RSP, RBP, RSP + 32, {"r15": RSP + 16, "rsi": RSP + 8, "rbx": RSP}),
        ("body", PUSHES_AND_SUB, 8, RSP, RBP, RSP + 72, {"r15": RSP + 56, "rsi": RSP + 48, "rbx": RSP + 40}),
        ("after call", PUSHES_AND_SUB, 16, RSP, RBP, RSP + 72, {"r15": RSP + 56, "rsi": RSP + 48, "rbx": RSP + 40}),
        ("first pop", PUSHES_AND_SUB, 20, RSP, RBP, RSP + 32, {"rbx": RSP, "rsi": RSP + 8, "r15": RSP + 16}),
        ("second pop", PUSHES_AND_SUB, 21, RSP, RBP, RSP + 24, {"rsi": RSP, "r15": RSP + 8}),
        ("rex pop", PUSHES_AND_SUB, 22, RSP, RBP, RSP + 16, {"r15": RSP}),
        ("at ret", PUSHES_AND_SUB, 24, RSP, RBP, RSP + 8, {}),
        # Once rbp holds the frame, rsp may be anything (here: a switched stack).
        ("frame pointer set", FRAME_POINTER, 4, RSP, RBP, RBP + 16, {"rbp": RBP}),
        ("switched stack", FRAME_POINTER, 14, 0x1000, RBP, RBP + 16, {"rbp": RBP}),
        ("frame pointer pop", FRAME_POINTER, 17, RBP, RBP, RBP + 16, {"rbp": RBP}),
        ("frame pointer before mov", FRAME_POINTER, 1, RSP, RBP, RSP + 16, {"rbp": RSP}),
        ("lea frame body", LEA_FRAME, 10, 0x2000, RBP, RBP + 24, {"rbp": RBP + 8}),
        ("lea rsp epilogue", LEA_FRAME, 13, 0x2000, RBP, RBP + 24, {"rbp": RBP + 8}),
        ("lea frame pop", LEA_FRAME, 17, RBP + 8, RBP, RBP + 24, {"rbp": RBP + 8}),
        ("imm32 body branch", TAIL_CALL, 8, RSP, RBP, RSP + 0x110, {"rbx": RSP + 0x100}),
        ("imm32 body switch", TAIL_CALL, 10, RSP, RBP, RSP + 0x110, {"rbx": RSP + 0x100}),
        ("tail call epilogue", TAIL_CALL, 12, RSP, RBP, RSP + 0x110, {"rbx": RSP + 0x100}),
        ("tail call pop", TAIL_CALL, 19, RSP, RBP, RSP + 16, {"rbx": RSP}),
        ("tail call jump", TAIL_CALL, 20, RSP, RBP, RSP + 8, {}),
        ("leaf", LEAF, 5, RSP, RBP, RSP + 8, {}),
    ]

    def test_cases(self):
        for name, code, offset, rsp, rbp, cfa, saved in self.CASES:
            with self.subTest(name):
                frame = zema_unwind.DecodeFrame(code, offset, rsp, rbp)
                self.assertEqual(hex(frame.cfa), hex(cfa))
                self.assertEqual(frame.return_address_at, cfa - 8)
                self.assertEqual({r: hex(a) for r, a in frame.saved.items()}, {r: hex(a) for r, a in saved.items()})

    def test_truncated_instructions_end_the_scan(self):
        # A sub whose immediate is cut off is no prologue instruction: the routine counts as a
        # leaf as far as the decoder read.
        frame = zema_unwind.DecodeFrame(bytes.fromhex("534881ec0001"), 6, RSP, RBP)
        self.assertEqual(frame.cfa, RSP + 16)
        self.assertEqual(frame.saved, {"rbx": RSP})


def Routines(image):
    """Each routine of a debug copy as llvm-objdump disassembles it: its bytes (padding included)
    and its instructions as (offset, mnemonic, operands), up to the first bytes that decode to no
    instruction (a jump table: what follows is data)."""
    listing = subprocess.run(["llvm-objdump", "-d", image], check=True, capture_output=True, text=True).stdout
    routines = []
    for line in listing.splitlines():
        if re.match(r"^[0-9a-f]+ <.*>:$", line):
            routines.append((line, bytearray(), []))
            in_data = False
            continue
        match = re.match(r"^\s*[0-9a-f]+:\s+((?:[0-9a-f]{2} )+)\s*(?:\t(\S+)(?:\t(.*))?)?$", line)
        if match and routines:
            code, instructions = routines[-1][1], routines[-1][2]
            in_data = in_data or match.group(2) == "<unknown>"
            if match.group(2) is not None and not in_data:
                operands = (match.group(3) or "").split("#")[0].strip()  # no "# imm = ..." comment
                instructions.append((len(code), match.group(2), operands))
            code.extend(bytes.fromhex(match.group(1).replace(" ", "")))
    return routines


def ExpectedFrames(instructions):
    """{offset: (entry rsp minus rsp, {register: entry rsp minus its slot})} before each
    instruction, from the disassembler's text: pushes and sub set the frame up, an epilogue (add
    rsp, pops, then ret or a jump) takes it down, and after it the body's frame holds again. None
    for a routine these text rules do not follow: one with a frame pointer, or a hand-written stub
    that pops in its body or pops what it never pushed."""
    frames = {}
    below, pushes, index = 0, {}, 0
    while index < len(instructions) and instructions[index][1] in ("pushq", "subq"):
        offset, mnemonic, operands = instructions[index]
        frames[offset] = (below, dict(pushes))
        if mnemonic == "pushq":
            below += 8
            pushes[operands.lstrip("%")] = below
        elif operands.endswith(", %rsp"):
            below += int(operands.split(",")[0].lstrip("$"))
        else:
            break
        index += 1
    body = (below, dict(pushes))
    state = body
    rest = instructions[index:]
    for (_, mnemonic, operands), following in zip(rest, rest[1:] + [(None, "", "")]):
        if mnemonic == "popq" and (operands.lstrip("%") not in pushes or following[1] not in ("popq", "retq", "jmp", "jmpq")):
            return None
    for offset, mnemonic, operands in rest:
        # rsp set from anything but an epilogue's add, or rbp set from rsp: a frame pointer
        if (operands.endswith(", %rsp") and mnemonic != "addq") or operands == "%rsp, %rbp":
            return None
        if mnemonic.startswith("l") and mnemonic.endswith(("ret", "retl", "retq", "jmpl")):
            return None
        frames[offset] = (state[0], dict(state[1]))
        if mnemonic == "addq" and operands.endswith(", %rsp"):
            state = (state[0] - int(operands.split(",")[0].lstrip("$")), state[1])
        elif mnemonic == "popq":
            remaining = dict(state[1])
            remaining.pop(operands.lstrip("%"), None)
            state = (state[0] - 8, remaining)
        elif mnemonic in ("retq", "jmp", "jmpq") and state != body:
            state = body
        elif mnemonic == "retq":
            state = body
    return frames


@unittest.skipUnless(shutil.which("llvm-objdump"), "llvm-objdump is not installed (packages.txt lists llvm)")
class RealImagesTest(unittest.TestCase):
    """The decoder against the disassembler on every instruction of every routine of the debug
    copies: where the caller's rsp lies and where each register still to be restored was saved."""

    def test_every_instruction_of_every_routine(self):
        directory = os.path.join(os.environ["ZEMA_FIRMWARE_DIR"], "debug")
        images = sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".efi"))
        self.assertTrue(images, directory)
        checked, routines, outside = 0, 0, []
        for image in images:
            for name, code, instructions in Routines(image):
                routines += 1
                frames = ExpectedFrames(instructions)
                if frames is None:
                    outside.append(name)
                    continue
                for offset, (below, pushes) in frames.items():
                    frame = zema_unwind.DecodeFrame(bytes(code), offset, RSP, RBP)
                    expected = {register: RSP + below - distance for register, distance in pushes.items()}
                    with self.subTest(image=os.path.basename(image), routine=name, offset=offset):
                        self.assertEqual(frame.cfa, RSP + below + 8)
                        self.assertEqual(frame.saved, expected)
                    checked += 1
        # The images hold thousands of instructions: a listing that parsed to nothing is a fault.
        self.assertGreater(checked, 1000)
        # Only the few hand-written stubs lie outside the convention's shape.
        self.assertLess(len(outside), routines // 20, outside)


if __name__ == "__main__":
    unittest.main()
