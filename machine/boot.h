// The boot of the emulated machine from the firmware images.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

namespace zema {

struct BootOptions {
  std::filesystem::path firmware;                 // folder of the .efi images
  std::optional<std::filesystem::path> variables;  // non-volatile variable file, none for memory only
};

// Boots the machine and prints what each image answered; returns the process exit status.
int BootMachine(const BootOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zema
