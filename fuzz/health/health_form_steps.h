// The steps of the health form targets (health_form on the host build, shipped_health_form on
// the shipped image): drivers chosen by the input answer the health manager, with their states,
// driver and controller names of any length in either component-name protocol, message lists
// naming strings of any length, and the package lists of their own forms, given as raw bytes.
// The manager opens both forms, acts on the lines the input picks and closes them.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/driver_health_driver.h"
#include "tests/hii/package_builder.h"

namespace zema::fuzzing::health_form {

using Driver = zema::DriverHealthDriver;

constexpr EFI_GUID kDriverList =
    EFI_GUID_INIT(0x0F0F0F0F, 0x1111, 0x4222, 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

inline std::u16string Text(FuzzedDataProvider& in, std::size_t most) {
  const std::string bytes = in.ConsumeRandomLengthString(most * 2);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit =
        static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    if (unit != 0) text.push_back(unit);
  }
  return text;
}

// Runs the input's steps against the manager whose package list is `managerList`; `callback`
// makes its form callback (action, question) as the browser does. The drivers are gone after it.
template <typename Callback>
void RunSteps(Machine& machine, EFI_HII_HANDLE managerList, Callback callback, FuzzedDataProvider& in) {
  std::vector<std::unique_ptr<Driver>> drivers;
  const int driverCount = in.ConsumeIntegralInRange(1, 3);
  for (int d = 0; d < driverCount; ++d) {
    const auto names = static_cast<Driver::Names>(in.ConsumeIntegralInRange(0, 3));
    drivers.push_back(std::make_unique<Driver>(machine, Text(in, 600), names));
    Driver& driver = *drivers.back();
    driver.SetDriverName("fr-FR", Text(in, 40));
    driver.SetDriverStatus(static_cast<EFI_DRIVER_HEALTH_STATUS>(in.ConsumeIntegralInRange(0, 6)));
    // The driver's own list: message strings and, at will, forms as raw bytes.
    std::vector<zema::testing::Bytes> packages{
        zema::testing::StringPackage("en-US", {Text(in, 700), Text(in, 20), Text(in, 300)})};
    if (in.ConsumeBool()) {
      const std::string forms = in.ConsumeRandomLengthString(512);
      packages.push_back(
          zema::testing::Package(EFI_HII_PACKAGE_FORMS, zema::testing::Bytes(forms.begin(), forms.end())));
    }
    const EFI_HII_HANDLE list = driver.RegisterForms(kDriverList, packages);
    const int controllers = in.ConsumeIntegralInRange(0, 2);
    std::vector<EFI_HANDLE> handles;
    for (int c = 0; c < controllers; ++c) {
      handles.push_back(driver.AddController(static_cast<std::uint8_t>(c)));
      if (in.ConsumeBool()) driver.SetControllerName(handles.back(), Text(in, 600));
    }
    const int answers = in.ConsumeIntegralInRange(0, 4);
    for (int a = 0; a < answers && !handles.empty(); ++a) {
      const EFI_HANDLE controller = handles[in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)];
      const EFI_HANDLE child =
          in.ConsumeBool() ? handles[in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)] : nullptr;
      std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages;
      const int count = in.ConsumeIntegralInRange(0, 4);
      for (int m = 0; m < count; ++m) {
        messages.emplace_back(in.ConsumeBool() ? list : managerList, in.ConsumeIntegralInRange<EFI_STRING_ID>(0, 12));
      }
      driver.SetStatus(controller, child, static_cast<EFI_DRIVER_HEALTH_STATUS>(in.ConsumeIntegralInRange(0, 6)),
                       messages, in.ConsumeBool() ? list : nullptr);
    }
  }
  callback(EFI_BROWSER_ACTION_FORM_OPEN, 2);
  callback(EFI_BROWSER_ACTION_FORM_OPEN, 1);
  const int actions = in.ConsumeIntegralInRange(0, 3);
  for (int a = 0; a < actions; ++a) {
    const auto question = in.ConsumeIntegral<EFI_QUESTION_ID>();
    machine.RunGuarded([&] { callback(EFI_BROWSER_ACTION_CHANGED, question); });
  }
  callback(EFI_BROWSER_ACTION_FORM_CLOSE, 1);
}

}  // namespace zema::fuzzing::health_form
