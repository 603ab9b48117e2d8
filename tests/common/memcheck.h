// Whether the test runs under memcheck, which delivers the instruction trap's faults neither on
// the stacks an image switches to nor as steps of the image: whole resumes are left to the other
// runs there.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace zema::testing {

inline bool UnderMemcheck() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

}  // namespace zema::testing
