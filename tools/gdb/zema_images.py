# gdb follows the emulator's image loader: each image mapped with a debug copy gets its symbols
# and source lines where it lies, and loses them when unmapped. Loaded by `./zema debug`; by hand:
#   gdb -x tools/gdb/zema_images.py --args build/host/machine/zema-machine ...
# Then `break RefreshVlanList` waits for the image and stops inside it.
import gdb

gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")

# Code address of each mapped image -> its debug copy.
_mapped = {}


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
        return False


class _ImageUnmapped(gdb.Breakpoint):
    def __init__(self):
        super().__init__("ZemaImageUnmapped", internal=True)
        self.silent = True

    def stop(self):
        code = _argument("rdi")
        if _mapped.pop(code, None) is not None:
            gdb.execute("remove-symbol-file -a %#x" % code, to_string=True)
        return False


_ImageMapped()
_ImageUnmapped()
