# gdb commands for the emulated machine, answered by the machine itself (emulator/debugger_views.h)
# while the program is stopped:
#   zema-handles          the handles with their images and protocols, numbered as `dh` numbers them
#   zema-images           the mapped images with their load addresses, sizes and debug copies
#   zema-guid ADDRESS     the GUID at ADDRESS (any expression) with its name
# And the setup browser is drawn again when the program goes on after a stop: gdb's own output
# has written over it.
import os
import signal

import gdb

# The browser repaints on SIGCONT; it is no stop of the debugger's.
gdb.execute("handle SIGCONT nostop noprint pass", to_string=True)


def _call_text(expression):
    try:
        return gdb.parse_and_eval("(const char*)" + expression).string()
    except gdb.error as error:
        raise gdb.GdbError("zema: the machine could not answer (%s); stop the program first" % error)


class _Handles(gdb.Command):
    """The handles of the machine, numbered as the batch dh command numbers them, with their protocols."""

    def __init__(self):
        super().__init__("zema-handles", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        gdb.write(_call_text("ZemaDebugHandles()"))


class _Images(gdb.Command):
    """The images the machine has mapped: load address, size, entry point, handle and debug copy."""

    def __init__(self):
        super().__init__("zema-images", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        gdb.write(_call_text("ZemaDebugImages()"))


class _Guid(gdb.Command):
    """zema-guid ADDRESS: the 16-byte GUID at ADDRESS in registry form, with its name when known."""

    def __init__(self):
        super().__init__("zema-guid", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        if not argument.strip():
            raise gdb.GdbError("usage: zema-guid ADDRESS")
        value = gdb.parse_and_eval(argument)
        if value.type.strip_typedefs().code == gdb.TYPE_CODE_ARRAY or value.type.strip_typedefs().code == gdb.TYPE_CODE_STRUCT:
            value = value.address
        address = int(value.cast(gdb.lookup_type("unsigned long long")))
        try:
            gdb.selected_inferior().read_memory(address, 16)
        except gdb.MemoryError:
            raise gdb.GdbError("zema-guid: cannot read 16 bytes at %#x" % address)
        gdb.write(_call_text("ZemaDebugGuid((const EFI_GUID*)%#x)" % address))


_Handles()
_Images()
_Guid()

# A stop the user saw (not the loader hooks' silent ones, not a call made from gdb) leaves the
# browser written over; when the program goes on it is told to draw the whole screen again.
_stopped = False
_calling = False


def _on_stop(event):
    global _stopped
    if not _calling:
        _stopped = True


def _on_call(event):
    global _calling
    _calling = isinstance(event, gdb.InferiorCallPreEvent)


def _on_continue(event):
    global _stopped
    if not _stopped or _calling:
        return
    _stopped = False
    pid = gdb.selected_inferior().pid
    if pid > 0:
        os.kill(pid, signal.SIGCONT)


gdb.events.stop.connect(_on_stop)
gdb.events.inferior_call.connect(_on_call)
gdb.events.cont.connect(_on_continue)
