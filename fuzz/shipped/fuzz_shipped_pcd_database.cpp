// The PCD databases of the pcd_database target into the shipped pcd_driver.efi, started afresh
// per input on the host target's world (restored again after it), beside the host build on the
// same input: the image must refuse what the host build refuses (leaving nothing), and otherwise
// answer every token's values, size, bytes and information, the token walks and the token spaces
// as the host build does. A VPD token's value is read by neither (it lies in platform memory the
// input names at will).
//
// Input: as pcd_database's: 2 bytes n (little-endian), n bytes of PEI database (none when n is
// 0), then the DXE section.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/firmware_volume.h"
#include "fuzz/pcd/pcd_service_run.h"
#include "fuzz/shipped/shipped_image.h"
#include "support/uefi/pcd.h"

namespace {

using zema::fuzzing::Bytes;
using zema::fuzzing::PcdServiceInputs;

// The most bytes of a token's value compared: enough for every shape, bounded for huge sizes.
constexpr std::size_t kCompared = 4096;

struct TokenAnswer {
  std::uint64_t values[4] = {};  // Get8, Get16, Get32, Get64; not read for VPD tokens
  UINTN size = 0;
  bool hasPointer = false;
  Bytes bytes;  // the first bytes at the pointer (not for VPD tokens)
  EFI_STATUS info = EFI_NOT_STARTED;
  EFI_PCD_TYPE type{};
  UINTN infoSize = 0;
  std::string name;
  bool operator==(const TokenAnswer&) const = default;
};

struct Answers {
  EFI_STATUS status = EFI_NOT_STARTED;
  std::vector<TokenAnswer> tokens;
  std::vector<UINTN> walk;                // GetNextToken from 0 without a space
  std::vector<EFI_GUID> spaces;           // GetNextTokenSpace from the start
  std::vector<std::vector<UINTN>> keyed;  // each space's walk
};

// The reads every service answers, through `service` (the host build's routines or the image's
// protocols), for tokens 0 ... count + 1; `vpd` says which tokens not to read a value of.
template <typename Service>
void ReadAll(Service& service, UINTN count, const std::vector<bool>& vpd, Answers& answers) {
  for (UINTN token = 0; token <= count + 1; token++) {
    TokenAnswer a;
    if (!vpd[token]) {
      a.values[0] = service.Get8(token);
      a.values[1] = service.Get16(token);
      a.values[2] = service.Get32(token);
      a.values[3] = service.Get64(token);
    }
    const void* pointer = service.GetPtr(token);
    a.size = service.GetSize(token);
    a.hasPointer = pointer != nullptr;
    if (pointer != nullptr && !vpd[token]) {
      const auto* bytes = static_cast<const std::uint8_t*>(pointer);
      a.bytes.assign(bytes, bytes + std::min<std::size_t>(a.size, kCompared));
    }
    EFI_PCD_INFO info{};
    a.info = service.GetInfo(token, &info);
    if (a.info == EFI_SUCCESS) {
      a.type = info.PcdType;
      a.infoSize = info.PcdSize;
      if (info.PcdName != nullptr) {
        a.name = info.PcdName;
        zema::Machine::Current().BootServices()->FreePool(info.PcdName);
      }
    }
    answers.tokens.push_back(std::move(a));
  }
  UINTN token = 0;
  while (answers.walk.size() <= count && service.GetNextToken(nullptr, &token) == EFI_SUCCESS) {
    answers.walk.push_back(token);
  }
  const EFI_GUID* space = nullptr;
  while (answers.spaces.size() <= count && service.GetNextTokenSpace(&space) == EFI_SUCCESS && space != nullptr) {
    // The database may place its GUIDs at any offset.
    std::memcpy(&answers.spaces.emplace_back(), space, sizeof(EFI_GUID));
    std::vector<UINTN>& walk = answers.keyed.emplace_back();
    UINTN keyed = 0;
    // A map may repeat a number, and the walk then cycles as its algorithm says.
    while (walk.size() <= count && service.GetNextToken(space, &keyed) == EFI_SUCCESS) walk.push_back(keyed);
  }
  for (UINTN sku = 1; sku <= 3; sku++) service.SetSku(sku);
}

// The host build's routines.
struct HostService {
  UINT8 Get8(UINTN t) { return PcdGet8(t); }
  UINT16 Get16(UINTN t) { return PcdGet16(t); }
  UINT32 Get32(UINTN t) { return PcdGet32(t); }
  UINT64 Get64(UINTN t) { return PcdGet64(t); }
  VOID* GetPtr(UINTN t) { return PcdGetPtr(t); }
  UINTN GetSize(UINTN t) { return PcdGetSize(t); }
  EFI_STATUS GetInfo(UINTN t, EFI_PCD_INFO* info) { return PcdGetInfo(t, info); }
  EFI_STATUS GetNextToken(const EFI_GUID* g, UINTN* t) { return PcdGetNextToken(g, t); }
  EFI_STATUS GetNextTokenSpace(const EFI_GUID** g) { return PcdGetNextTokenSpace(g); }
  void SetSku(UINTN sku) { PcdSetSku(sku); }
};

// The image's protocols.
struct ImageService {
  PCD_SERVICE_PROTOCOL* pcd;
  PCD_SERVICE_INFO_PROTOCOL* info;
  UINT8 Get8(UINTN t) { return pcd->Get8(t); }
  UINT16 Get16(UINTN t) { return pcd->Get16(t); }
  UINT32 Get32(UINTN t) { return pcd->Get32(t); }
  UINT64 Get64(UINTN t) { return pcd->Get64(t); }
  VOID* GetPtr(UINTN t) { return pcd->GetPtr(t); }
  UINTN GetSize(UINTN t) { return pcd->GetSize(t); }
  EFI_STATUS GetInfo(UINTN t, EFI_PCD_INFO* i) { return info->GetInfo(t, i); }
  EFI_STATUS GetNextToken(const EFI_GUID* g, UINTN* t) { return pcd->GetNextToken(g, t); }
  EFI_STATUS GetNextTokenSpace(const EFI_GUID** g) { return pcd->GetNextTokenSpace(g); }
  void SetSku(UINTN sku) { pcd->SetSku(sku); }
};

[[noreturn]] void Differ(const char* what, std::size_t at) {
  std::fprintf(stderr, "pcd_driver.efi answers %s (at %zu) otherwise than the host build\n", what, at);
  std::abort();
}

// One input through the host build, then through the image.
void RunInput(zema::fuzzing::ShippedImage* image, const std::uint8_t* data, std::size_t size) {
  const std::optional<PcdServiceInputs> given = zema::fuzzing::DatabaseInputs(data, size);
  if (!given) return;
  const PcdServiceInputs& inputs = *given;

  // The host build first; its run restores the world when it ends.
  Answers host;
  UINTN count = 0;
  std::vector<bool> vpd;
  {
    zema::fuzzing::PcdServiceRun service(inputs);
    host.status = service.Status();
    if (host.status == EFI_SUCCESS) {
      count = PcdState.TotalTokenCount;
      for (UINTN token = 0; token <= count + 1; token++) {
        vpd.push_back(IsTokenNumber(token) &&
                      (ReadTokenWord(IsPeiToken(token), token) & TOKEN_KIND_MASK) == TOKEN_KIND_VPD);
      }
      HostService routines;
      ReadAll(routines, count, vpd, host);
    }
  }

  // The image on the same world, restored after the host build's run and again after its own.
  auto& worlds = zema::fuzzing::PcdServiceRun::Worlds();
  const auto lease = worlds.Fresh();
  zema::Machine& machine = lease->machine;
  lease->volume.AddRawSection(PCD_DRIVER_FILE_GUID, inputs.dxe);
  zema::HobBuilder hobs;
  if (inputs.peiLive) {
    hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiLive);
    hobs.AddGuidHob(PEI_PCD_HANDOFF_GUID, *inputs.peiFull);
  }
  machine.InstallHobList(hobs);
  Answers shipped;
  shipped.status = image->Start(machine, lease->volume.Handle());
  if (shipped.status != host.status) Differ("the start", shipped.status);
  if (shipped.status != EFI_SUCCESS) {
    // A refusal installs nothing and keeps nothing.
    zema::fuzzing::Expect(machine.Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID).empty());
    zema::fuzzing::Expect(machine.LeaksSince(worlds.Snapshot()).empty());
    return;
  }
  const auto handles = machine.Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID);
  zema::fuzzing::Expect(handles.size() == 1);
  ImageService protocols{
      static_cast<PCD_SERVICE_PROTOCOL*>(machine.Protocols().InterfaceOf(handles[0], PCD_SERVICE_PROTOCOL_GUID)),
      static_cast<PCD_SERVICE_INFO_PROTOCOL*>(
          machine.Protocols().InterfaceOf(handles[0], PCD_SERVICE_INFO_PROTOCOL_GUID))};
  zema::fuzzing::Expect(protocols.pcd != nullptr && protocols.info != nullptr);
  zema::fuzzing::ShippedImage::Run(machine, [&] { ReadAll(protocols, count, vpd, shipped); });
  for (std::size_t t = 0; t < host.tokens.size(); t++) {
    if (!(shipped.tokens[t] == host.tokens[t])) Differ("a token", t);
  }
  if (shipped.walk != host.walk) Differ("the token walk", shipped.walk.size());
  if (!std::equal(shipped.spaces.begin(), shipped.spaces.end(), host.spaces.begin(), host.spaces.end(),
                  [](const EFI_GUID& a, const EFI_GUID& b) { return zema::SameGuid(a, b); }))
    Differ("the token spaces", shipped.spaces.size());
  if (shipped.keyed != host.keyed) Differ("a space's token walk", shipped.keyed.size());
  machine.Pool().CheckGuards();
  zema::fuzzing::Expect(machine.Pool().Faults().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* image = new zema::fuzzing::ShippedImage("pcd_driver");
  RunInput(image, data, size);
  image->NoteProgress();
  return 0;
}
