// Emulated MM access and MM communication PPIs: SMRAM regions with open, closed and locked state
// and a failure at a chosen index, and the messages sent to the MM code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/base/owned_interface.h"
#include "emulator/pei/pei_core.h"
#include "support/uefi/mm_access.h"
#include "support/uefi/mm_communication.h"

namespace zema {

class MmAccessPpi {
 public:
  // Regions 0 to regions - 1 answer; index `regions` and above fail (EFI_INVALID_PARAMETER).
  MmAccessPpi(PeiCore& core, std::size_t regions);
  MmAccessPpi(const MmAccessPpi&) = delete;
  MmAccessPpi& operator=(const MmAccessPpi&) = delete;

  struct Region {
    bool open = false;
    bool locked = false;
  };
  std::vector<Region> regions;
  // Calls as "Open 0", "Close 1", "Lock 0", in order.
  std::vector<std::string> calls;
  // Told whether SMRAM is decoded for ordinary code (some region open) after each change.
  std::function<void(bool open)> onDecode;

  EFI_STATUS Open(UINTN index);
  EFI_STATUS Close(UINTN index);
  EFI_STATUS Lock(UINTN index);

 private:
  using Record = OwnedInterface<EFI_PEI_MM_ACCESS_PPI, MmAccessPpi>;
  static MmAccessPpi& FromPpi(EFI_PEI_MM_ACCESS_PPI* ppi);
  static EFI_STATUS EFIAPI OpenShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index);
  static EFI_STATUS EFIAPI CloseShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index);
  static EFI_STATUS EFIAPI LockShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index);
  static EFI_STATUS EFIAPI CapabilitiesShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN*, EFI_SMRAM_DESCRIPTOR*);
  // Records the call, then sets `state` of the region to `value` unless `refusedWhen` is set there.
  EFI_STATUS Change(const char* call, UINTN index, bool Region::*state, bool value, bool Region::*refusedWhen);
  void Refresh();

  Record record_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

class MmCommunicationPpi {
 public:
  explicit MmCommunicationPpi(PeiCore& core);
  MmCommunicationPpi(const MmCommunicationPpi&) = delete;
  MmCommunicationPpi& operator=(const MmCommunicationPpi&) = delete;

  struct Message {
    EFI_GUID guid;
    UINTN messageLength;
    UINTN size;
  };
  std::vector<Message> messages;
  std::vector<std::string> MessageGuids() const;

 private:
  using Record = OwnedInterface<EFI_PEI_MM_COMMUNICATION_PPI, MmCommunicationPpi>;
  static EFI_STATUS EFIAPI CommunicateShim(const EFI_PEI_MM_COMMUNICATION_PPI* This, VOID* buffer, UINTN* size);

  Record record_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

}  // namespace zema
