// An interface the emulator hands out with its owner right behind it: a member called through
// the interface finds its owner from the pointer alone, and the signature tells the emulator's
// own interfaces from anything else a caller might pass (its own table, or one whose owner has
// gone and cleared the signature).
#pragma once

#include <cstdint>

namespace zema {

template <typename Interface, typename Owner>
struct OwnedInterface {
  Interface api;  // first: the interface handed out
  std::uint32_t signature;
  Owner* owner;

  // The owner behind `api` when it is a live interface carrying `expected`; nullptr otherwise.
  static Owner* OwnerOf(const Interface* api, std::uint32_t expected) {
    if (api == nullptr) {
      return nullptr;
    }
    const auto* record = reinterpret_cast<const OwnedInterface*>(api);
    return record->signature == expected ? record->owner : nullptr;
  }
};

}  // namespace zema
