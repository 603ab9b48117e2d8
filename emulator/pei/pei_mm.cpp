// Emulated MM access and MM communication PPIs.
#include "emulator/pei/pei_mm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/guid.h"
#include "emulator/core/fault_landing.h"

namespace zema {
namespace {

// Provides the MM access and MM communication PPIs to firmware and records how they are used. Each
// constructor fills an interface record, then installs a descriptor for it in the PeiCore.
// Firmware calls arrive at shims, which get back to the owning object from the interface pointer
// and the record's signature. Open, close and lock requests all pass through Change, which updates
// the region and then the published state; messages are only noted, not acted on.
constexpr std::uint32_t kMmAccessSignature = 0x4D4D4153;  // "SAMM"
constexpr std::uint32_t kMmCommSignature = 0x4D4D4343;    // "CCMM"

}  // namespace

// The core keeps the address of descriptor_, which points to record_.api, so this object must stay
// in place while the core is used. The record is complete before InstallPpi because that call may
// run notify callbacks at once.
MmAccessPpi::MmAccessPpi(PeiCore& core, std::size_t count) : regions(count) {
  record_.api = {OpenShim, CloseShim, LockShim, CapabilitiesShim, FALSE, FALSE};
  record_.signature = kMmAccessSignature;
  record_.owner = this;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &EFI_PEI_MM_ACCESS_PPI_GUID,
                 &record_.api};
  core.InstallPpi(&descriptor_);
}

MmAccessPpi& MmAccessPpi::FromPpi(EFI_PEI_MM_ACCESS_PPI* ppi) {
  MmAccessPpi* owner = Record::OwnerOf(ppi, kMmAccessSignature);
  if (owner == nullptr) {
    std::fprintf(stderr, "zema: MM access member called with an interface that is not the emulator's\n");
    std::abort();
  }
  return *owner;
}

// The published flags sum up all regions: one open region out of three makes OpenState true.
// onDecode runs after each accepted change, even one that leaves the state as it was, and sees the
// flags already updated.
void MmAccessPpi::Refresh() {
  bool anyOpen = false, anyLocked = false;
  for (const Region& region : regions) {
    anyOpen = anyOpen || region.open;
    anyLocked = anyLocked || region.locked;
  }
  record_.api.OpenState = anyOpen;
  record_.api.LockState = anyLocked;
  if (onDecode) {
    onDecode(anyOpen);
  }
}

// The member pointers choose which flag is set and which one forbids it. For region 0, Open then
// Lock gives EFI_DEVICE_ERROR; after Close, Lock succeeds and a further Open is refused.
EFI_STATUS MmAccessPpi::Change(const char* call, UINTN index, bool Region::*state, bool value,
                               bool Region::*refusedWhen) {
  // Logged before the checks, so refused calls and bad indexes appear in calls too.
  calls.push_back(Format("%s %llu", call, static_cast<unsigned long long>(index)));
  if (index >= regions.size()) {
    return EFI_INVALID_PARAMETER;
  }
  if (refusedWhen != nullptr && regions[index].*refusedWhen) {
    return EFI_DEVICE_ERROR;
  }
  regions[index].*state = value;
  Refresh();
  return EFI_SUCCESS;
}

EFI_STATUS MmAccessPpi::Open(UINTN index) { return Change("Open", index, &Region::open, true, &Region::locked); }

// Nothing forbids closing: a region already closed, locked or not, also answers success.
EFI_STATUS MmAccessPpi::Close(UINTN index) { return Change("Close", index, &Region::open, false, nullptr); }

// An open region cannot be locked.
EFI_STATUS MmAccessPpi::Lock(UINTN index) { return Change("Lock", index, &Region::locked, true, &Region::open); }

EFI_STATUS EFIAPI MmAccessPpi::OpenShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index) {
  EnteredFromImage();
  return FromPpi(This).Open(index);
}
EFI_STATUS EFIAPI MmAccessPpi::CloseShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index) {
  EnteredFromImage();
  return FromPpi(This).Close(index);
}
EFI_STATUS EFIAPI MmAccessPpi::LockShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI* This, UINTN index) {
  EnteredFromImage();
  return FromPpi(This).Lock(index);
}
// Answers without looking up the owner, so this call leaves no entry in calls.
EFI_STATUS EFIAPI MmAccessPpi::CapabilitiesShim(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN*,
                                                EFI_SMRAM_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}

MmCommunicationPpi::MmCommunicationPpi(PeiCore& core) {
  record_.api.Communicate = CommunicateShim;
  record_.signature = kMmCommSignature;
  record_.owner = this;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &EFI_PEI_MM_COMMUNICATION_PPI_GUID,
                 &record_.api};
  core.InstallPpi(&descriptor_);
}

EFI_STATUS EFIAPI MmCommunicationPpi::CommunicateShim(const EFI_PEI_MM_COMMUNICATION_PPI* This, VOID* buffer,
                                                      UINTN* size) {
  EnteredFromImage();
  MmCommunicationPpi* owner = Record::OwnerOf(This, kMmCommSignature);
  if (owner == nullptr) {
    std::fprintf(stderr, "zema: MM Communicate called with an interface that is not the emulator's\n");
    std::abort();
  }
  // The size must cover the header before it is copied out; a buffer of exactly the header's size,
  // with no message data, is accepted.
  if (buffer == nullptr || size == nullptr || *size < sizeof(EFI_MM_COMMUNICATE_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MM_COMMUNICATE_HEADER header;
  // Copied rather than read through a cast, as the caller's buffer need not be aligned for the
  // header.
  std::memcpy(&header, buffer, sizeof(header));
  // Keeps the length stated in the header beside the size passed in, without comparing them. The
  // buffer and *size are left as they were.
  owner->messages.push_back({header.HeaderGuid, header.MessageLength, *size});
  return EFI_SUCCESS;
}

std::vector<std::string> MmCommunicationPpi::MessageGuids() const {
  std::vector<std::string> guids;
  for (const Message& message : messages) {
    guids.push_back(GuidText(message.guid));
  }
  return guids;
}

}  // namespace zema
