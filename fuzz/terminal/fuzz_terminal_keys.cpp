// Any run of terminal reads through the terminal's key decoding, as its loop reads them: every
// name it gives must be one the screen model takes, a put-back read must be the one that followed
// the Esc, and each key must consume what it read.
//
// Input, read by read: a byte below 0xF0 is that character; 0xF0 is a read that finds nothing
// waiting; 0xF1 B is the key code 0x100 + B; 0xF2 B1 B2 is the character 0x80 + (B1 << 8 | B2).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "machine/browser_screen.h"
#include "machine/browser_terminal.h"

namespace {

using zema::TerminalRead;

std::deque<TerminalRead> Reads(const std::uint8_t* data, std::size_t size) {
  std::deque<TerminalRead> reads;
  for (std::size_t at = 0; at < size;) {
    const std::uint8_t byte = data[at++];
    if (byte < 0xF0) {
      reads.push_back({TerminalRead::Kind::Char, byte});
    } else if (byte == 0xF1 && at < size) {
      reads.push_back({TerminalRead::Kind::KeyCode, 0x100u + data[at++]});
    } else if (byte == 0xF2 && size - at >= 2) {
      reads.push_back({TerminalRead::Kind::Char, 0x80u + (std::uint32_t{data[at]} << 8 | data[at + 1])});
      at += 2;
    } else {
      reads.push_back({});
    }
  }
  return reads;
}

bool Same(const TerminalRead& a, const TerminalRead& b) { return a.kind == b.kind && a.value == b.value; }

// A screen over an empty platform: it answers every key name it knows, whatever it shows.
struct Screen {
  zema::Machine machine{zema::MachineOptions{.variableFile = {}, .logCalls = false}};
  zema::HiiPlatform hii{machine};
  zema::BrowserScreen screen{machine, hii};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Screen* model = new Screen();
  std::deque<TerminalRead> reads = Reads(data, size);
  while (!reads.empty()) {
    const TerminalRead first = reads.front();
    reads.pop_front();
    if (first.kind == TerminalRead::Kind::None) continue;  // the loop waits for a key
    std::size_t taken = 0;
    std::optional<TerminalRead> followed;
    const zema::TerminalKey key = zema::DecodeTerminalKey(first, [&] {
      TerminalRead next;
      if (!reads.empty()) {
        next = reads.front();
        reads.pop_front();
      }
      taken++;
      if (taken == 1) followed = next;
      return next;
    });
    const bool esc = first.kind == TerminalRead::Kind::Char && first.value == 27;
    if (!esc && taken != 0) __builtin_trap();  // only an Esc looks further
    if (key.putBack) {
      // Only the read right after an Esc goes back, and only when it starts no sequence.
      if (!esc || taken != 1 || !Same(*key.putBack, *followed) || key.name != "Esc") __builtin_trap();
      reads.push_front(*key.putBack);
    }
    if (!key.name.empty() && model->screen.Press(key.name) != EFI_SUCCESS) __builtin_trap();
  }
  return 0;
}
