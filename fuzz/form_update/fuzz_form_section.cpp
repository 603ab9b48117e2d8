// Any bytes as the package list an HII database exports, into ReplaceFormSection: it must stay
// within the export, free what it allocates, update at most once, and hand the database only
// lists whose packages lie within their stated length. Input: one byte of options (bit 0: no
// end label; bit 1: the section holds no new opcodes), then the exported list.
#include <cstdint>
#include <cstring>
#include <string>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_database.h"
#include "support/form_update.h"
#include "support/startup.h"

namespace {

constexpr EFI_GUID kFormSet = EFI_GUID_INIT(0x5EC71010, 0x4D2A, 0x47B1, 0x9E, 0x31, 0x0C, 0x6A, 0x52, 0x1D, 0x88, 0x40);
constexpr EFI_FORM_ID kForm = 1;
constexpr UINT16 kStartLabel = 0x1000;
constexpr UINT16 kEndLabel = 0xFFFF;

// The database as ReplaceFormSection sees it: one list to export, and the update it receives.
struct FakeDatabase {
  EFI_HII_DATABASE_PROTOCOL api{};
  const std::uint8_t* exported = nullptr;
  std::size_t exportedSize = 0;
  unsigned updates = 0;
  zema::Bytes updated;
};
FakeDatabase* Current = nullptr;

EFI_STATUS EFIAPI Export(CONST EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN* size,
                         EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (*size < Current->exportedSize) {
    *size = Current->exportedSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Current->exportedSize != 0) {
    std::memcpy(buffer, Current->exported, Current->exportedSize);
  }
  *size = Current->exportedSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Update(CONST EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, CONST EFI_HII_PACKAGE_LIST_HEADER* list) {
  Current->updates++;
  std::uint32_t length = 0;
  std::memcpy(&length, reinterpret_cast<const std::uint8_t*>(list) + 16, 4);
  // Copied by its stated length: ASan reports a length beyond what was allocated.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(list);
  Current->updated.assign(bytes, bytes + length);
  return EFI_SUCCESS;
}

struct Platform {
  zema::Machine machine{zema::MachineOptions{.logCalls = false}};
  FakeDatabase database;
  OPCODE_BUFFER* start[2] = {};
  OPCODE_BUFFER* end = nullptr;
  Platform() {
    ModuleSystemTable = machine.SystemTable();
    ModuleBootServices = machine.BootServices();
    database.api.ExportPackageLists = Export;
    database.api.UpdatePackageList = Update;
    HiiDatabaseApi = &database.api;
    Current = &database;
    for (OPCODE_BUFFER*& buffer : start) {
      buffer = NewOpcodeBuffer();
      AppendLabel(buffer, kStartLabel);
    }
    EFI_IFR_TEXT text{};
    text.Statement.Prompt = 7;
    AppendOpcode(start[0], &text, EFI_IFR_TEXT_OP, sizeof text);
    end = NewOpcodeBuffer();
    AppendLabel(end, kEndLabel);
  }
};

Platform& ThePlatform() {
  static Platform* platform = new Platform;
  return *platform;
}

}  // namespace

// This program stands for a form driver whose start-up is never run: the globals are filled above.
const MODULE_STARTUP ModuleStartup = {.Services = MODULE_USES_HII, .Entry = nullptr};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  Platform& platform = ThePlatform();
  FakeDatabase& database = platform.database;
  // The export in an allocation of its own size, so that any read beyond it is caught.
  zema::Bytes exported(data + 1, data + size);
  database.exported = exported.data();
  database.exportedSize = exported.size();
  database.updates = 0;
  database.updated.clear();
  // The opcode buffers stay allocated across inputs; a call must add nothing to them.
  const std::string outstanding = platform.machine.Pool().LeakReport();
  const OPCODE_BUFFER* start = platform.start[(data[0] >> 1) & 1];
  const OPCODE_BUFFER* end = (data[0] & 1) != 0 ? nullptr : platform.end;

  const EFI_STATUS status = ReplaceFormSection(reinterpret_cast<EFI_HII_HANDLE>(1), &kFormSet, kForm, start, end);
  if (database.updates > 1) __builtin_trap();
  if (database.updates == 1) {
    if (status != EFI_SUCCESS) __builtin_trap();
    // The update is never longer than the export grown by the new opcodes once.
    std::uint32_t listLength = 0;
    std::memcpy(&listLength, exported.data() + 16, 4);
    if (database.updated.size() < 20 || database.updated.size() > listLength + (start->Used - 21)) __builtin_trap();
    if (zema::ParsePackageList(exported.data(), exported.size()) &&
        !zema::ParsePackageList(database.updated.data(), database.updated.size())) {
      __builtin_trap();  // a readable list became unreadable
    }
  } else if (status == EFI_SUCCESS) {
    __builtin_trap();  // success without an update
  }
  if (platform.machine.Pool().LeakReport() != outstanding) __builtin_trap();
  return 0;
}
