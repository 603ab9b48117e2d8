// Any bytes as the variable file: refused with VariableFileError (never another exception, the
// file left as it was), or loaded into a store whose walk, reads and a rewrite all agree with
// what it loaded, and whose rewritten file loads back to the same variables.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/core/variable_store.h"

namespace {

const std::filesystem::path& WorkFile() {
  static const std::filesystem::path* file = [] {
    auto folder = std::filesystem::temp_directory_path() / ("zema-fuzz-variables-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return new std::filesystem::path(folder / "variables.json");
  }();
  return *file;
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every variable, in walk order, read through the store's own interface.
std::vector<zema::VariableStore::Variable> Walk(const zema::VariableStore& store) {
  std::vector<zema::VariableStore::Variable> found;
  std::u16string name(1, u'\0');
  EFI_GUID guid{};
  for (;;) {
    std::u16string buffer = name;
    buffer.resize(zema::VariableStore::kMaxNameLength + 1, u'\0');
    UINTN nameSize = buffer.size() * sizeof(CHAR16);
    const EFI_STATUS status = store.GetNextVariableName(&nameSize, buffer.data(), &guid);
    if (status == EFI_NOT_FOUND) break;
    if (status != EFI_SUCCESS || found.size() > store.Count()) __builtin_trap();
    name = std::u16string(buffer.c_str());
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    if (store.GetVariable(name.c_str(), &guid, &attributes, &dataSize, nullptr) != EFI_BUFFER_TOO_SMALL)
      __builtin_trap();
    std::vector<std::uint8_t> data(dataSize);
    if (store.GetVariable(name.c_str(), &guid, &attributes, &dataSize, data.data()) != EFI_SUCCESS) __builtin_trap();
    found.push_back({name, guid, attributes, data});
  }
  if (found.size() != store.Count()) __builtin_trap();
  return found;
}

bool Same(const std::vector<zema::VariableStore::Variable>& a, const std::vector<zema::VariableStore::Variable>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (a[i].name != b[i].name || std::memcmp(&a[i].guid, &b[i].guid, sizeof(EFI_GUID)) != 0 ||
        a[i].attributes != b[i].attributes || a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

constexpr EFI_GUID kGuid = EFI_GUID_INIT(0x6D3E1A77, 0x0B42, 0x4F18, 0x9C, 0x05, 0x7E, 0x21, 0xA4, 0x3B, 0x58, 0xC9);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0x20000) return 0;
  const std::filesystem::path& file = WorkFile();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<zema::VariableStore::Variable> loaded;
  try {
    zema::VariableStore store(file);
    loaded = Walk(store);
    // A change of a non-volatile variable rewrites the whole file.
    const std::uint8_t one = 1;
    if (store.SetVariable(u"FuzzAdded", &kGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &one) ==
        EFI_SUCCESS) {
      loaded = Walk(store);
    }
  } catch (const zema::VariableFileError& error) {
    if (std::string(error.what()).find(file.string()) == std::string::npos) __builtin_trap();  // names the file
    if (ReadAll(file) != bytes) __builtin_trap();  // a refused file is left as it was
    return 0;
  }
  // What was written loads back exactly.
  try {
    zema::VariableStore again(file);
    if (!Same(Walk(again), loaded)) __builtin_trap();
  } catch (const zema::VariableFileError&) {
    __builtin_trap();  // the store wrote a file it cannot read
  }
  return 0;
}
