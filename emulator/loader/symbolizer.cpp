// Source places through llvm-symbolizer on the images' debug copies.
#include "emulator/loader/symbolizer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "emulator/base/text_format.h"
#include "emulator/loader/pe_loader.h"

// Turns a code address into source text by running llvm-symbolizer as a child process on an
// image's debug copy. DescribeCode finds the mapped image and converts the address to its linked
// one, Symbolize parses the tool's lines, and RunSymbolizer does the fork, the pipe and the wait.
// RunSymbolizer itself works in stack and caller-given buffers, so a fault handler can use it once
// SymbolizerPath has cached its answer. The debug folder list is separate state, shared under a
// mutex.
extern char** environ;

namespace zema {
namespace {

// The tree this file was compiled in: emulator/loader/symbolizer.cpp sits two folders below its root.
std::filesystem::path SourceRoot() { return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path(); }

std::mutex foldersMutex;
// Built on first use, so it is ready even during static initialisation. It hands out a bare
// reference: hold foldersMutex for as long as that is used.
std::vector<std::filesystem::path>& Folders() {
  static std::vector<std::filesystem::path> folders{SourceRoot() / "build" / "firmware" / "debug",
                                                    SourceRoot() / "build" / "fixtures" / "debug"};
  return folders;
}

// Writes no NUL and cuts text that does not fit. Callers pass an end one short of the buffer and
// put the terminator at the returned position.
char* PutText(char* at, const char* end, const char* text) {
  while (*text != '\0' && at < end) *at++ = *text++;
  return at;
}

}  // namespace

char* PutHex(char* at, const char* end, std::uint64_t value) {
  // Sixteen digits hold the largest 64-bit value. They are gathered lowest first and written back
  // to front: 0x1580 is stored as 0, 8, 5, 1 and needs six bytes with its prefix. The do loop
  // gives zero its one digit.
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (end - at < 2 + static_cast<std::ptrdiff_t>(count)) return at;
  *at++ = '0';
  *at++ = 'x';
  while (count != 0) *at++ = digits[--count];
  return at;
}

std::filesystem::path DebugCopyOf(const std::filesystem::path& image) {
  return image.parent_path() / "debug" / image.filename();
}

void SetDebugFolders(std::vector<std::filesystem::path> folders) {
  std::lock_guard lock(foldersMutex);
  Folders() = std::move(folders);
}

std::vector<std::filesystem::path> DebugFolders() {
  std::lock_guard lock(foldersMutex);
  return Folders();
}

const char* SymbolizerPath() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string_view search = env != nullptr ? env : "/usr/bin:/bin";
    // Names are the outer loop, so a plain llvm-symbolizer in the last PATH folder wins over a
    // numbered one in the first.
    for (const char* name : {"llvm-symbolizer", "llvm-symbolizer-16", "llvm-symbolizer-15", "llvm-symbolizer-14"}) {
      std::string_view rest = search;
      while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    return std::string();
  }();
  return path.c_str();
}

const char* SourceRootPrefix() {
  static const std::string prefix = SourceRoot().string() + "/";
  return prefix.c_str();
}

bool RunSymbolizer(const char* debugCopy, std::uint64_t virtualAddress, char* out, std::size_t capacity) {
  if (capacity == 0) return false;
  out[0] = '\0';
  const char* tool = SymbolizerPath();
  if (tool[0] == '\0' || debugCopy == nullptr || debugCopy[0] == '\0') return false;
  char objectArgument[600];
  char* at = PutText(objectArgument, objectArgument + sizeof objectArgument - 1, "--obj=");
  at = PutText(at, objectArgument + sizeof objectArgument - 1, debugCopy);
  *at = '\0';
  char addressArgument[24];
  *PutHex(addressArgument, addressArgument + sizeof addressArgument - 1, virtualAddress) = '\0';
  char* argv[] = {const_cast<char*>("llvm-symbolizer"), objectArgument, addressArgument, nullptr};

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls may stand between fork and execve: another thread could have
    // held the heap lock at the fork, and nobody would release it here.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execve(tool, argv, environ);
    // Reached only when execve fails. _exit skips the exit handlers and stdio flushing inherited
    // from the parent, and 127 makes the parent's status test fail.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never see end of file after the child
  // exits.
  close(pipeFds[1]);
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = read(pipeFds[0], out + length, capacity - 1 - length);
    if (n > 0) {
      length += static_cast<std::size_t>(n);
      if (length == capacity - 1) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  out[length] = '\0';
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && length != 0;
}

std::vector<SourcePlace> Symbolize(const std::filesystem::path& debugCopy, std::uint64_t virtualAddress) {
  char output[4096];
  std::vector<SourcePlace> places;
  if (!RunSymbolizer(debugCopy.c_str(), virtualAddress, output, sizeof output)) return places;
  // Pairs of lines, "routine" then "file:line:column", up to the empty line.
  std::string_view rest = output;
  const std::string_view root = SourceRootPrefix();
  while (!rest.empty()) {
    const std::size_t end1 = rest.find('\n');
    if (end1 == std::string_view::npos || end1 == 0) break;
    const std::string_view routine = rest.substr(0, end1);
    rest.remove_prefix(end1 + 1);
    const std::size_t end2 = rest.find('\n');
    std::string_view where = rest.substr(0, end2);
    rest = end2 == std::string_view::npos ? std::string_view() : rest.substr(end2 + 1);
    // file:line:column; the file itself may hold ':' only on other systems.
    const std::size_t lastColon = where.rfind(':');
    // The last two colons are taken from the right: "pcd/pcd_get.cpp:110:7" has them at 19 and 15,
    // so the file is the first 15 characters and strtoul reads "110:7" up to the colon, giving
    // 110.
    const std::size_t lineColon = lastColon == std::string_view::npos ? lastColon : where.rfind(':', lastColon - 1);
    if (lineColon == std::string_view::npos || routine == "??") continue;
    std::string_view file = where.substr(0, lineColon);
    if (file.starts_with(root)) file.remove_prefix(root.size());
    const unsigned line =
        static_cast<unsigned>(std::strtoul(std::string(where.substr(lineColon + 1)).c_str(), nullptr, 10));
    if (file == "??" || line == 0) continue;
    places.push_back({std::string(routine), std::string(file), line});
  }
  return places;
}

std::string DescribeCode(const void* address) {
  const PeImage* image = PeImage::Containing(address);
  if (image == nullptr) return Format("host %p", address);
  const auto offset = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(address) - image->Base());
  std::string text = Format("%s+0x%llx", image->Name().c_str(), static_cast<unsigned long long>(offset));
  if (image->DebugCopy().empty()) return text;
  // The debug copy knows linked addresses only, so the offset is added to the preferred base, not
  // to where the image lies: offset 0x1580 with preferred base 0x180000000 asks for 0x180001580.
  const std::vector<SourcePlace> places = Symbolize(image->DebugCopy(), image->PreferredBase() + offset);
  for (std::size_t i = 0; i < places.size(); ++i) {
    text += Format("%s %s at %s:%u", i == 0 ? " in" : ", inlined into", places[i].routine.c_str(),
                   places[i].file.c_str(), places[i].line);
  }
  return text;
}

}  // namespace zema
