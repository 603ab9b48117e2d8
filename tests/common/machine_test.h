// The fixture of every test that runs on the emulated platform: a fresh machine per test whose
// pool ledger and fault list must be clean when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "emulator/core/machine.h"

namespace zema::testing {

// Checks the guards of every live buffer, then expects no pool fault, no leak and no caller fault.
inline void ExpectMachineClean(Machine& machine) {
  machine.Pool().CheckGuards();
  EXPECT_TRUE(machine.Pool().Faults().empty()) << machine.Pool().FaultReport();
  EXPECT_EQ(machine.Pool().LeakReport(), "");
  std::string faults;
  for (const std::string& fault : machine.Faults()) {
    faults += fault + "\n";
  }
  EXPECT_TRUE(machine.Faults().empty()) << faults;
}

}  // namespace zema::testing

class MachineTest : public ::testing::Test {
 protected:
  void TearDown() override { zema::testing::ExpectMachineClean(machine); }

  EFI_BOOT_SERVICES* bs() { return machine.BootServices(); }
  EFI_RUNTIME_SERVICES* rt() { return machine.RuntimeServices(); }

  zema::Machine machine;
};
