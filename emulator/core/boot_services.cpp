// EFI_BOOT_SERVICES of the emulated platform: one thin EFIAPI entry per member over the C++
// parts of the current machine.
#include <cstring>
#include <utility>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/core/trace_hook.h"

namespace zema {
namespace {

using InterfacePairs = std::vector<std::pair<const EFI_GUID*, void*>>;
using K = TraceKind;

// ---- Task priority -----------------------------------------------------------------------------

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  // The service returns the previous level and no status, so the body leaves the level here
  // through the capture and the entry returns it after Serve. The trace gets the address, not the
  // zero stored now.
  EFI_TPL old = 0;
  Serve(
      "RaiseTPL", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.In("NewTpl", K::Tpl, NewTpl).Out("OldTpl", K::Tpl, &old); },
      [&](Machine& m) {
        old = m.Events().Raise(NewTpl);
        // Raise answers with a level, so the status the body owes Serve is given separately.
        return EFI_SUCCESS;
      });
  return old;
}

// A VOID service: the status the body gives Serve ends in this entry, as there is nothing to
// return to the caller.
VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  Serve(
      "RestoreTPL", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.In("OldTpl", K::Tpl, OldTpl); },
      [&](Machine& m) {
        m.Events().Restore(OldTpl);
        return EFI_SUCCESS;
      });
}

// ---- Memory ------------------------------------------------------------------------------------

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  // Taken in the entry itself, where it is the address in the code that called AllocatePool.
  // Inside the lambda or in Allocate it would be an address in the emulator, and the pool would be
  // told the wrong caller.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "AllocatePool", TPL_NOTIFY,
      [&](TraceArgs& a) {
        // Buffer is where the result goes, so it is described as an output. Nothing is checked
        // here: the type, the size and a null Buffer all reach Allocate as they came.
        a.In("PoolType", K::MemoryType, PoolType).In("Size", K::Number, Size).Out("Buffer", K::Pointer, Buffer);
      },
      [&](Machine& m) { return m.Pool().Allocate(PoolType, Size, caller, Buffer); });
}

EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) {
  // Free is told who frees the block, just as Allocate is told who asked for it, so this too must
  // be read before entering Serve.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "FreePool", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Buffer", K::Pointer, Buffer); },
      [&](Machine& m) { return m.Pool().Free(Buffer, caller); });
}

// ---- Events and timers -------------------------------------------------------------------------

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                EFI_EVENT* Event) {
  // The same Create serves this call and CreateEventEx. The null passed before Event is the event
  // group, which this older form cannot name.
  return Serve(
      "CreateEvent", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Type", K::EventType, Type)
            .In("NotifyTpl", K::Tpl, NotifyTpl)
            .In("NotifyFunction", K::Code, NotifyFunction);
        a.In("NotifyContext", K::Pointer, NotifyContext).Out("Event", K::Event, Event);
      },
      [&](Machine& m) { return m.Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event); });
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  CONST VOID* NotifyContext, CONST EFI_GUID* EventGroup, EFI_EVENT* Event) {
  // Differs from CreateEvent only in the EventGroup it hands to Create. A null group passes
  // through as well and then makes the same call as CreateEvent does.
  return Serve(
      "CreateEventEx", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Type", K::EventType, Type)
            .In("NotifyTpl", K::Tpl, NotifyTpl)
            .In("NotifyFunction", K::Code, NotifyFunction);
        a.In("NotifyContext", K::Pointer, NotifyContext).In("EventGroup", K::Guid, EventGroup);
        a.Out("Event", K::Event, Event);
      },
      [&](Machine& m) { return m.Events().Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event); });
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  // By the standard TriggerTime counts units of 100 ns, so 10,000 is one millisecond. It is handed
  // on unscaled, in the unit BsStall converts its microseconds to.
  return Serve(
      "SetTimer", TPL_HIGH_LEVEL,
      [&](TraceArgs& a) {
        a.In("Event", K::Event, Event).In("Type", K::Number, Type).In("TriggerTime", K::Number, TriggerTime);
      },
      [&](Machine& m) { return m.Events().SetTimer(Event, Type, TriggerTime); });
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  // The trace names the number of events and the index that comes back, but not the array. A zero
  // count or a null array is not stopped here and reaches Wait.
  return Serve(
      "WaitForEvent", TPL_HIGH_LEVEL,
      [&](TraceArgs& a) { a.In("NumberOfEvents", K::Number, NumberOfEvents).Out("Index", K::Number, Index); },
      [&](Machine& m) { return m.Events().Wait(NumberOfEvents, Event, Index); });
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  // The level given is TPL_HIGH_LEVEL, while CloseEvent and CheckEvent give TPL_NOTIFY: by the
  // standard, code at the highest level may signal an event but not close or check it.
  return Serve(
      "SignalEvent", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.In("Event", K::Event, Event); },
      [&](Machine& m) { return m.Events().Signal(Event); });
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  // Event is passed by value, so the caller's variable keeps the old handle after the close and
  // must not be used again.
  return Serve(
      "CloseEvent", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Event", K::Event, Event); },
      [&](Machine& m) { return m.Events().Close(Event); });
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  // The status is the whole answer: by the standard EFI_SUCCESS means the event was signaled and
  // EFI_NOT_READY that it was not, so the latter is an ordinary result in a trace.
  return Serve(
      "CheckEvent", TPL_NOTIFY, [&](TraceArgs& a) { a.In("Event", K::Event, Event); },
      [&](Machine& m) { return m.Events().Check(Event); });
}

// ---- Protocol handler services -----------------------------------------------------------------

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* Handle, CONST EFI_GUID* Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  return Serve(
      "InstallProtocolInterface", TPL_NOTIFY,
      [&](TraceArgs& a) {
        // The handle goes both ways: by the standard a null *Handle on entry asks for a new
        // handle, which is stored there. Tracing it as in and out shows both values.
        a.InOut("Handle", K::Handle, Handle)
            .In("Protocol", K::Guid, Protocol)
            .In("InterfaceType", K::Number, InterfaceType);
        a.In("Interface", K::Pointer, Interface);
      },
      [&](Machine& m) {
        // Native interfaces are the only kind the standard defines.
        if (InterfaceType != EFI_NATIVE_INTERFACE) {
          // Refused before Install is reached, so a wrong type changes neither the caller's handle
          // nor the protocol database.
          return EFI_INVALID_PARAMETER;
        }
        // Install has no parameter for the interface type, so the test above is the only place
        // where it counts.
        return m.Protocols().Install(Handle, Protocol, Interface);
      });
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID* OldInterface,
                                               VOID* NewInterface) {
  // OldInterface and NewInterface may be the same pointer: reinstalling an interface over itself
  // is a common way to announce that its contents have changed. Such a call must not be dropped as
  // a no-op.
  return Serve(
      "ReinstallProtocolInterface", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle)
            .In("Protocol", K::Guid, Protocol)
            .In("OldInterface", K::Pointer, OldInterface);
        a.In("NewInterface", K::Pointer, NewInterface);
      },
      [&](Machine& m) { return m.Protocols().Reinstall(Handle, Protocol, OldInterface, NewInterface); });
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID* Interface) {
  // The handle comes by value here, unlike in the install call, so the caller's own copy is not
  // cleared even when the last protocol leaves the handle.
  return Serve(
      "UninstallProtocolInterface", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle).In("Protocol", K::Guid, Protocol).In("Interface", K::Pointer, Interface);
      },
      [&](Machine& m) { return m.Protocols().Uninstall(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID** Interface) {
  // This older call names no agent or controller, so it has an entry of its own in the protocol
  // database instead of going through Open with invented ones.
  return Serve(
      "HandleProtocol", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle).In("Protocol", K::Guid, Protocol).Out("Interface", K::Pointer, Interface);
      },
      [&](Machine& m) { return m.Protocols().HandleProtocol(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(CONST EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  // Registration receives an opaque key. The caller later passes it as SearchKey to LocateHandle
  // or as Registration to LocateProtocol, to find interfaces installed since.
  return Serve(
      "RegisterProtocolNotify", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Protocol", K::Guid, Protocol).In("Event", K::Event, Event).Out("Registration", K::Pointer, Registration);
      },
      [&](Machine& m) { return m.Protocols().RegisterNotify(Protocol, Event, Registration); });
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID* Protocol, VOID* SearchKey,
                                 UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Serve(
      "LocateHandle", TPL_NOTIFY,
      [&](TraceArgs& a) {
        // SearchType decides which of Protocol and SearchKey counts, and the other may be null.
        // Both are traced, so the line can be read for each kind of search.
        a.In("SearchType", K::Number, SearchType)
            .In("Protocol", K::Guid, Protocol)
            .In("SearchKey", K::Pointer, SearchKey);
        // In bytes, not handles: on entry the room in Buffer, on return what the handles take.
        // Three 8-byte handles need 24. By the standard a caller may first pass too little and
        // learn the size from EFI_BUFFER_TOO_SMALL.
        a.InOut("BufferSize", K::Number, BufferSize);
      },
      [&](Machine& m) { return m.Protocols().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer); });
}

EFI_STATUS EFIAPI BsLocateDevicePath(CONST EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                     EFI_HANDLE* Device) {
  // DevicePath is an input and an output: by the standard it moves on to the part of the path that
  // the found device does not cover. The trace leaves it out and shows the device alone.
  return Serve(
      "LocateDevicePath", TPL_NOTIFY,
      [&](TraceArgs& a) { a.In("Protocol", K::Guid, Protocol).Out("Device", K::Handle, Device); },
      [&](Machine& m) { return m.Protocols().LocateDevicePath(Protocol, DevicePath, Device); });
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(CONST EFI_GUID* Guid, VOID* Table) {
  // Configuration tables belong to the machine, not to the protocol database. By the standard a
  // null Table removes the entry of that GUID, so a null must not be refused here.
  return Serve(
      "InstallConfigurationTable", TPL_NOTIFY,
      [&](TraceArgs& a) { a.In("Guid", K::Guid, Guid).In("Table", K::Pointer, Table); },
      [&](Machine& m) { return m.InstallConfigurationTable(Guid, Table); });
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return Serve(
      "OpenProtocol", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle).In("Protocol", K::Guid, Protocol).In("AgentHandle", K::Handle, AgentHandle);
        // Attributes is a set of bits, hence the hexadecimal form. It decides what the two handles
        // before it mean and whether Interface is filled, and it is passed on to Open without a
        // check here.
        a.In("ControllerHandle", K::Handle, ControllerHandle).In("Attributes", K::Hex, Attributes);
        a.Out("Interface", K::Pointer, Interface);
      },
      [&](Machine& m) {
        return m.Protocols().Open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
      });
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  // An open is identified by handle, protocol, agent and controller together. The four must be
  // those given to OpenProtocol, and no interface pointer is needed.
  return Serve(
      "CloseProtocol", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle).In("Protocol", K::Guid, Protocol).In("AgentHandle", K::Handle, AgentHandle);
        a.In("ControllerHandle", K::Handle, ControllerHandle);
      },
      [&](Machine& m) { return m.Protocols().Close(Handle, Protocol, AgentHandle, ControllerHandle); });
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  // By the standard the entry array is pool memory that the caller frees with FreePool. The
  // caller's address goes along, as in AllocatePool, and has to be read outside the lambda.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "OpenProtocolInformation", TPL_NOTIFY,
      [&](TraceArgs& a) {
        // EntryCount tells how many entries the array holds, not its size in bytes. The array
        // pointer itself is not traced.
        a.In("Handle", K::Handle, Handle).In("Protocol", K::Guid, Protocol).Out("EntryCount", K::Number, EntryCount);
      },
      [&](Machine& m) { return m.Protocols().OpenInformation(Handle, Protocol, EntryBuffer, EntryCount, caller); });
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  // As in OpenProtocolInformation, the list that comes back is for the caller to free, so the
  // database is given the caller's address. The GUIDs the list points to are not the caller's to
  // free.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "ProtocolsPerHandle", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Handle", K::Handle, Handle).Out("ProtocolBufferCount", K::Number, ProtocolBufferCount);
      },
      [&](Machine& m) {
        return m.Protocols().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount, caller);
      });
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID* Protocol, VOID* SearchKey,
                                       UINTN* NoHandles, EFI_HANDLE** Buffer) {
  // The form of LocateHandle that makes the buffer itself, hence the caller's address, which
  // LocateHandle has no need of.
  const void* caller = __builtin_return_address(0);
  return Serve(
      "LocateHandleBuffer", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("SearchType", K::Number, SearchType)
            .In("Protocol", K::Guid, Protocol)
            .In("SearchKey", K::Pointer, SearchKey);
        // Here the result is a number of handles: three handles give 3, where LocateHandle would
        // report 24 bytes.
        a.Out("NoHandles", K::Number, NoHandles);
      },
      [&](Machine& m) {
        return m.Protocols().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer, caller);
      });
}

EFI_STATUS EFIAPI BsLocateProtocol(CONST EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  // Registration may be null, which by the standard asks for the first interface of the protocol.
  // With a key from RegisterProtocolNotify only interfaces new to that registration count.
  return Serve(
      "LocateProtocol", TPL_NOTIFY,
      [&](TraceArgs& a) {
        a.In("Protocol", K::Guid, Protocol)
            .In("Registration", K::Pointer, Registration)
            .Out("Interface", K::Pointer, Interface);
      },
      [&](Machine& m) { return m.Protocols().LocateProtocol(Protocol, Registration, Interface); });
}

// The (GUID, interface) pairs after the handle, up to the null GUID pointer.
InterfacePairs ReadPairs(__builtin_ms_va_list& args) {
  // The list is taken by reference, so reading moves the entry's own list on. It can be walked
  // once only, which is why the pairs are collected for later use.
  InterfacePairs pairs;
  for (;;) {
    // The GUID is read first and tested before its partner. The list ends with a single null, so
    // reading an interface after it would go past the arguments: (A, a, B, b, null) gives two
    // pairs.
    const auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) {
      return pairs;
    }
    // A null interface is an ordinary value and does not end the list; only a null GUID pointer
    // does.
    pairs.emplace_back(guid, __builtin_va_arg(args, void*));
  }
}

// The handle (in and out) and each (GUID, interface) pair of the multiple-interface services.
void DescribePairs(TraceArgs& a, EFI_HANDLE* handle, const InterfacePairs& pairs) {
  // Needs a pointer to the handle, which the uninstall service does not have; that one describes
  // its pairs by itself.
  a.InOut("Handle", K::Handle, handle);
  for (const auto& [guid, interface] : pairs) {
    a.In("Protocol", K::Guid, guid).In("Interface", K::Pointer, interface);
  }
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  // EFIAPI functions take their arguments by the Microsoft x64 convention, so the list needs the
  // ms_ builtins. The host's plain va_list follows another layout and would read wrong values.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // Read before Serve: the list can be started only in the variadic function itself, and both the
  // trace and the body need the pairs. A call with no pairs yields an empty vector.
  const InterfacePairs pairs = ReadPairs(args);
  __builtin_ms_va_end(args);
  // All pairs go to the database in one call and not one by one, so what happens to the earlier
  // pairs when a later one fails is decided in InstallMultiple.
  return Serve(
      "InstallMultipleProtocolInterfaces", TPL_NOTIFY, [&](TraceArgs& a) { DescribePairs(a, Handle, pairs); },
      [&](Machine& m) { return m.Protocols().InstallMultiple(Handle, pairs); });
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // The same reading as for the install service: the arguments after the handle have the same form
  // and the same null at the end.
  const InterfacePairs pairs = ReadPairs(args);
  __builtin_ms_va_end(args);
  return Serve(
      "UninstallMultipleProtocolInterfaces", TPL_NOTIFY,
      [&](TraceArgs& a) {
        // The handle is an input by value, so it is described with In, and there is no address
        // through which a new value could be reported.
        a.In("Handle", K::Handle, Handle);
        for (const auto& [guid, interface] : pairs)
          a.In("Protocol", K::Guid, guid).In("Interface", K::Pointer, interface);
      },
      [&](Machine& m) { return m.Protocols().UninstallMultiple(Handle, pairs); });
}

// ---- Images ------------------------------------------------------------------------------------

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                              VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  // The first parameter, the boot policy, has no name because nothing uses it: an image loads the
  // same way for either value.
  return Serve(
      "LoadImage", TPL_APPLICATION,
      [&](TraceArgs& a) {
        a.In("ParentImageHandle", K::Handle, ParentImageHandle).In("SourceBuffer", K::Pointer, SourceBuffer);
        a.In("SourceSize", K::Number, SourceSize).Out("ImageHandle", K::Handle, ImageHandle);
      },
      [&](Machine& m) {
        // SourceBuffer and DevicePath are both handed on, and either may be null. Choosing between
        // the copy in memory and the path is left to Load.
        return m.Images().Load(ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
      });
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  // The call lasts as long as the image runs, until its entry point returns or it calls Exit, so
  // the services it uses are served inside this one. The exit data is not traced.
  return Serve(
      "StartImage", TPL_APPLICATION, [&](TraceArgs& a) { a.In("ImageHandle", K::Handle, ImageHandle); },
      [&](Machine& m) { return m.Images().Start(ImageHandle, ExitDataSize, ExitData); });
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
  // Kept in a variable because it is used twice, for the line written ahead of the jump and again
  // by Serve.
  const auto describe = [&](TraceArgs& a) {
    a.In("ImageHandle", K::Handle, ImageHandle).In("ExitStatus", K::Status, ExitStatus);
    a.In("ExitData", K::Text16, ExitData);
  };
  // Exit jumps back to the image's StartImage when it succeeds: its line is written first.
  TraceLeavingCall("Exit", __builtin_return_address(0), describe);
  // Returns to the caller only when Exit refuses. On success control goes to StartImage and
  // nothing after Images().Exit runs here, so no work may be added behind it.
  return Serve("Exit", TPL_APPLICATION, describe,
               [&](Machine& m) { return m.Images().Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData); });
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  // The status can be the image's own: by the standard a started image is asked through its unload
  // function and may refuse, and then it stays loaded.
  return Serve(
      "UnloadImage", TPL_APPLICATION, [&](TraceArgs& a) { a.In("ImageHandle", K::Handle, ImageHandle); },
      [&](Machine& m) { return m.Images().Unload(ImageHandle); });
}

// ---- Miscellaneous -----------------------------------------------------------------------------

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* Count) {
  return Serve(
      "GetNextMonotonicCount", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.Out("Count", K::Number, Count); },
      [&](Machine& m) {
        // Tested before the counter is touched, so a failed call uses up no value.
        if (Count == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        *Count = ++m.MonotonicCount();
        // The counter was raised before it was stored: from 7 the caller gets 8, and the next call
        // gives 9. No value is handed out twice by this service.
        return EFI_SUCCESS;
      });
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  return Serve(
      "Stall", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.In("Microseconds", K::Number, Microseconds); },
      [&](Machine& m) {
        // Moves the machine's clock on by units of 100 ns, ten to the microsecond: a stall of 50
        // becomes 500. The cast makes the product 64 bits wide.
        m.AdvanceTime(static_cast<std::uint64_t>(Microseconds) * 10);
        return EFI_SUCCESS;
      });
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  return Serve(
      "ConnectController", TPL_CALLBACK,
      [&](TraceArgs& a) { a.In("ControllerHandle", K::Handle, ControllerHandle).In("Recursive", K::Flag, Recursive); },
      [&](Machine& m) {
        // The arguments are given to the machine before Connect starts, since connecting runs
        // driver code. The order matters: once a driver has the control it would be too late to
        // keep them.
        m.KeepArguments(
            {AsArgument(ControllerHandle), AsArgument(DriverImageHandle), AsArgument(RemainingDevicePath), Recursive});
        // BOOLEAN is a byte, and any value but zero means true. The comparison makes a clean bool
        // of it, so 2 counts as TRUE just like 1.
        return m.Protocols().Connect(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != FALSE);
      });
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  return Serve(
      "DisconnectController", TPL_CALLBACK,
      [&](TraceArgs& a) {
        a.In("ControllerHandle", K::Handle, ControllerHandle).In("DriverImageHandle", K::Handle, DriverImageHandle);
        a.In("ChildHandle", K::Handle, ChildHandle);
      },
      [&](Machine& m) {
        // Kept ahead of the work for the same reason as in ConnectController. By the standard a
        // null driver or child handle means all of them, so nulls are passed on.
        m.KeepArguments({AsArgument(ControllerHandle), AsArgument(DriverImageHandle), AsArgument(ChildHandle)});
        return m.Protocols().Disconnect(ControllerHandle, DriverImageHandle, ChildHandle);
      });
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  return Serve(
      "CalculateCrc32", TPL_HIGH_LEVEL,
      [&](TraceArgs& a) { a.In("DataSize", K::Number, DataSize).Out("Crc32", K::Hex, Crc32Out); },
      [&](Machine&) {
        // An empty range is an error here, not a checksum of nothing, and Crc32Out is left as it
        // was.
        if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        *Crc32Out = Crc32(Data, DataSize);
        // The sum is finished before it is stored, so Crc32Out may lie inside Data: a table can
        // have its header's CRC field filled in place, provided the caller zeroed the field first.
        return EFI_SUCCESS;
      });
}

VOID EFIAPI BsCopyMem(VOID* Destination, CONST VOID* Source, UINTN Length) {
  Serve(
      "CopyMem", TPL_HIGH_LEVEL,
      [&](TraceArgs& a) {
        a.In("Destination", K::Pointer, Destination).In("Source", K::Pointer, Source).In("Length", K::Number, Length);
      },
      [&](Machine&) {
        // The two ranges may overlap, which the standard allows for CopyMem. memcpy would not do,
        // as its result is undefined then.
        std::memmove(Destination, Source, Length);
        return EFI_SUCCESS;
      });
}

VOID EFIAPI BsSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  Serve(
      "SetMem", TPL_HIGH_LEVEL,
      [&](TraceArgs& a) { a.In("Buffer", K::Pointer, Buffer).In("Size", K::Number, Size).In("Value", K::Hex, Value); },
      [&](Machine&) {
        // The order of the arguments differs: SetMem takes the size before the value, memset the
        // value before the size.
        std::memset(Buffer, Value, Size);
        return EFI_SUCCESS;
      });
}

}  // namespace

// The pattern of the boot services table. The header's CRC32 is zero here, so a copy needs it
// calculated after its last change. A NotEmulated slot carries the service's name and level and
// keeps the table free of null entries; only the Reserved member is null.
const EFI_BOOT_SERVICES kBootServicesTemplate = {
    .Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0},
    .RaiseTPL = BsRaiseTpl,
    .RestoreTPL = BsRestoreTpl,
    .AllocatePages = NotEmulated<"AllocatePages", TPL_NOTIFY>,
    .FreePages = NotEmulated<"FreePages", TPL_NOTIFY>,
    .GetMemoryMap = NotEmulated<"GetMemoryMap", TPL_NOTIFY>,
    .AllocatePool = BsAllocatePool,
    .FreePool = BsFreePool,
    .CreateEvent = BsCreateEvent,
    .SetTimer = BsSetTimer,
    .WaitForEvent = BsWaitForEvent,
    .SignalEvent = BsSignalEvent,
    .CloseEvent = BsCloseEvent,
    .CheckEvent = BsCheckEvent,
    .InstallProtocolInterface = BsInstallProtocolInterface,
    .ReinstallProtocolInterface = BsReinstallProtocolInterface,
    .UninstallProtocolInterface = BsUninstallProtocolInterface,
    .HandleProtocol = BsHandleProtocol,
    .Reserved = nullptr,
    .RegisterProtocolNotify = BsRegisterProtocolNotify,
    .LocateHandle = BsLocateHandle,
    .LocateDevicePath = BsLocateDevicePath,
    .InstallConfigurationTable = BsInstallConfigurationTable,
    .LoadImage = BsLoadImage,
    .StartImage = BsStartImage,
    .Exit = BsExit,
    .UnloadImage = BsUnloadImage,
    .ExitBootServices = NotEmulated<"ExitBootServices", TPL_APPLICATION>,
    .GetNextMonotonicCount = BsGetNextMonotonicCount,
    .Stall = BsStall,
    .SetWatchdogTimer = NotEmulated<"SetWatchdogTimer", TPL_CALLBACK>,
    .ConnectController = BsConnectController,
    .DisconnectController = BsDisconnectController,
    .OpenProtocol = BsOpenProtocol,
    .CloseProtocol = BsCloseProtocol,
    .OpenProtocolInformation = BsOpenProtocolInformation,
    .ProtocolsPerHandle = BsProtocolsPerHandle,
    .LocateHandleBuffer = BsLocateHandleBuffer,
    .LocateProtocol = BsLocateProtocol,
    .InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces,
    .UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces,
    .CalculateCrc32 = BsCalculateCrc32,
    .CopyMem = BsCopyMem,
    .SetMem = BsSetMem,
    .CreateEventEx = BsCreateEventEx,
};

}  // namespace zema
