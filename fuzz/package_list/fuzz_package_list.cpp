// Any bytes as a stored package list: the parser, the database's NewPackageList and the dumper
// agree on whether it can be split into packages; a list that can is registered, exported
// byte for byte as it serializes, and printed.
#include <cstdint>
#include <cstring>
#include <string>

#include "emulator/hii/hii_database.h"
#include "emulator/hii/package_dumper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x10000) return 0;
  // In an allocation of its own size, so that any read beyond it is caught.
  const zema::Bytes bytes(data, data + size);
  const zema::Result<zema::HiiPackageList> read = zema::ParsePackageList(bytes.data(), bytes.size());
  const bool parsed = read.ok();
  if (!parsed && read.Message().empty()) __builtin_trap();  // a refusal always says why

  if (zema::DumpPackageList(bytes.data(), bytes.size()).ok() != parsed) __builtin_trap();

  zema::HiiDatabase database;
  EFI_HII_HANDLE handle = nullptr;
  // The protocol reads the list by its stated length: a caller never states more than it holds.
  std::uint32_t stated = 0;
  if (size >= sizeof(EFI_HII_PACKAGE_LIST_HEADER)) std::memcpy(&stated, bytes.data() + 16, 4);
  const EFI_STATUS added =
      size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || stated > size
          ? EFI_INVALID_PARAMETER
          : database.NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data()), nullptr,
                                    &handle);
  if (!parsed) {
    if (added == EFI_SUCCESS) __builtin_trap();  // the database took what the parser refuses
    return 0;
  }
  if (added != EFI_SUCCESS) return 0;  // the database may refuse more (an unreadable string package)
  const zema::HiiPackageList& list = *read;
  const zema::Bytes serialized = zema::SerializePackageList(list);
  const zema::Result<zema::HiiPackageList> again = zema::ParsePackageList(serialized.data(), serialized.size());
  if (!again || again->packages != list.packages || std::memcmp(&again->guid, &list.guid, sizeof(EFI_GUID)) != 0) {
    __builtin_trap();  // serializing changed the list
  }
  UINTN exportSize = 0;
  if (database.ExportPackageLists(handle, &exportSize, nullptr) != EFI_BUFFER_TOO_SMALL) __builtin_trap();
  zema::Bytes exported(exportSize);
  if (database.ExportPackageLists(handle, &exportSize,
                                  reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())) != EFI_SUCCESS ||
      exported != serialized) {
    __builtin_trap();
  }
  return 0;
}
