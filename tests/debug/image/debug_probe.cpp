// The debug probe driver: installs DEBUG_PROBE_PROTOCOL and nothing else.
#include "tests/debug/image/debug_probe.h"

namespace {

EFI_BOOT_SERVICES* ProbeBootServices;

// No tail calls: the services see a return address inside this image, so that they know the caller.

__attribute__((noinline, disable_tail_calls)) EFI_STATUS EFIAPI ProbeAllocate(UINTN Size, VOID** Buffer) {
  return ProbeBootServices->AllocatePool(EfiBootServicesData, Size, Buffer);  // probe: allocation
}

__attribute__((noinline)) UINT32 EFIAPI ProbeRead(CONST volatile UINT32* Address) {
  return *Address;  // probe: read
}

EFI_HANDLE ProbeHandle;

const DEBUG_PROBE_PROTOCOL ProbeProtocol = {
    .Allocate = ProbeAllocate,
    .Read = ProbeRead,
};

}  // namespace

extern "C" __attribute__((disable_tail_calls)) EFI_STATUS EFIAPI DebugProbeEntry(EFI_HANDLE,
                                                                                 EFI_SYSTEM_TABLE* SystemTable) {
  ProbeBootServices = SystemTable->BootServices;
  return ProbeBootServices->InstallProtocolInterface(&ProbeHandle, &DEBUG_PROBE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     const_cast<DEBUG_PROBE_PROTOCOL*>(&ProbeProtocol));
}
