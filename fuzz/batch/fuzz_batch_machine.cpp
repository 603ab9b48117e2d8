// Scripts of the batch commands, with the setup screen's keys and typed text, run on a boot of
// the machine from the real images (variables in memory; booted once, restored after each
// input). A script ends in success, a refusal before anything ran, or a command that failed with
// its reason; never with an image faulted, a service misused or a pool block overrun.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "emulator/debug/trace.h"
#include "fuzz/common/default_platform.h"
#include "machine/batch.h"

namespace {

std::string Command(FuzzedDataProvider& in) {
  static constexpr const char* kPlain[] = {"images", "dh", "dmpstore", "forms", "pcd", "help", "trace off"};
  static constexpr const char* kTraced[] = {"", "pcd_driver", "services", "vlan_config_driver,GetVariable", "nothing"};
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      return "trace on " + std::string(in.PickValueInArray(kTraced));
    case 1:
      return in.ConsumeIntegralInRange(0, 3) == 0 ? "reset" : "images";  // a reboot costs a boot
    case 2:
      return in.ConsumeIntegralInRange(0, 7) == 0 ? "s3" : "dmpstore";
    case 3:
      return in.ConsumeRandomLengthString(16);
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: {
      std::string keys = "setup";
      for (int n = in.ConsumeIntegralInRange(0, 24); n > 0; n--) keys += " " + zema::fuzzing::PickKey(in);
      return keys;
    }
    default:
      return in.PickValueInArray(kPlain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string script;
  for (int n = in.ConsumeIntegralInRange(1, 6); n > 0 && in.remaining_bytes() > 0; n--) {
    script += Command(in) + (in.ConsumeBool() ? "\n" : "; ");
  }
  static zema::fuzzing::BootedOnce booted;
  const zema::fuzzing::BootedOnce::Lease machine = booted.Fresh();
  std::ostringstream out, err;
  const int status = zema::RunBatch(*machine, script, out, err);
  zema::Trace::Disable();  // a trace on writes to this input's stream
  const std::string why = err.str();
  // A failure says which command failed and why; none is an image's fault.
  if (status == 1 && (why.find("failed: ") == std::string::npos || why.find("an image faulted") != std::string::npos)) {
    std::fprintf(stderr, "%s", why.c_str());
    std::abort();
  }
  if (status != 0 && status != 1 && status != 2) std::abort();
  zema::fuzzing::ExpectSound(*machine);
  return 0;
}
