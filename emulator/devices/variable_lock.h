// The variable-lock service of the emulated platform's variable driver
// (VARIABLE_WRITE_LOCK_PROTOCOL): a locked variable refuses every later write and delete with
// EFI_WRITE_PROTECTED until the next emulated boot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "emulator/base/owned_interface.h"
#include "support/uefi/variable_lock.h"

namespace zema {

class Machine;

class VariableLockService {
 public:
  static constexpr std::uint32_t kSignature = 0x4B434C56;  // "VLCK"

  explicit VariableLockService(Machine& machine);
  ~VariableLockService();
  VariableLockService(const VariableLockService&) = delete;
  VariableLockService& operator=(const VariableLockService&) = delete;

  // Installs the protocol on a new handle; its notifications run inside.
  EFI_STATUS Install();
  // The lock requests made, in order.
  const std::vector<std::pair<std::u16string, EFI_GUID>>& Requests() const { return requests_; }

  EFI_STATUS LockVariable(const CHAR16* name, const EFI_GUID* guid);

 private:
  using Record = OwnedInterface<VARIABLE_WRITE_LOCK_PROTOCOL, VariableLockService>;

  Machine& machine_;
  Record record_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<std::u16string, EFI_GUID>> requests_;

  friend VariableLockService* LockServiceOf(const VARIABLE_WRITE_LOCK_PROTOCOL* protocol);
};

}  // namespace zema
