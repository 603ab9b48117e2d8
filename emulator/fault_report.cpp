// Turns a fatal signal into one line naming the image and offset where it happened.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "emulator/pe_loader.h"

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
    char digits[16];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Text("0x");
    while (count != 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--count];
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
  char buffer_[256];
  std::size_t length_ = 0;
};

void OnFault(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  std::uintptr_t base = 0;
  const char* name = nullptr;
  Line line;
  line.Text("zema: ");
  std::size_t index = 0;
  while (index + 1 < kSignalCount && kSignals[index].number != signal) ++index;
  line.Text(kSignals[index].name);
  if (PeImage::FindForSignal(rip, &base, &name)) {
    line.Text(": fault in image ");
    line.Text(name);
    line.Text(" at offset ");
    line.Hex(rip - base);
  } else {
    line.Text(": fault outside any image at ");
    line.Hex(rip);
  }
  line.Text(", address ");
  line.Hex(address);
  line.Text("\n");
  line.Write();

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
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i].number, &action, &previousActions[i]);
  });
}

}  // namespace zema
