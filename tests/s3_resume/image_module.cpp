// The shipped image as the shared cases' module.
#include "tests/s3_resume/image_module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/common/memcheck.h"

namespace zema::testing {
namespace {

// The linked address of a symbol of the debug copy, through llvm-nm: `name` itself (a C name) or
// a C++ name decorated as "?name@...".
std::uint64_t LinkedAddress(const std::filesystem::path& debugCopy, std::string_view name) {
  for (const char* tool : {"llvm-nm", "llvm-nm-16", "llvm-nm-15", "llvm-nm-14"}) {
    const std::string command = std::string(tool) + " --defined-only '" + debugCopy.string() + "' 2>/dev/null";
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      continue;
    }
    const std::string decorated = "?" + std::string(name) + "@";
    std::uint64_t found = 0;
    bool listed = false;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      listed = true;
      unsigned long long address = 0;
      char kind = 0;
      char symbol[900] = {};
      if (std::sscanf(line, "%llx %c %899s", &address, &kind, symbol) == 3 &&
          (symbol == name || std::string_view(symbol).starts_with(decorated))) {
        found = address;
      }
    }
    ::pclose(pipe);
    if (listed) {
      if (found == 0) {
        throw std::runtime_error(debugCopy.string() + " has no symbol " + std::string(name));
      }
      return found;
    }
  }
  throw std::runtime_error("llvm-nm cannot list the symbols of " + debugCopy.string());
}

}  // namespace

ImageResumeModule::ImageResumeModule(const ResumeOptions& options) {
  auto loaded = PeImage::LoadFile(std::string(ZEMA_FIRMWARE_DIR) + "/s3_resume_module.efi");
  if (!loaded) {
    throw std::runtime_error(loaded.Message());
  }
  image_ = *std::move(loaded);
  boot_ = std::make_unique<PeiImageBoot>(options, std::make_shared<PlatformMemory>(), PlatformBoot::S3Resume, *image_);
  boot_->platform.LeaveResumeData();
  std::string error;
  if (!boot_->Arm(&error)) {
    throw std::runtime_error(error);
  }
}

std::uint64_t ImageResumeModule::Routine(std::string_view name) {
  if (image_->DebugCopy().empty()) {
    throw std::runtime_error(image_->Name() + " has no debug copy with its code");
  }
  return reinterpret_cast<std::uint64_t>(image_->Base()) + LinkedAddress(image_->DebugCopy(), name) -
         image_->PreferredBase();
}

void ImageResumeModule::Patch(std::string_view name, std::span<const std::uint8_t> from,
                              std::span<const std::uint8_t> to, std::size_t skip) {
  if (from.size() != to.size()) {
    throw std::invalid_argument("a patch keeps the length of the bytes it replaces");
  }
  auto* const start = reinterpret_cast<std::uint8_t*>(Routine(name));
  std::uint8_t* const end = image_->Base() + image_->Size();
  std::uint8_t* at = start;
  for (std::size_t n = 0;; n++, at++) {
    at = std::search(at, end, from.begin(), from.end());
    if (at == end || at - start > 512) {
      throw std::runtime_error("the bytes to patch are not near " + std::string(name));
    }
    if (n == skip) {
      break;
    }
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* const first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
  const std::size_t length = reinterpret_cast<std::uintptr_t>(at) + to.size() - reinterpret_cast<std::uintptr_t>(first);
  if (::mprotect(first, length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    throw std::runtime_error("cannot write the image's pages");
  }
  std::memcpy(at, to.data(), to.size());
  // Code and constants alike stay writable: a test's image is dropped with the test.
}

std::unique_ptr<ResumeModule> StartResumeModule(const ResumeOptions& options) {
  return std::make_unique<ImageResumeModule>(options);
}

const char* ResumeSkipReason() {
  return UnderMemcheck() ? "memcheck neither delivers the trap's faults on the image's own stacks nor steps the image"
                         : nullptr;
}

}  // namespace zema::testing
