// Another driver's forms, as the input gives them, registered with its strings under a handle of
// its own (a device path and a configuration access whose stores, callback answers and action
// requests the input scripts), and the emulated setup browser driven over them as a person would:
// open a formset, select lines, change values and texts, press buttons and references, load
// defaults, submit, discard, go back and leave. Whatever the forms say, the browser answers each
// step, a submit or a discard leaves nothing uncommitted, an exit leaves nothing open, and once
// the list is gone no pool block is left or damaged.
//
// Input: 2 bytes n (little-endian), n bytes of forms package body, then the rest consumed by
// FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/hii/browser_core.h"
#include "emulator/hii/hii_platform.h"
#include "fuzz/common/pool_check.h"
#include "fuzz/common/reused_world.h"
#include "tests/hii/package_builder.h"

namespace {

using zema::Bytes;

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr EFI_STATUS kAnswers[] = {EFI_SUCCESS,      EFI_SUCCESS,       EFI_UNSUPPORTED,
                                   EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_NOT_FOUND};

// The other driver: one store image serves every store the forms name.
struct Driver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL api;  // first: recovered from the protocol pointer
  zema::HiiPlatform* hii;
  FuzzedDataProvider* in;
  Bytes stored;

  static Driver& Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL* api) {
    return *reinterpret_cast<Driver*>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(api));
  }
  EFI_STATUS Answer() { return in->remaining_bytes() == 0 ? EFI_SUCCESS : in->PickValueInArray(kAnswers); }

  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* request,
                                   EFI_STRING* progress, EFI_STRING* results) {
    Driver& self = Of(This);
    if (const EFI_STATUS status = self.Answer(); EFI_ERROR(status)) return status;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = self.hii->Routing().Protocol();
    return routing->BlockToConfig(routing, request, self.stored.data(), self.stored.size(), results, progress);
  }
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* config,
                                 EFI_STRING* progress) {
    Driver& self = Of(This);
    if (const EFI_STATUS status = self.Answer(); EFI_ERROR(status)) return status;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = self.hii->Routing().Protocol();
    UINTN size = self.stored.size();
    return routing->ConfigToBlock(routing, config, self.stored.data(), &size, progress);
  }
  static EFI_STATUS EFIAPI Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) {
    Driver& self = Of(This);
    FuzzedDataProvider& in = *self.in;
    if (in.remaining_bytes() == 0) return EFI_UNSUPPORTED;
    if (value != nullptr && in.ConsumeProbability<float>() < 0.2f) value->u64 = in.ConsumeIntegral<std::uint64_t>();
    if (request != nullptr && in.ConsumeProbability<float>() < 0.2f) {
      *request = in.ConsumeIntegralInRange<EFI_BROWSER_ACTION_REQUEST>(0, 9);
    }
    return self.Answer();
  }
};
static_assert(offsetof(Driver, api) == 0);

// A vendor node and the end node.
const std::uint8_t kDriverPath[] = {0x01, 0x04, 0x14, 0x00, 0x5E, 0x7B, 0x0A, 0x11, 0x03, 0x00, 0x00, 0x40,
                                    0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x7F, 0xFF, 0x04, 0x00};

std::u16string Text(FuzzedDataProvider& in, std::size_t most) {
  const std::string bytes = in.ConsumeRandomLengthString(most);
  return std::u16string(bytes.begin(), bytes.end());
}

void Step(zema::BrowserCore& browser, FuzzedDataProvider& in) {
  const std::vector<zema::ShownLine> shown = browser.IsOpen() ? browser.Screen() : std::vector<zema::ShownLine>{};
  const zema::IfrStatement* selected = nullptr;
  if (browser.SelectedLine() < shown.size()) selected = shown[browser.SelectedLine()].statement;
  switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0:
    case 13: {
      const std::vector<zema::FormSetEntry> sets = browser.FormSets();
      if (sets.empty()) break;
      const zema::FormSetEntry& entry = sets[in.ConsumeIntegralInRange<std::size_t>(0, sets.size() - 1)];
      browser.OpenFormSet(entry.list, entry.guid);
      break;
    }
    case 1:
      browser.SelectLine(in.ConsumeIntegralInRange<std::size_t>(0, shown.size()));
      break;
    case 2:
      browser.SelectId(in.ConsumeIntegral<EFI_QUESTION_ID>());
      break;
    case 3: {
      // A value the question offers, or a bound, or any number.
      std::uint64_t value = in.ConsumeIntegral<std::uint64_t>();
      if (selected != nullptr && in.ConsumeBool()) {
        if (!selected->options.empty() && in.ConsumeBool()) {
          value = selected->options[in.ConsumeIntegralInRange<std::size_t>(0, selected->options.size() - 1)].value;
        } else {
          value = in.ConsumeBool() ? selected->minimum : selected->maximum;
        }
      }
      browser.SetValue(value);
      break;
    }
    case 4:
      browser.SetText(Text(in, 40));
      break;
    case 5:
      browser.Press();
      break;
    case 6:
      browser.Back();
      break;
    case 7:
      browser.LoadDefaults(in.ConsumeBool() ? EFI_HII_DEFAULT_CLASS_STANDARD : in.ConsumeIntegral<std::uint16_t>());
      break;
    case 8:
      if (browser.Submit() == EFI_SUCCESS && browser.IsOpen()) Expect(!browser.Changed());
      break;
    case 9:
      browser.Discard();
      Expect(!browser.Changed());
      break;
    case 10:
      browser.LeaveFormSet();
      break;
    case 11:
      browser.Exit();
      Expect(!browser.IsOpen() && browser.FormSetDepth() == 0);
      break;
    default:
      // What a screen reads of the form.
      browser.ScreenText();
      browser.FormSetTitle();
      browser.FormTitle();
      browser.String(in.ConsumeIntegral<EFI_STRING_ID>());
      for (const zema::ShownLine& line : shown) {
        browser.QuestionValue(line.questionId);
        browser.QuestionText(line.questionId);
      }
      break;
  }
  const std::size_t at = browser.SelectedLine();
  Expect(at == zema::BrowserCore::kNoLine || (browser.IsOpen() && at < browser.Screen().size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t formsSize = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const Bytes forms(data + 2, data + 2 + formsSize);
  FuzzedDataProvider in(data + 2 + formsSize, size - 2 - formsSize);

  static auto* worlds = new zema::fuzzing::ReusedWorld<zema::fuzzing::HiiWorld>();
  const auto lease = worlds->Fresh();
  zema::Machine* machine = &lease->machine;
  {
    zema::HiiPlatform& hii = lease->hii;
    Driver driver{{Driver::Extract, Driver::Route, Driver::Call}, &hii, &in, {}};
    driver.stored = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    std::vector<std::u16string> strings;
    for (int n = in.ConsumeIntegralInRange(0, 24); n > 0; n--) strings.push_back(Text(in, 12));
    std::vector<std::uint8_t> path(std::begin(kDriverPath), std::end(kDriverPath));
    EFI_HANDLE handle = nullptr;
    Expect(machine->Protocols().InstallMultiple(&handle, {{&EFI_DEVICE_PATH_PROTOCOL_GUID, path.data()},
                                                          {&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &driver.api}}) ==
           EFI_SUCCESS);
    const Bytes list = zema::testing::PackageList(
        zema::testing::kListGuid,
        {zema::testing::Package(EFI_HII_PACKAGE_FORMS, forms), zema::testing::StringPackage("en-US", strings)});
    EFI_HII_DATABASE_PROTOCOL* db = hii.Database().Protocol();
    EFI_HII_HANDLE registered = nullptr;
    if (db->NewPackageList(db, zema::testing::AsList(list), handle, &registered) == EFI_SUCCESS) {
      {
        zema::BrowserCore browser(*machine, hii);
        for (int n = 0; n < 40 && in.remaining_bytes() > 0; n++) Step(browser, in);
        browser.Exit();
      }
      db->RemovePackageList(db, registered);
    }
    machine->Protocols().Uninstall(handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &driver.api);
    machine->Protocols().Uninstall(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());
  }
  zema::fuzzing::ExpectCleanPool(*machine);
  return 0;
}
