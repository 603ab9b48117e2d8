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

}  // namespace zema
