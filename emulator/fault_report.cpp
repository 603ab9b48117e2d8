// Turns a fatal signal into a line naming the image and offset where it happened, followed by the
// routine, source file and line when the image has a debug copy.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "emulator/pe_loader.h"
#include "emulator/signal_catch.h"
#include "emulator/symbolizer.h"

namespace zema {
namespace {

struct ReportedSignal {
  int number;
  const char* name;
};
constexpr ReportedSignal kSignals[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Handlers that were in place before ours (the sanitizer's, say): the fault goes on to them.
struct sigaction previousActions[kSignalCount];
constexpr std::size_t kAltStackSize = 64 * 1024;

// A fixed buffer line builder: the handler may use nothing that allocates or locks.
class Line {
 public:
  void Text(const char* text) {
    while (*text != '\0' && length_ < sizeof buffer_) buffer_[length_++] = *text++;
  }
  void Hex(std::uintptr_t value) {
    length_ = static_cast<std::size_t>(PutHex(buffer_ + length_, buffer_ + sizeof buffer_, value) - buffer_);
  }
  void Text(const char* begin, const char* end) {
    while (begin != end && length_ < sizeof buffer_) buffer_[length_++] = *begin++;
  }
  void Write() const {
    std::size_t done = 0;
    while (done < length_) {
      const ssize_t n = write(STDERR_FILENO, buffer_ + done, length_ - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char buffer_[1024];
  std::size_t length_ = 0;
};

// "  in ROUTINE at FILE:LINE:COLUMN" for each pair of the symbolizer's lines, the source tree's
// prefix taken off the file.
void WritePlaces(const char* output) {
  const char* prefix = SourceRootPrefix();
  std::size_t prefixLength = 0;
  while (prefix[prefixLength] != '\0') ++prefixLength;
  const char* at = output;
  bool first = true;
  while (*at != '\0' && *at != '\n') {
    const char* routineEnd = at;
    while (*routineEnd != '\0' && *routineEnd != '\n') ++routineEnd;
    if (*routineEnd == '\0') return;
    const char* file = routineEnd + 1;
    const char* fileEnd = file;
    while (*fileEnd != '\0' && *fileEnd != '\n') ++fileEnd;
    std::size_t same = 0;
    while (same < prefixLength && file + same < fileEnd && file[same] == prefix[same]) ++same;
    if (same == prefixLength) file += same;
    Line line;
    line.Text(first ? "zema:   in " : "zema:   inlined into ");
    line.Text(at, routineEnd);
    line.Text(" at ");
    line.Text(file, fileEnd);
    line.Text("\n");
    line.Write();
    first = false;
    at = *fileEnd == '\0' ? fileEnd : fileEnd + 1;
  }
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  PeImage::SignalView image{};
  Line line;
  line.Text("zema: ");
  std::size_t index = 0;
  while (index + 1 < kSignalCount && kSignals[index].number != signal) ++index;
  line.Text(kSignals[index].name);
  const bool inImage = PeImage::FindForSignal(rip, &image);
  if (inImage) {
    line.Text(": fault in image ");
    line.Text(image.name);
    line.Text(" at offset ");
    line.Hex(rip - image.base);
  } else {
    line.Text(": fault outside any image at ");
    line.Hex(rip);
  }
  line.Text(", address ");
  line.Hex(address);
  line.Text("\n");
  line.Write();
  static char places[4096];  // one fault at a time: the handler resets itself
  if (inImage && RunSymbolizer(image.debugCopy, image.preferredBase + (rip - image.base), places, sizeof places)) {
    WritePlaces(places);
  }

  // Hand the signal on: the faulting instruction runs again on return and meets the earlier
  // handler (or the default action); a signal that was sent rather than caused is sent again.
  sigaction(signal, &previousActions[index], nullptr);
  if (info->si_code <= 0) raise(signal);
}

// The alternate stack is per thread: a stack overflow in an image still gets its report.
void EnsureAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;  // reports still work for faults that leave stack room
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kAltStackSize);
  // Otherwise kept for the thread's lifetime: the kernel may switch to it at any moment.
}

}  // namespace

void InstallImageFaultReporter() {
  static std::once_flag once;
  EnsureAltStack();
  std::call_once(once, [] {
    SymbolizerPath();  // found now: the handler may not search for it
    SourceRootPrefix();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      CatchSignal(kSignals[i].number, OnFault, SA_ONSTACK | SA_RESETHAND, &previousActions[i]);
    }
  });
}

}  // namespace zema
