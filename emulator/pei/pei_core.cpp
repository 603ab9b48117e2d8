// The emulated PEI core's services and databases.
#include "emulator/pei/pei_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/guid.h"
#include "emulator/core/service_shim.h"

namespace zema {
namespace {

// Answers firmware's calls to the PEI services from databases held in a PeiCore object. The
// constructor fills the services table with the shims and points the processor's IDTR at a buffer
// that has the services pointer just below it. A call through the table enters a shim, which
// traces it, finds the core through CoreOf and runs the member of the same name. InstallPpi and
// NotifyPpi feed two lists that are matched against each other through Notify, whichever side
// comes first. Both lists hold the callers' descriptors by address, so those must stay alive and
// unchanged while the core is in use.
constexpr std::size_t kIdtBytes = 256 * 16;
constexpr std::size_t kListLimit = 64;  // descriptors in one list before it counts as unterminated

using K = TraceKind;

// The pre-memory services are traced as the boot services are, named "PeiServices.Member".
EFI_STATUS EFIAPI InstallPpiShim(PEI_SERVICES_POINTER services, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return TraceService(
      "PeiServices.InstallPpi", [&](TraceArgs& a) { a.In("PpiList", K::PpiList, list); },
      [&] { return CoreOf(services).InstallPpi(list); });
}

EFI_STATUS EFIAPI LocatePpiShim(PEI_SERVICES_POINTER services, const EFI_GUID* guid, UINTN instance,
                                EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  return TraceService(
      "PeiServices.LocatePpi",
      [&](TraceArgs& a) {
        a.In("Guid", K::Guid, guid).In("Instance", K::Number, instance).Out("Ppi", K::Pointer, ppi);
      },
      [&] {
        // LocatePpi takes the GUID by reference, so null has to be turned away before it is
        // dereferenced.
        if (guid == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        return CoreOf(services).LocatePpi(*guid, instance, descriptor, ppi);
      });
}

EFI_STATUS EFIAPI NotifyPpiShim(PEI_SERVICES_POINTER services, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  // The cast lets the trace print a notify list as a PPI list; both descriptor kinds are laid out
  // as flags, GUID pointer and one more pointer.
  return TraceService(
      "PeiServices.NotifyPpi",
      [&](TraceArgs& a) { a.In("NotifyList", K::PpiList, reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(list)); },
      [&] { return CoreOf(services).NotifyPpi(list); });
}

EFI_STATUS EFIAPI GetHobListShim(PEI_SERVICES_POINTER services, VOID** list) {
  return TraceService(
      "PeiServices.GetHobList", [&](TraceArgs& a) { a.Out("HobList", K::Pointer, list); },
      [&] { return CoreOf(services).GetHobList(list); });
}

EFI_STATUS EFIAPI GetBootModeShim(PEI_SERVICES_POINTER services, EFI_BOOT_MODE* mode) {
  return TraceService(
      "PeiServices.GetBootMode", [&](TraceArgs& a) { a.Out("BootMode", K::Pointer, mode); },
      [&] { return CoreOf(services).GetBootMode(mode); });
}

EFI_STATUS EFIAPI AllocatePoolShim(PEI_SERVICES_POINTER services, UINTN size, VOID** buffer) {
  return TraceService(
      "PeiServices.AllocatePool",
      [&](TraceArgs& a) { a.In("Size", K::Number, size).Out("Buffer", K::Pointer, buffer); },
      [&] { return CoreOf(services).AllocatePool(size, buffer); });
}

EFI_STATUS EFIAPI ReportStatusCodeShim(PEI_SERVICES_POINTER services, EFI_STATUS_CODE_TYPE type,
                                       EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* callerId,
                                       const EFI_STATUS_CODE_DATA*) {
  return TraceService(
      "PeiServices.ReportStatusCode",
      [&](TraceArgs& a) {
        a.In("Type", K::Hex, type).In("Value", K::Hex, value).In("Instance", K::Number, instance);
        a.In("CallerId", K::Guid, callerId);
      },
      [&] { return CoreOf(services).ReportStatusCode(type, value, instance, callerId); });
}

}  // namespace

bool StatusCodeReport::operator==(const StatusCodeReport& other) const {
  return type == other.type && value == other.value && instance == other.instance && SameGuid(callerId, other.callerId);
}

std::string StatusCodeText(const StatusCodeReport& r) {
  return Format("type 0x%08X value 0x%08X instance %u caller %s", r.type, r.value, r.instance,
                GuidText(r.callerId).c_str());
}

// The services pointer is the address of Anchor::table, the anchor's first member, so the cast
// yields the whole anchor and with it the core. Only that very cell will do: a copy of the table
// pointer kept elsewhere has no core behind it.
PeiCore& CoreOf(PEI_SERVICES_POINTER services) {
  if (services == nullptr) {
    std::fprintf(stderr, "zema: a PEI service was called with no PEI services pointer\n");
    std::abort();
  }
  return *reinterpret_cast<const PeiCore::Anchor*>(services)->core;
}

PeiCore::PeiCore(Processor& cpu) : cpu_(cpu), idt_(8 + kIdtBytes, 0) {
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.InstallPpi = InstallPpiShim;
  table_.LocatePpi = LocatePpiShim;
  table_.NotifyPpi = NotifyPpiShim;
  table_.GetHobList = GetHobListShim;
  table_.GetBootMode = GetBootModeShim;
  table_.AllocatePool = AllocatePoolShim;
  table_.ReportStatusCode = ReportStatusCodeShim;
  anchor_ = {&table_, this};
  // The PEI core keeps its services pointer just below the IDT.
  const PEI_SERVICES_POINTER services = Services();
  std::memcpy(idt_.data(), &services, sizeof(services));
  previousIdtr_ = cpu_.Idtr;
  cpu_.Idtr.Base = reinterpret_cast<UINTN>(idt_.data() + 8);
  cpu_.Idtr.Limit = static_cast<UINT16>(kIdtBytes - 1);
}

// Puts back the IDTR found at construction, so cores nested on one processor must be destroyed in
// reverse order.
PeiCore::~PeiCore() { cpu_.Idtr = previousIdtr_; }

// Handles a list entry by entry, and the entry flagged as last is itself installed. When a later
// entry is refused, or 64 pass without the flag, the earlier ones stay installed and their
// notifications have already run.
EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (std::size_t index = 0; index < kListLimit; index++) {
    const EFI_PEI_PPI_DESCRIPTOR& ppi = list[index];
    // Refusing a null GUID here is what lets LocatePpi, Notify and InstalledGuids dereference it
    // unchecked.
    if ((ppi.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || ppi.Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Stored before anyone is told, so a callback can already locate the PPI. A notification
    // registered inside a callback finds it in ppis_ at once and is not in the copy walked below,
    // so it hears of it once.
    ppis_.push_back(&ppi);
    // Walks a copy because a callback may call NotifyPpi, which can move the vector's storage.
    for (const EFI_PEI_NOTIFY_DESCRIPTOR* notify : std::vector(notifies_)) {
      Notify(*notify, ppi);
    }
    if ((ppi.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID& guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  for (const EFI_PEI_PPI_DESCRIPTOR* installed : ppis_) {
    // The count drops only on a matching GUID: instance 1 passes the first match, going to 0, and
    // returns the second. Matches come in installation order.
    if (SameGuid(*installed->Guid, guid) && instance-- == 0) {
      if (descriptor != nullptr) {
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(installed);
      }
      if (ppi != nullptr) {
        *ppi = installed->Ppi;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (std::size_t index = 0; index < kListLimit; index++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR& notify = list[index];
    if ((notify.Flags & (EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH)) == 0 ||
        notify.Guid == nullptr || notify.Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Registered before the walk over a copy of ppis_: a PPI that a callback installs meanwhile is
    // announced by InstallPpi and is missing from the copy, so it is told once.
    notifies_.push_back(&notify);
    // A PPI already installed is told at once.
    for (const EFI_PEI_PPI_DESCRIPTOR* installed : std::vector(ppis_)) {
      Notify(notify, *installed);
    }
    if ((notify.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void PeiCore::Notify(const EFI_PEI_NOTIFY_DESCRIPTOR& notify, const EFI_PEI_PPI_DESCRIPTOR& ppi) {
  if (SameGuid(*notify.Guid, *ppi.Guid)) {
    CallInto(
        "PeiNotify", [&](TraceArgs& a) { a.In("Guid", K::Guid, notify.Guid).In("Ppi", K::Pointer, ppi.Ppi); },
        notify.Notify, Services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(&notify), ppi.Ppi);
  }
}

EFI_STATUS PeiCore::GetHobList(VOID** list) {
  if (list == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller gets a pointer into hobs_ itself, so a later SetHobList leaves it dangling.
  if (hobs_.empty()) {
    return EFI_NOT_AVAILABLE_YET;
  }
  *list = hobs_.data();
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::GetBootMode(EFI_BOOT_MODE* mode) {
  if (mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *mode = bootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePool(UINTN size, VOID** buffer) {
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts down to the refusal: after FailAllocation(2) the first call goes from 2 to 1 and
  // succeeds, the second reaches 0 and is refused, and 0 then means no fault is pending. A call
  // with a null buffer is not counted.
  if (failAllocation_ != 0 && --failAllocation_ == 0) {
    ++refusals_;
    return EFI_OUT_OF_RESOURCES;
  }
  // PEI pool is never freed; it lives as long as the core. Fresh bytes are not zero.
  pool_.push_back(std::make_unique<std::uint8_t[]>(size + 1));
  // make_unique has zeroed the block, so the fill is needed to expose code that reads before
  // writing. The extra byte gives a request for zero bytes a block of its own.
  std::memset(pool_.back().get(), 0xA5, size + 1);
  *buffer = pool_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID* callerId) {
  // Recorded whatever statusCodeResult says. A null caller is stored as the all-zero GUID, so the
  // two look alike in the record.
  statusCodes_.push_back({type, value, instance, callerId != nullptr ? *callerId : EFI_GUID{}});
  return statusCodeResult;
}

std::vector<std::string> PeiCore::InstalledGuids() const {
  std::vector<std::string> guids;
  for (const EFI_PEI_PPI_DESCRIPTOR* ppi : ppis_) {
    guids.push_back(GuidText(*ppi->Guid));
  }
  return guids;
}

}  // namespace zema
