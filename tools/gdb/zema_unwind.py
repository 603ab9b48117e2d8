# The images carry no unwind information that gdb reads in a Linux process, so their frames are
# worked out from the code itself. Every routine of an image follows the x64 calling convention's
# frame shape: pushes of the non-volatile registers it uses, then `sub rsp, N` (or `push rbp;
# mov rbp, rsp` in the hand-written stubs), and its epilogues undo that in reverse and nothing
# else. So the caller's rsp, rip and saved registers follow from how much of the prologue has run
# at pc, or, when pc lies in an epilogue, from the pops still to come. The few hand-written CPU
# stubs that push or pop in their bodies are not followed there.
#
# The decoding (DecodeFrame) needs no gdb, so it is tested on byte strings; ImageUnwinder applies it
# to the frames whose pc lies in a mapped image's debug copy.

REGISTERS = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")
# What a routine of an image must hand back unchanged (rsp aside, which the frame itself gives).
NON_VOLATILE = ("rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15")

# A prologue is short; past this many bytes the scan gives up rather than misread a body.
MAX_PROLOGUE = 64
MAX_EPILOGUE = 48


class Instruction:
    """One decoded instruction of a frame's set-up or tear-down: kind, length, register, amount."""

    def __init__(self, kind, length, register=None, amount=0):
        self.kind = kind
        self.length = length
        self.register = register
        self.amount = amount


def _immediate(code, at, size):
    if len(code) - at < size:
        return None
    return int.from_bytes(code[at:at + size], "little", signed=True)


def DecodeInstruction(code, at):
    """The frame instruction at code[at:], or None when it is none of them."""
    rest = len(code) - at
    if rest < 1:
        return None
    rex_b = 0
    prefix = 0
    op = code[at]
    if op in (0x41, 0x48, 0x49) and rest >= 2:
        prefix, op = op, code[at + 1]
        rex_b = 8 if prefix & 1 else 0
    skip = 1 if prefix else 0
    if prefix in (0, 0x41):
        if 0x50 <= op <= 0x57:
            return Instruction("push", skip + 1, REGISTERS[rex_b + op - 0x50])
        if 0x58 <= op <= 0x5F:
            return Instruction("pop", skip + 1, REGISTERS[rex_b + op - 0x58])
    if prefix == 0 and op == 0xC3:
        return Instruction("ret", 1)
    # jmp rel8 / rel32: a tail call when it ends an epilogue or leaves the routine
    if prefix == 0 and op in (0xEB, 0xE9):
        size = 1 if op == 0xEB else 4
        value = _immediate(code, at + 1, size)
        if value is None:
            return None
        # amount: the target, relative to the routine's start
        return Instruction("jmp", 1 + size, amount=at + 1 + size + value)
    # jmp through a register or memory: the convention marks one that ends an epilogue with REX.W;
    # without it, it is a switch of the body
    if op == 0xFF and rest - skip >= 2 and (code[at + skip + 1] >> 3) & 7 == 4:
        modrm = code[at + skip + 1]
        length = skip + 2 + {0: 0, 1: 1, 2: 4, 3: 0}[modrm >> 6] + (4 if modrm & 0xC7 == 0x05 else 0)
        if modrm >> 6 != 3 and modrm & 7 == 4:
            length += 1  # SIB
        return Instruction("tail jmp" if prefix & 0x08 else "jmp", length, amount=None)
    if prefix != 0x48 or rest < 3:
        return None
    modrm = code[at + 2]
    # sub/add rsp, imm8 or imm32
    if op in (0x83, 0x81) and modrm in (0xEC, 0xC4):
        size = 1 if op == 0x83 else 4
        value = _immediate(code, at + 3, size)
        if value is None:
            return None
        return Instruction("sub" if modrm == 0xEC else "add", 3 + size, "rsp", value)
    # mov rbp, rsp / mov rsp, rbp (either encoding)
    if (op, modrm) in ((0x89, 0xE5), (0x8B, 0xEC)):
        return Instruction("frame", 3, "rbp", 0)
    if (op, modrm) in ((0x89, 0xEC), (0x8B, 0xE5)):
        return Instruction("unframe", 3, "rbp", 0)
    if op == 0x8D:
        # lea rbp, [rsp + disp] (SIB 0x24) / lea rsp, [rbp + disp]
        if modrm in (0x6C, 0xAC) and rest >= 4 and code[at + 3] == 0x24:
            size = 1 if modrm == 0x6C else 4
            value = _immediate(code, at + 4, size)
            return None if value is None else Instruction("frame", 4 + size, "rbp", value)
        if modrm in (0x65, 0xA5):
            size = 1 if modrm == 0x65 else 4
            value = _immediate(code, at + 3, size)
            return None if value is None else Instruction("unframe", 3 + size, "rbp", value)
    return None


class Frame:
    """Where the caller's state lies: cfa is the caller's rsp after the return (the return
    address at cfa - 8); saved maps a register to the address it was pushed at."""

    def __init__(self, cfa, saved):
        self.cfa = cfa
        self.saved = saved

    @property
    def return_address_at(self):
        return self.cfa - 8


def _leaves(jump, code):
    """Whether a jump is a tail call: its target lies outside the routine. An indirect jump may
    be a switch of the body, so only an epilogue before it makes it one."""
    return jump.amount is not None and not 0 <= jump.amount < len(code)


def _in_epilogue(code, offset, rsp, rbp):
    """The frame when the code from offset on is an epilogue (to its ret), else None."""
    at = offset
    saved = {}
    stop = min(len(code), offset + MAX_EPILOGUE)
    first = True
    while at < stop:
        instruction = DecodeInstruction(code[:stop], at)
        if instruction is None:
            return None
        if instruction.kind in ("ret", "tail jmp") or (
                instruction.kind == "jmp" and (not first or _leaves(instruction, code))):
            return Frame(rsp + 8, saved)
        if instruction.kind == "pop":
            saved[instruction.register] = rsp
            rsp += 8
        elif first and instruction.kind == "add":
            rsp += instruction.amount
        elif first and instruction.kind == "unframe":
            rsp = rbp + instruction.amount
        else:
            return None
        first = False
        at += instruction.length
    return None


def DecodeFrame(code, offset, rsp, rbp):
    """The frame of a routine whose code (from its first byte) is code, stopped offset bytes in,
    with registers rsp and rbp. A routine that starts with no frame set-up is a leaf that keeps
    its return address at rsp."""
    epilogue = _in_epilogue(code, offset, rsp, rbp)
    if epilogue is not None:
        return epilogue
    # The prologue as far as pc: pushes move rsp by 8 each, sub by its amount; a frame register
    # set from rsp keeps the distance to the entry rsp whatever the body later does to rsp.
    pushes = []
    below_entry = 0  # entry rsp minus the current rsp, as the prologue has run so far
    frame_at = None  # entry rsp minus rbp, once rbp is set up
    at = 0
    while at < min(offset, MAX_PROLOGUE):
        instruction = DecodeInstruction(code, at)
        if instruction is None or instruction.kind not in ("push", "sub", "frame"):
            break
        if instruction.kind == "push":
            below_entry += 8
            pushes.append((instruction.register, below_entry))
        elif instruction.kind == "sub":
            below_entry += instruction.amount
        else:
            frame_at = below_entry - instruction.amount
        at += instruction.length
    entry = rbp + frame_at if frame_at is not None else rsp + below_entry
    saved = {register: entry - distance for register, distance in pushes}
    return Frame(entry + 8, saved)


# ---- gdb side ----------------------------------------------------------------------------------

try:
    import gdb
    from gdb.unwinder import Unwinder
except ImportError:  # the decoder's tests run without gdb
    gdb = None
    Unwinder = object


class _FrameId:
    def __init__(self, sp, pc):
        self.sp = sp  # both gdb.Value: gdb takes no plain int here
        self.pc = pc


def _routine(pc):
    """The block of the routine containing pc (not an inlined block within it), or None."""
    try:
        block = gdb.current_progspace().block_for_pc(pc)
    except RuntimeError:
        return None
    while block is not None and block.superblock is not None and not block.superblock.is_static:
        block = block.superblock
    if block is None or block.function is None:
        return None
    return block


class ImageUnwinder(Unwinder):
    """Unwinds frames whose pc lies in an image; is_image(objfile_name) says which objfiles are."""

    def __init__(self, is_image):
        super().__init__("zema-images")
        self._is_image = is_image

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        # A caller's pc is a return address, which may lie past its routine's last call.
        routine = _routine(pc if pending_frame.level() == 0 else pc - 1)
        if routine is None or not self._is_image(routine.function.symtab.objfile.filename):
            return None
        start, end = routine.start, routine.end
        inferior = gdb.selected_inferior()
        try:
            code = bytes(inferior.read_memory(start, end - start))
        except gdb.MemoryError:
            return None
        rsp = int(pending_frame.read_register("rsp"))
        rbp = int(pending_frame.read_register("rbp"))
        frame = DecodeFrame(code, pc - start, rsp, rbp)
        word_type = gdb.lookup_type("unsigned long")

        def value(number):
            return gdb.Value(number).cast(word_type)

        def word(address):
            # The stack slot, read when gdb asks for the register.
            return value(address).cast(word_type.pointer()).dereference()

        try:
            info = pending_frame.create_unwind_info(_FrameId(value(frame.cfa), value(start)))
            info.add_saved_register("rip", word(frame.return_address_at))
            info.add_saved_register("rsp", value(frame.cfa))
            for register in NON_VOLATILE:
                if register in frame.saved:
                    info.add_saved_register(register, word(frame.saved[register]))
                else:
                    info.add_saved_register(register, pending_frame.read_register(register))
        except gdb.MemoryError:
            return None
        return info


def Register(is_image):
    gdb.unwinder.register_unwinder(None, ImageUnwinder(is_image), replace=True)
