// EFI_RUNTIME_SERVICES of the emulated platform: variables through the machine's variable
// store, ResetSystem recorded and ended at the guarded run.
#include "emulator/core/machine.h"
#include "emulator/core/service_shim.h"
#include "emulator/core/trace_hook.h"

namespace zema {
namespace {

// The standard allows the variable services up to TPL_CALLBACK; callers that hold a lock at
// TPL_NOTIFY around them are common and harmless here, so the check stops at TPL_NOTIFY.
constexpr EFI_TPL kVariableTpl = TPL_NOTIFY;

using K = TraceKind;

EFI_STATUS EFIAPI RtGetVariable(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid, UINT32* Attributes,
                                UINTN* DataSize, VOID* Data) {
  return Serve(
      "GetVariable", kVariableTpl,
      [&](TraceArgs& a) {
        a.In("VariableName", K::Text16, VariableName).In("VendorGuid", K::Guid, VendorGuid);
        a.InOut("DataSize", K::Number, DataSize).Out("Attributes", K::Hex, Attributes);
      },
      [&](Machine& m) {
        if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        return m.Variables().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
      });
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  return Serve(
      "GetNextVariableName", kVariableTpl,
      [&](TraceArgs& a) {
        a.InOut("VariableNameSize", K::Number, VariableNameSize).In("VariableName", K::Text16, VariableName);
        a.Out("VariableName", K::Text16, &VariableName).Out("VendorGuid", K::Guid, &VendorGuid);
      },
      [&](Machine& m) {
        if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        return m.Variables().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
      });
}

EFI_STATUS EFIAPI RtSetVariable(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN DataSize, CONST VOID* Data) {
  return Serve(
      "SetVariable", kVariableTpl,
      [&](TraceArgs& a) {
        a.In("VariableName", K::Text16, VariableName).In("VendorGuid", K::Guid, VendorGuid);
        a.In("Attributes", K::Hex, Attributes).In("DataSize", K::Number, DataSize);
      },
      [&](Machine& m) {
        if (VariableName == nullptr || VendorGuid == nullptr || (DataSize != 0 && Data == nullptr)) {
          return EFI_INVALID_PARAMETER;
        }
        return m.Variables().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
      });
}

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32* HighCount) {
  return Serve(
      "GetNextHighMonotonicCount", TPL_HIGH_LEVEL, [&](TraceArgs& a) { a.Out("HighCount", K::Number, HighCount); },
      [&](Machine& m) {
        if (HighCount == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        std::uint64_t& count = m.MonotonicCount();
        count = ((count >> 32) + 1) << 32;
        *HighCount = static_cast<UINT32>(count >> 32);
        return EFI_SUCCESS;
      });
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData) {
  Machine& machine = Machine::Current();
  TraceLeavingCall("ResetSystem", __builtin_return_address(0), [&](TraceArgs& a) {
    a.In("ResetType", K::Number, ResetType)
        .In("ResetStatus", K::Status, ResetStatus)
        .In("DataSize", K::Number, DataSize);
  });
  machine.BeginCall("ResetSystem");  // never returns: the entry stays without a status
  machine.KeepArguments({ResetType, ResetStatus, DataSize, AsArgument(ResetData)});
  CheckServiceTpl(machine, "ResetSystem", TPL_HIGH_LEVEL);
  machine.Reset(ResetType, ResetStatus, DataSize, ResetData);
}

EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                      UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  return Serve(
      "QueryVariableInfo", kVariableTpl, [&](TraceArgs& a) { a.In("Attributes", K::Hex, Attributes); },
      [&](Machine& m) {
        if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
            MaximumVariableSize == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        return m.Variables().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                               MaximumVariableSize);
      });
}

}  // namespace

const EFI_RUNTIME_SERVICES kRuntimeServicesTemplate = {
    .Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0},
    .GetTime = NotEmulated<"GetTime", TPL_CALLBACK>,
    .SetTime = NotEmulated<"SetTime", TPL_CALLBACK>,
    .GetWakeupTime = NotEmulated<"GetWakeupTime", TPL_CALLBACK>,
    .SetWakeupTime = NotEmulated<"SetWakeupTime", TPL_CALLBACK>,
    .SetVirtualAddressMap = NotEmulated<"SetVirtualAddressMap", TPL_NOTIFY>,
    .ConvertPointer = NotEmulated<"ConvertPointer", TPL_NOTIFY>,
    .GetVariable = RtGetVariable,
    .GetNextVariableName = RtGetNextVariableName,
    .SetVariable = RtSetVariable,
    .GetNextHighMonotonicCount = RtGetNextHighMonotonicCount,
    .ResetSystem = RtResetSystem,
    .UpdateCapsule = NotEmulated<"UpdateCapsule", TPL_CALLBACK>,
    .QueryCapsuleCapabilities = NotEmulated<"QueryCapsuleCapabilities", TPL_CALLBACK>,
    .QueryVariableInfo = RtQueryVariableInfo,
};

}  // namespace zema
