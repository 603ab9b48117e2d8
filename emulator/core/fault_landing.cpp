// Turns a fatal signal into a line naming the image and offset where it happened, followed by the
// routine, source file and line when the image has a debug copy.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "emulator/base/signal_catch.h"
#include "emulator/core/fault_landing.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_STACK_REGISTER(start, end) 0U
#define VALGRIND_STACK_DEREGISTER(id) ((void)(id))
#define VALGRIND_MAKE_MEM_DEFINED(address, size) ((void)(address), (void)(size))
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ZEMA_LANDING_ASAN 1
#endif
#endif

// Calls routine(context) with the stack pointer at top (16-byte aligned) and comes back on the
// caller's stack. The frame pointer keeps the caller's stack pointer, and the unwind table says
// so: debuggers, the sanitizer and exceptions walk from the body's frames on to the host's.
extern "C" void ZemaCallOnStack(void (*routine)(void*), void* context, void* top);
asm(R"(
  .text
  .p2align 4
  .type ZemaCallOnStack, @function
ZemaCallOnStack:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  mov %rdx, %rsp
  mov %rdi, %rax
  mov %rsi, %rdi
  call *%rax
  mov %rbp, %rsp
  .cfi_def_cfa_register %rsp
  pop %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size ZemaCallOnStack, .-ZemaCallOnStack
)");

namespace zema {
namespace {

struct ReportedSignal {
  int number;
  const char* name;
};
constexpr ReportedSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGTRAP, "SIGTRAP"}};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Handlers that were in place before ours (the sanitizer's, say): the fault goes on to them.
struct sigaction previousActions[kSignalCount];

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

// Each (routine, file:line:column) pair of the symbolizer's lines, innermost first, the source
// tree's prefix taken off the file. Allocates nothing: the signal handler uses it too.
template <typename Place>
void ForEachPlace(const char* output, Place place) {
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
    place(first, at, routineEnd, file, fileEnd);
    first = false;
    at = *fileEnd == '\0' ? fileEnd : fileEnd + 1;
  }
}

// "  in ROUTINE at FILE:LINE:COLUMN" lines on the error stream.
void WritePlaces(const char* output) {
  ForEachPlace(output,
               [](bool first, const char* routine, const char* routineEnd, const char* file, const char* fileEnd) {
                 Line line;
                 line.Text(first ? "zema:   in " : "zema:   inlined into ");
                 line.Text(routine, routineEnd);
                 line.Text(" at ");
                 line.Text(file, fileEnd);
                 line.Text("\n");
                 line.Write();
               });
}

thread_local FaultLanding* innermost = nullptr;
thread_local unsigned landingDepth = 0;

// The images' stack of a thread: mapped at its first guarded body, kept for the thread's life.
// Host code of the body runs on it too (it calls the images), hence a host thread's size.
class ImageStack {
 public:
  static constexpr std::size_t kSize = 8u << 20;
  ImageStack() = default;
  ImageStack(const ImageStack&) = delete;
  ImageStack& operator=(const ImageStack&) = delete;
  ~ImageStack() {
    // A static object's destructor may still run a guarded body after this thread's objects are
    // gone (a platform torn down at exit): that body runs where it is, not on freed pages.
    gone_ = true;
    if (mapping_ == nullptr) return;
    VALGRIND_STACK_DEREGISTER(valgrindId_);
    munmap(mapping_, kSize + 2 * Page());
    mapping_ = nullptr;
  }

  // False when it cannot be mapped: the body then runs where it is.
  bool Map() {
    if (gone_) return false;
    if (mapping_ != nullptr) return true;
    void* memory = mmap(nullptr, kSize + 2 * Page(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A page on each side: an overflow, or a runaway store walking up past the frames, faults
    // there instead of meeting the mapping next to it.
    auto* bytes = static_cast<std::uint8_t*>(memory);
    if (mprotect(bytes, Page(), PROT_NONE) != 0 || mprotect(bytes + Page() + kSize, Page(), PROT_NONE) != 0) {
      munmap(memory, kSize + 2 * Page());
      return false;
    }
    mapping_ = static_cast<std::uint8_t*>(memory);
    valgrindId_ = VALGRIND_STACK_REGISTER(Low(), High());
    return true;
  }
  std::uintptr_t Low() const { return reinterpret_cast<std::uintptr_t>(mapping_) + Page(); }
  std::uintptr_t High() const { return Low() + kSize; }

  bool inUse = false;
  bool leaving = false;           // a jump out of it has begun
  unsigned depth = 0;             // of the landing whose body runs on it
  void* hostFakeStack = nullptr;  // the sanitizer's, of the host stack left
  const void* hostBottom = nullptr;
  std::size_t hostSize = 0;

 private:
  static std::size_t Page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  std::uint8_t* mapping_ = nullptr;
  unsigned valgrindId_ = 0;
  bool gone_ = false;
};

thread_local ImageStack imageStack;

// The sanitizer follows stack switches only when told, before and after each one.
void StartSwitchToImageStack() {
#ifdef ZEMA_LANDING_ASAN
  __sanitizer_start_switch_fiber(&imageStack.hostFakeStack, reinterpret_cast<const void*>(imageStack.Low()),
                                 ImageStack::kSize);
#endif
}
void FinishSwitchToImageStack() {
#ifdef ZEMA_LANDING_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &imageStack.hostBottom, &imageStack.hostSize);
#endif
}
void StartSwitchToHostStack() {
  imageStack.leaving = true;
#ifdef ZEMA_LANDING_ASAN
  __sanitizer_start_switch_fiber(nullptr, imageStack.hostBottom, imageStack.hostSize);
#endif
}
// Back on the host's stack: the frames left on the images' stack are forgotten, their red zones
// with them, so that the next body's frames there start clean.
void FinishSwitchToHostStack() {
#ifdef ZEMA_LANDING_ASAN
  __sanitizer_finish_switch_fiber(imageStack.hostFakeStack, nullptr, nullptr);
  __asan_unpoison_memory_region(reinterpret_cast<void*>(imageStack.Low()), ImageStack::kSize);
#endif
  imageStack.inUse = false;
  imageStack.leaving = false;
}

struct StackedBody {
  const std::function<void()>* body;
  std::exception_ptr thrown;
};

void RunStackedBody(void* context) {
  FinishSwitchToImageStack();
  auto* stacked = static_cast<StackedBody*>(context);
  try {
    (*stacked->body)();
  } catch (...) {
    stacked->thrown = std::current_exception();
  }
  StartSwitchToHostStack();
}

void CopyText(char* to, std::size_t size, const char* from) {
  std::size_t n = 0;
  while (from != nullptr && from[n] != '\0' && n + 1 < size) {
    to[n] = from[n];
    ++n;
  }
  to[n] = '\0';
}

// Host code that an image called: the nearest return address into an image on the stack the
// fault happened on. On this thread's own stack the words are read in place; on another (the
// pre-memory platform runs the images on a stack of its own, whose end the handler cannot know)
// they are copied a page at a time by the kernel, which stops at the first page not mapped
// instead of faulting. The in-place reads cross the sanitizer's red zones: it leaves them alone.
__attribute__((no_sanitize("address"))) bool FindCallingImage(const FaultLanding& landing, std::uintptr_t rsp,
                                                              PeImage::SignalView* image, std::uintptr_t* callSite,
                                                              bool* unmapped) {
  constexpr std::uintptr_t kSearched = 256 * 1024;
  constexpr std::size_t kPage = 4096;
  const auto found = [&](std::uintptr_t value) {
    if (!PeImage::FindForSignal(value, image)) return false;
    *callSite = value;
    return true;
  };
  const std::uintptr_t start = (rsp + 7) & ~std::uintptr_t{7};
  if (rsp >= landing.stackLow && rsp < landing.stackHigh) {
    const std::uintptr_t end = landing.stackHigh - rsp > kSearched ? rsp + kSearched : landing.stackHigh;
    for (std::uintptr_t at = start; at + 8 <= end; at += 8) {
      // Padding and dead slots were never written: valgrind is told the copy is meant.
      std::uintptr_t word = *reinterpret_cast<const std::uintptr_t*>(at);
      VALGRIND_MAKE_MEM_DEFINED(&word, sizeof word);
      if (found(word)) return true;
    }
    return false;
  }
  static std::uintptr_t words[kPage / sizeof(std::uintptr_t)];  // one fault at a time
  for (std::uintptr_t at = start; at < start + kSearched;) {
    const std::uintptr_t pageEnd = (at & ~std::uintptr_t{kPage - 1}) + kPage;
    iovec local{words, pageEnd - at};
    iovec remote{reinterpret_cast<void*>(at), pageEnd - at};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) {
      // Host code never runs with its stack pointer outside mapped memory: under a guard, only
      // an image's code can have put it there (a jump into host code, say).
      if (at == start) *unmapped = true;
      return false;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / 8; ++i) {
      if (found(words[i])) return true;
    }
    at = pageEnd;
  }
  return false;
}

// The image that the guarded body called, when its stack pointer says nothing: the return
// address into an image nearest the top of the images' stack, where the body's frames begin.
__attribute__((no_sanitize("address"))) void FindOutermostImageCall(PeImage::SignalView* image,
                                                                    std::uintptr_t* callSite) {
  if (!imageStack.inUse) return;
  constexpr std::uintptr_t kSearched = 256 * 1024;
  const std::uintptr_t low =
      imageStack.High() - kSearched > imageStack.Low() ? imageStack.High() - kSearched : imageStack.Low();
  for (std::uintptr_t at = imageStack.High() - 8; at >= low; at -= 8) {
    std::uintptr_t value = *reinterpret_cast<const std::uintptr_t*>(at);
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
    if (PeImage::FindForSignal(value, image)) {
      *callSite = value;
      return;
    }
  }
}

// Lands the fault at the innermost guard when it is an image's: its own code faulted, or host
// code it called. Returns only when the fault is not one to land.
void LandIfImages(int signal, std::uintptr_t rip, std::uintptr_t address, std::uintptr_t rsp) {
  FaultLanding* landing = innermost;
  if (landing == nullptr) return;
  FaultCapture& c = landing->capture;
  c = FaultCapture{};
  PeImage::SignalView image{};
  // A breakpoint leaves RIP after its INT3.
  const std::uintptr_t at = signal == SIGTRAP ? rip - 1 : rip;
  if (PeImage::FindForSignal(at, &image)) {
    c.inImage = true;
  } else if (signal == SIGTRAP || signal == 0) {
    return;
  } else if (!FindCallingImage(*landing, rsp, &image, &c.callSite, &c.stackLost) && !c.stackLost) {
    // Host code never jumps where no code is by itself: code run wild under this guard (with its
    // stack pointer moved off its frames), or a pointer an image left, sent the processor there.
    if (signal == SIGSEGV && rip == address) {
      c.strayJump = true;
      FindOutermostImageCall(&image, &c.callSite);
    } else if ((signal == SIGSEGV || signal == SIGBUS) && imageStack.inUse && rsp >= imageStack.Low() &&
               rsp < imageStack.High()) {
      // Host code of a guarded run using what an image handed over (an interface, a pointer in
      // a table): the run ends with the report instead of the process.
      c.hostOnly = true;
    } else {
      return;
    }
  }
  c.stackPointer = rsp;
  c.signal = signal;
  c.rip = at;
  c.address = address;
  c.imageBase = image.base;
  c.linkedBase = image.preferredBase;
  CopyText(c.image, sizeof c.image, image.name);
  CopyText(c.debugCopy, sizeof c.debugCopy, image.debugCopy);
  innermost = landing->previous;
  PrepareJump(landing);
  siglongjmp(landing->buffer, kFaultLanded);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // A breakpoint a debugger set never reaches the process; one in an image's code is a fault.
  LandIfImages(signal, rip, address, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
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
  // A breakpoint does not run again on return: it is sent again too.
  if (info->si_code <= 0 || signal == SIGTRAP) raise(signal);
}

thread_local bool watchdogArmed = false;  // between ArmWatchdog and DisarmWatchdog

// The watchdog's alarm: a call into an image that has not returned lands when the processor is
// in the image's code; in host code (a service the image called) it looks again shortly, since
// jumping out of host code could leave a lock or a half-made change behind.
void OnWatchdog(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  LandIfImages(0, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]), 0,
               static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
  // Only the watchdog's own limit: another alarm (a fuzzer's, say) stops nothing.
  if (innermost != nullptr && watchdogArmed) watchdogOverdue = 1;
  itimerval again{};
  again.it_value.tv_usec = 10 * 1000;
  setitimer(ITIMER_REAL, &again, nullptr);
}

void ArmWatchdog(unsigned seconds) {
  watchdogArmed = true;
  static std::once_flag once;
  std::call_once(once, [] { CatchSignal(SIGALRM, OnWatchdog, SA_ONSTACK | SA_RESTART, nullptr); });
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void DisarmWatchdog() {
  watchdogArmed = false;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// Asked once per thread: the main thread's answer comes from reading the process's maps.
void StackOfThisThread(std::uintptr_t* low, std::uintptr_t* high) {
  thread_local std::uintptr_t knownLow = 0, knownHigh = 0;
  if (knownHigh != 0) {
    *low = knownLow;
    *high = knownHigh;
    return;
  }
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    *low = knownLow = reinterpret_cast<std::uintptr_t>(base);
    *high = knownHigh = knownLow + size;
  }
  pthread_attr_destroy(&attributes);
}

std::string HexText(std::uintptr_t value) {
  char text[24];
  return std::string(text, static_cast<std::size_t>(PutHex(text, text + sizeof text, value) - text));
}

// The routine and line of an address of an image with a debug copy, as report lines.
std::string Places(const char* debugCopy, std::uint64_t linkedAddress, const char* first) {
  static char output[4096];
  if (debugCopy[0] == '\0' || !RunSymbolizer(debugCopy, linkedAddress, output, sizeof output)) return {};
  std::string lines;
  ForEachPlace(output,
               [&](bool head, const char* routine, const char* routineEnd, const char* file, const char* fileEnd) {
                 lines += std::string("\n  ") + (head ? first : "inlined into ") + std::string(routine, routineEnd) +
                          " at " + std::string(file, fileEnd);
               });
  return lines;
}

}  // namespace

volatile std::sig_atomic_t watchdogOverdue = 0;

void LandOverdue() {
  FaultLanding* landing = innermost;
  if (landing == nullptr) {
    watchdogOverdue = 0;
    return;
  }
  PeImage::SignalView image{};
  std::uintptr_t callSite = 0;
  bool unmapped = false;
  const auto rsp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Host code reached some other way (the platform's own calls) waits for the image's next entry.
  if (!FindCallingImage(*landing, rsp, &image, &callSite, &unmapped)) return;
  watchdogOverdue = 0;
  LandIfImages(0, callSite, 0, rsp);
}

void EnterLanding(FaultLanding* landing, unsigned watchdogSeconds) {
  if (imageStack.inUse) {
    landing->stackLow = imageStack.Low();
    landing->stackHigh = imageStack.High();
  } else {
    StackOfThisThread(&landing->stackLow, &landing->stackHigh);
  }
  landing->previous = innermost;
  landing->depth = landingDepth++;
  innermost = landing;
  if (landing->depth == 0) watchdogOverdue = 0;
  if (landing->depth == 0 && watchdogSeconds != 0) ArmWatchdog(watchdogSeconds);
}

void LeaveLanding(FaultLanding* landing) {
  // After a jump the landing is already off the list; inner ones it skipped go with it.
  if (imageStack.leaving && landing->depth <= imageStack.depth) FinishSwitchToHostStack();
  innermost = landing->previous;
  landingDepth = landing->depth;
  if (landingDepth == 0) {
    DisarmWatchdog();
    watchdogOverdue = 0;
  }
}

std::string DescribeFault(const FaultCapture& fault, unsigned watchdogSeconds) {
  std::string name = "watchdog";
  for (const ReportedSignal& s : kSignals) {
    if (s.number == fault.signal) name = s.name;
  }
  std::string report;
  if (fault.signal == 0) {
    report = "watchdog: image " + std::string(fault.image) + " did not return within " +
             std::to_string(watchdogSeconds) + " s; stopped at offset " + HexText(fault.rip - fault.imageBase);
  } else if (fault.inImage) {
    report = name + ": fault in image " + fault.image + " at offset " + HexText(fault.rip - fault.imageBase) +
             ", address " + HexText(fault.address);
  } else if (fault.stackLost) {
    report = name + ": fault in host code at " + HexText(fault.rip) + " with the stack pointer at " +
             HexText(fault.stackPointer) + ", in no mapped memory, during a call into an image";
    return report;
  } else if (fault.hostOnly) {
    return name + ": fault in host code at " + HexText(fault.rip) + ", address " + HexText(fault.address) +
           ", in a guarded run with no image on its call chain";
  } else if (fault.strayJump) {
    report = name + ": jump to " + HexText(fault.rip) + ", where no code is, with the stack pointer at " +
             HexText(fault.stackPointer) + ", during a call into " +
             (fault.image[0] != '\0' ? "image " + std::string(fault.image) : std::string("an image"));
    if (fault.image[0] == '\0') return report;
  } else if (fault.signal == SIGABRT) {
    report = "stack smashing detected: a host frame of a call from image " + std::string(fault.image) + " at offset " +
             HexText(fault.callSite - fault.imageBase) + " was overwritten";
  } else if (fault.rip == fault.address) {
    // The processor was sent where no code is: a call through a bad pointer.
    report = name + ": jump to " + HexText(fault.rip) + ", where no code is, from image " + fault.image +
             " at offset " + HexText(fault.callSite - fault.imageBase);
  } else {
    report = name + ": fault in host code at " + HexText(fault.rip) + ", address " + HexText(fault.address) +
             ", in a call from image " + fault.image + " at offset " + HexText(fault.callSite - fault.imageBase);
  }
  const std::uintptr_t where = fault.inImage || fault.signal == 0 ? fault.rip : fault.callSite;
  // A return address is one past the call: its line is the call's.
  const std::uint64_t linked = fault.linkedBase + (where - fault.imageBase) - (where == fault.callSite ? 1 : 0);
  const char* first = fault.inImage || fault.signal == 0 ? "in " : "called from ";
  if (fault.debugCopy[0] != '\0') return report + Places(fault.debugCopy, linked, first);
  // A damaged image is no longer its debug copy's code; the copy of its name still tells where.
  for (const std::filesystem::path& folder : DebugFolders()) {
    const std::filesystem::path copy = folder / (std::string(fault.image) + ".efi");
    std::error_code error;
    if (!std::filesystem::is_regular_file(copy, error)) continue;
    const std::string places = Places(copy.c_str(), linked, first);
    if (!places.empty()) return report + places + "\n  (from " + copy.string() + ", whose code is not all the image's)";
  }
  return report;
}

void RunLandingBody(FaultLanding* landing, const std::function<void()>& body) {
  if (imageStack.inUse || !imageStack.Map()) {
    body();
    return;
  }
  imageStack.inUse = true;
  imageStack.depth = landing->depth;
  landing->stackLow = imageStack.Low();
  landing->stackHigh = imageStack.High();
  StackedBody stacked{&body, nullptr};
  StartSwitchToImageStack();
  ZemaCallOnStack(RunStackedBody, &stacked, reinterpret_cast<void*>(imageStack.High()));
  FinishSwitchToHostStack();
  if (stacked.thrown) std::rethrow_exception(stacked.thrown);
}

void PrepareJump(const FaultLanding* landing) {
  if (imageStack.inUse && !imageStack.leaving && landing->depth <= imageStack.depth) StartSwitchToHostStack();
}

bool ReachedFromImage() {
  if (!imageStack.inUse || innermost == nullptr) return false;
  PeImage::SignalView image{};
  std::uintptr_t callSite = 0;
  bool unmapped = false;
  return FindCallingImage(*innermost, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), &image, &callSite,
                          &unmapped);
}

std::optional<std::string> RunLanded(const std::function<void()>& body, unsigned watchdogSeconds) {
  FaultLanding landing;
  if (sigsetjmp(landing.buffer, 1) == 0) {
    EnterLanding(&landing, watchdogSeconds);
    RunLandingBody(&landing, body);
    LeaveLanding(&landing);
    return std::nullopt;
  }
  LeaveLanding(&landing);
  return DescribeFault(landing.capture, watchdogSeconds);
}

// Interposes the C library's: a canary found overwritten in a host frame of a call that an image
// made (damaged code writing through a bad pointer) ends that call like a fault of the image's;
// anywhere else the process ends as the library's would end it.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void __stack_chk_fail() {
  LandIfImages(SIGABRT, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), 0,
               reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  static constexpr char kMessage[] = "*** stack smashing detected ***: terminated\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  abort();
}

void InstallImageFaultReporter() {
  static std::once_flag once;
  EnsureAltStack();
  std::call_once(once, [] {
    SymbolizerPath();  // found now: the handler may not search for it
    SourceRootPrefix();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      // Kept installed after a landed fault; one that is handed on restores the earlier action.
      CatchSignal(kSignals[i].number, OnFault, SA_ONSTACK, &previousActions[i]);
    }
  });
}

}  // namespace zema
