// Where a fault inside an image lands: the innermost guarded call of this thread. A fault in an
// image's code (or in host code that an image called), or a call into an image that runs past
// the watchdog's limit, jumps back to the guard instead of ending the process, with what the
// signal handler saw kept for the report.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "emulator/base/direction_flag.h"

namespace zema {

// What the handler saw; plain data, written inside the handler.
struct FaultCapture {
  int signal = 0;                // 0: the watchdog; SIGABRT: a host frame's stack canary overwritten
  std::uintptr_t rip = 0;        // the faulting instruction
  std::uintptr_t address = 0;    // the address it touched
  bool inImage = false;          // the instruction is an image's
  std::uintptr_t imageBase = 0;  // of the image the report names: the faulting one, or the caller
  std::uint64_t linkedBase = 0;
  std::uintptr_t callSite = 0;  // host code reached from an image: the return address into it
  std::uintptr_t stackPointer = 0;
  bool stackLost = false;  // host code ran with its stack pointer in no mapped memory
  bool strayJump = false;  // an instruction fetched where no code is, no image call above the stack pointer
  bool hostOnly = false;   // host code on the images' stack, no image on its call chain
  char image[64] = {};
  char debugCopy[512] = {};
};

struct FaultLanding {
  sigjmp_buf buffer;
  FaultCapture capture;
  FaultLanding* previous = nullptr;
  std::uintptr_t stackLow = 0;  // this thread's stack, for the search of a calling image
  std::uintptr_t stackHigh = 0;
  unsigned depth = 0;  // landings outside this one
};

// Runs body for `landing` (entered, its buffer set). The outermost body of a thread runs on a
// stack of its own, apart from the host's, with an unmapped page on each side: an image's
// runaway stores, below its stack pointer or up past its frames, meet that stack (the body's
// frames there are dropped when a fault lands) or a guard page, never a frame of the host code
// that the guard returns to. An exception thrown by body comes back through here on the host's
// stack.
void RunLandingBody(FaultLanding* landing, const std::function<void()>& body);
// Called right before a jump back to `landing` from inside its body (a landed fault, a reset):
// leaving the images' stack that way is told to the sanitizer's stack bookkeeping.
void PrepareJump(const FaultLanding* landing);
// Whether host code running now was reached from an image's code: a return address into an
// image lies on the images' stack above the caller. False outside a guarded body.
bool ReachedFromImage();

// The value sigsetjmp returns when a fault landed.
inline constexpr int kFaultLanded = 2;

// Makes `landing` the innermost (its buffer must be set with sigsetjmp(buffer, 1) first); the
// outermost one arms the watchdog when `watchdogSeconds` is not 0.
void EnterLanding(FaultLanding* landing, unsigned watchdogSeconds);
// Takes it away again, on a normal return or after its jump.
void LeaveLanding(FaultLanding* landing);
// The report of a landed fault: the first line names signal, image, offset and address, the
// lines after it the routine and source line when the image has a debug copy.
std::string DescribeFault(const FaultCapture& fault, unsigned watchdogSeconds);

// Runs body under a landing of its own, for callers into images that have no emulated machine
// (the pre-memory platform of a sleep): the report when an image faulted or ran past the
// watchdog, nothing when body returned. Body's frames hold nothing with a destructor that matters.
std::optional<std::string> RunLanded(const std::function<void()>& body, unsigned watchdogSeconds);

// Set by the watchdog when its limit passed while host code ran for an image: an image that
// spends its time in services (calling one in a loop, say) is seldom caught in its own code,
// and a signal that arrives during a system call is handled in host code.
extern volatile std::sig_atomic_t watchdogOverdue;
// Ends the overdue call into an image at its guard, reported as the watchdog's stop at the
// image's call into host code.
void LandOverdue();

// Every entry from an image's code into host code (a service, a member, a hand-off) starts here,
// before anything else: the direction flag is cleared, and an overdue call into an image ends
// here, where host code holds nothing half-done.
[[gnu::always_inline]] inline void EnteredFromImage() {
  ClearDirectionFlag();
  if (watchdogOverdue != 0) [[unlikely]]
    LandOverdue();
}

// Installs (once per process) handlers for SIGSEGV/SIGBUS/SIGILL/SIGFPE that, for a fault whose
// instruction address lies in a mapped image, print "fault in image NAME at offset 0x..., address
// 0x..." to stderr before the process dies with the signal.
void InstallImageFaultReporter();

}  // namespace zema
