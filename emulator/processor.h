// The emulated boot processor: the registers that the modules' processor seam reads in the host build.
#pragma once

#include "support/pei_services.h"

namespace zema {

class Processor {
 public:
  // Becomes the current processor of this thread until destroyed; the previous one comes back then.
  Processor();
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  IA32_DESCRIPTOR Idtr{};

  // The innermost live processor of this thread, or nullptr.
  static Processor* Current();

 private:
  Processor* previous_;
};

}  // namespace zema
