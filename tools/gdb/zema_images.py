# gdb follows the emulator's image loader: each image mapped with a debug copy gets its symbols
# and source lines where it lies, and loses them when unmapped. Loaded by `./zema debug`; by hand:
#   gdb -x tools/gdb/zema_images.py --args build/host/machine/zema-machine ...
# Then `break RefreshVlanList` waits for the image and stops inside it; zema_commands.py adds
# zema-handles, zema-images and zema-guid.
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zema_commands  # noqa: E402,F401  (zema-handles, zema-images, zema-guid; the browser repainted)
import zema_unwind  # noqa: E402

gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")
# The emulator traps the images' privileged instructions (CLI, STI, port I/O) through these
# signals and reports real faults itself: gdb passes them on without stopping.
gdb.execute("handle SIGSEGV SIGILL SIGBUS SIGFPE nostop noprint pass", to_string=True)

# Code address of each mapped image -> its debug copy.
_mapped = {}
# The debug copies mapped now, as gdb names their objfiles: their frames unwind by their code.
_debug_copies = {}


def _argument(register):
    # The hooks are extern "C" functions of the host: System V arguments in rdi, rsi, rdx.
    return int(gdb.parse_and_eval("(unsigned long long)$" + register))


class _ImageMapped(gdb.Breakpoint):
    def __init__(self):
        super().__init__("ZemaImageMapped", internal=True)
        self.silent = True

    def stop(self):
        path = gdb.parse_and_eval("(const char*)$rdi").string()
        offset = _argument("rsi")
        code = _argument("rdx")
        gdb.execute("add-symbol-file %s -o %#x" % (path, offset), to_string=True)
        _mapped[code] = path
        real = os.path.realpath(path)
        _debug_copies[real] = _debug_copies.get(real, 0) + 1
        return False


class _ImageUnmapped(gdb.Breakpoint):
    def __init__(self):
        super().__init__("ZemaImageUnmapped", internal=True)
        self.silent = True

    def stop(self):
        code = _argument("rdi")
        path = _mapped.pop(code, None)
        if path is not None:
            gdb.execute("remove-symbol-file -a %#x" % code, to_string=True)
            real = os.path.realpath(path)
            _debug_copies[real] -= 1
            if _debug_copies[real] == 0:
                del _debug_copies[real]
        return False


_ImageMapped()
_ImageUnmapped()
zema_unwind.Register(lambda objfile: os.path.realpath(objfile) in _debug_copies)
