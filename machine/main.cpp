// zema-machine: the machine a person starts with ./zema run.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "emulator/pe_loader.h"
#include "machine/boot.h"

namespace {

// Non-volatile variables live under $XDG_STATE_HOME/zema/, else ~/.local/state/zema/.
std::filesystem::path DefaultVariableFile() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "zema" / "variables.json";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "zema" / "variables.json";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zema-machine: boots the emulated machine from the firmware images"};
  zema::BootOptions options;
  std::filesystem::path variables = DefaultVariableFile();
  bool resetVariables = false;
  app.add_option("--firmware", options.firmware, "folder of the firmware images")->required();
  app.add_option("--nv", variables, "file that keeps the non-volatile variables")->capture_default_str();
  app.add_flag("--reset-nv", resetVariables, "start with no stored variables");
  CLI11_PARSE(app, argc, argv);

  if (resetVariables) {
    std::error_code error;
    std::filesystem::remove(variables, error);
    if (error) {
      std::cerr << "zema: cannot remove " << variables << ": " << error.message() << "\n";
      return 1;
    }
  }
  options.variables = variables;
  zema::InstallImageFaultReporter();
  return zema::BootMachine(options, std::cout, std::cerr);
}
