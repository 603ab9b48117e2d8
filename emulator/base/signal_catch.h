// The one way the emulator takes a signal over: an SA_SIGINFO handler on a clear mask, the
// action it replaces kept so that the owner can hand unwanted signals on and restore it.
#pragma once

#include <signal.h>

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

}  // namespace zema
