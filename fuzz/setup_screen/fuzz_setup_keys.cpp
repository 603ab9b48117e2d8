// Any sequence of key names into the setup screen over a boot of the machine from the real
// images (booted once, restored after each input) (the platform settings, VLAN and health forms, the health drivers'
// own form). A known key is taken, an unknown one refused with the reason and nothing changed; the screen keeps its
// size and shows no control characters; once the browser is left no key changes it; and no image
// faults, no service is misused, no pool block overrun.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/common/default_platform.h"
#include "machine/browser_screen.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

void ExpectWholeScreen(const zema::BrowserScreen& screen) {
  Expect(screen.Rows().size() == zema::BrowserScreen::kHeight);
  for (const std::u16string& row : screen.Rows()) {
    Expect(row.size() == zema::BrowserScreen::kWidth);
    for (char16_t c : row) Expect(c >= 0x20);
  }
  Expect(screen.HighlightRow() <= zema::BrowserScreen::kHeight);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static zema::fuzzing::BootedOnce booted;
  const zema::fuzzing::BootedOnce::Lease machine = booted.Fresh();
  {
    zema::BrowserScreen screen(machine->GetMachine(), machine->Hii());
    for (int n = 0; n < 200 && in.remaining_bytes() > 0; n++) {
      const std::string key = in.ConsumeBool() ? zema::fuzzing::PickKey(in) : in.ConsumeRandomLengthString(10);
      const std::string before = screen.Text();
      const bool finished = screen.Finished();
      const EFI_STATUS status = screen.Press(key);
      if (status != EFI_SUCCESS) {
        Expect(status == EFI_INVALID_PARAMETER && screen.LastError().find(key) != std::string::npos);
        Expect(screen.Text() == before);
      }
      if (finished) Expect(screen.Finished() && screen.Text() == before);
      ExpectWholeScreen(screen);
    }
  }
  zema::fuzzing::ExpectSound(*machine);
  return 0;
}
