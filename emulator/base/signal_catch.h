// The one way the emulator takes a signal over: an SA_SIGINFO handler on a clear mask, the
// action it replaces kept so that the owner can hand unwanted signals on and restore it.
#pragma once

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace zema {

inline void CatchSignal(int signal, void (*handler)(int, siginfo_t*, void*), int extraFlags,
                        struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | extraFlags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

// Hands a signal on to the action it replaced: its handler called, or that action put back, to
// be taken when the instruction faults again (`resend`: sent again now, for a signal that does
// not come back by itself, such as a breakpoint's).
inline void ChainSignal(const struct sigaction& previous, int signal, siginfo_t* info, void* context, bool resend) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    sigaction(signal, &previous, nullptr);
    if (resend) raise(signal);
  }
}

// An alternate signal stack for this thread, unless it has one: a handler then runs even when the
// fault came from a stack that cannot take its frame (overflowed, or write-protected memory).
inline void EnsureAltStack() {
  constexpr std::size_t kAltStackSize = 64 * 1024;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;  // handlers still run for faults that leave stack room
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kAltStackSize);
  // Otherwise kept for the thread's lifetime: the kernel may switch to it at any moment.
}

}  // namespace zema
