// The UEFI variable service of the emulated platform: variables in memory, the non-volatile ones
// optionally kept in a JSON file that survives an emulated reboot and a crash in the middle of a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/uefi/runtime_services.h"

namespace zema {

class VariableFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VariableStore {
 public:
  // Longest name in code units, terminator excluded; names are never read further than this.
  static constexpr std::size_t kMaxNameLength = 1024;
  // A variable costs its name bytes (terminator included) plus its data bytes.
  static constexpr std::uint64_t kMaxVariableSize = 64 * 1024;
  // Non-volatile and volatile variables each have a storage area of this size.
  static constexpr std::uint64_t kStorageSize = 1024 * 1024;

  static constexpr std::string_view kFileFormat = "zema-variables";
  static constexpr std::uint64_t kFileVersion = 1;
  // No store this build writes comes near this; a larger file is refused before it is read.
  static constexpr std::uintmax_t kMaxFileSize = 64 * 1024 * 1024;

  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;  // as stored: never APPEND_WRITE
    std::vector<std::uint8_t> data;
  };

  // Where a backing-file write can be made to fail (test hook).
  enum class FileStep { Create, Write, Sync, Rename };

  VariableStore();  // in memory only
  // Loads the file when it exists; a file that cannot be read or parsed throws VariableFileError
  // naming the file and what is wrong, and is left untouched. A missing file is an empty store.
  // A symbolic link is followed: the writes go to its target, which keeps its mode and owner.
  explicit VariableStore(std::filesystem::path backingFile);

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                         void* data) const;
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const;
  // A change of a non-volatile variable rewrites the backing file; when that fails the change is
  // undone and the answer is EFI_DEVICE_ERROR.
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const void* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining, UINT64* maxVariableSize) const;

  // Later writes of the variable (deletes too) answer EFI_WRITE_PROTECTED, until DropVolatile.
  void Lock(std::u16string_view name, const EFI_GUID& guid);
  // Emulated reboot: only non-volatile variables stay, and locks (set anew each boot) are lifted.
  void DropVolatile();
  // Fault injection: the (skip+1)-th next SetVariable call, whatever its arguments, answers
  // `status` and changes nothing.
  void FailNextSet(EFI_STATUS status, std::size_t skip = 0);
  // Test hook: the next backing-file write fails at `step`, as a full disk or an I/O error would.
  void FailNextFileWrite(FileStep step);

  std::size_t Count() const;
  // Why the last backing-file write failed (empty when it did not), for the report of a run.
  const std::string& LastFileError() const { return lastFileError_; }
  // Backing-file writes that failed so far: a caller that notes it before an action sees whether
  // the action lost a change.
  std::uint64_t FileWriteFailures() const { return fileWriteFailures_; }
  // The file the store reads and writes (a link's target), when it has one.
  const std::optional<std::filesystem::path>& File() const { return file_; }
  // The variable, or nullptr; for the emulator's own parts and for tests.
  const Variable* Find(std::u16string_view name, const EFI_GUID& guid) const;
  // Back to a copy of this store taken earlier (a machine snapshot); a backing file is written anew.
  void RestoreFrom(const VariableStore& saved);

 private:
  std::vector<Variable>::const_iterator Lookup(std::u16string_view name, const EFI_GUID& guid) const;
  bool IsLocked(std::u16string_view name, const EFI_GUID& guid) const;
  std::uint64_t& Used(UINT32 attributes);
  void Load();
  void WriteFile();
  bool Persist();

  std::vector<Variable> variables_;  // in insertion order: the walk order
  std::vector<std::pair<std::u16string, EFI_GUID>> locks_;
  std::uint64_t usedNonVolatile_ = 0;
  std::uint64_t usedVolatile_ = 0;
  std::optional<std::filesystem::path> file_;                  // links resolved
  std::optional<std::filesystem::path> named_;                 // as the caller gave it, for messages
  std::optional<std::pair<EFI_STATUS, std::size_t>> failSet_;  // status, calls still to let through
  std::optional<FileStep> failFile_;
  std::string lastFileError_;
  std::uint64_t fileWriteFailures_ = 0;
};

// Reads `text` as units of `digits` hex digits each; on failure says which character is wrong.
std::optional<std::vector<std::uint64_t>> ParseHexUnits(std::string_view text, int digits, std::string* error);
// A GUID in registry form only: 8-4-4-4-12 hex digits, either case.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

// The path a chain of symbolic links ends at (the path itself when it is none); the end need not
// exist. VariableFileError when the chain loops or is too long.
std::filesystem::path ResolveLinks(const std::filesystem::path& path);

}  // namespace zema
