// The runner: the command line, the variable file, the boot, then batch commands or the summary.
#include "machine/boot.h"

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/fault_landing.h"
#include "emulator/core/machine.h"
#include "emulator/core/variable_file_lock.h"
#include "emulator/core/variable_store.h"
#include "emulator/debug/trace.h"
#include "emulator/debug/trace_names.h"
#include "emulator/loader/pe_loader.h"
#include "machine/batch.h"
#include "machine/browser_screen.h"
#include "machine/browser_terminal.h"
#include "machine/platform.h"
#include "machine/shell.h"

namespace zema {

std::filesystem::path DefaultVariableFile() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "zema" / "variables.json";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "zema" / "variables.json";
}

namespace {

std::optional<std::string> ReadScript(const std::filesystem::path& file, std::ostream& err) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    err << "zema: cannot read batch file " << file << ": " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  return text.str();
}

}  // namespace

namespace {

// What the command line asks for besides the platform's own options.
struct RunRequest {
  PlatformOptions options;
  std::filesystem::path variables = DefaultVariableFile();
  bool resetVariables = false;
  bool shell = false;
  std::optional<std::string> batch;
  std::optional<std::filesystem::path> batchFile;
  std::optional<std::string> traceFilter;
  std::optional<std::filesystem::path> traceFile;
  std::optional<std::filesystem::path> traceJson;
  std::optional<std::filesystem::path> platformFile;
  std::optional<std::size_t> failAlloc;
  std::vector<std::size_t> failSizes;
  std::vector<std::string> failServices;
  std::optional<std::string> failS3;
  std::vector<std::string> failRepairs;
  std::string help;  // the usage text, for a refusal after parsing
};

// The command line into `r`; an exit status when the run ends here (--help, a usage error).
std::optional<int> ParseCommandLine(int argc, const char* const* argv, RunRequest& r, std::ostream& out,
                                    std::ostream& err) {
  PlatformOptions& options = r.options;
  CLI::App app{
      "Boots the emulated machine from the firmware images, then opens the setup browser in the "
      "terminal (without a terminal it prints the boot summary), or runs batch commands and exits.",
      "./zema run"};
  app.footer("Batch commands (--batch \"CMD; CMD\", --batch-file FILE):\n" + BatchHelp() +
             "A failing command stops the script; the exit status is then non-zero.");
  auto* volumeOption =
      app.add_option("--volume", options.volume,
                     "boot from this firmware volume, its files dispatched in dependency order (./zema run passes "
                     "build/firmware/zema.fv); the folder beside it holds pcd/ and debug/")
          ->type_name("FILE");
  app.add_option("--firmware", options.firmware,
                 "boot from the loose images of this folder instead, in the fixed order (with --volume: the folder "
                 "of pcd/ and debug/)")
      ->type_name("DIR");
  volumeOption->check(CLI::ExistingFile);
  app.add_option("--nv", r.variables, "file that keeps the non-volatile variables from run to run")
      ->capture_default_str()
      ->type_name("FILE");
  app.add_flag("--reset-nv", r.resetVariables, "start with no stored variables (removes the file)");
  auto* batchOption =
      app.add_option("--batch", r.batch, "run these commands, separated by ';', and exit")->type_name("\"CMD; CMD\"");
  app.add_flag("--shell", r.shell, "open the shell's prompt instead of the setup browser (./zema shell)")
      ->excludes(batchOption);
  auto* batchFileOption = app.add_option("--batch-file", r.batchFile,
                                         "run the commands of FILE (one a line or ';'-separated, '#' comments)")
                              ->excludes(batchOption)
                              ->type_name("FILE");
  app.get_option("--shell")->excludes(batchFileOption);
  app.add_option("--trace", r.traceFilter,
                 "trace the images' service calls to the error stream; FILTER: a comma list of images and "
                 "services (none: every call)")
      ->expected(0, 1)
      ->default_str("")
      ->type_name("[FILTER]");
  app.add_option("--trace-file", r.traceFile, "write the trace to FILE instead of the error stream")->type_name("FILE");
  app.add_option("--trace-json", r.traceJson,
                 "write the calls (those of --trace FILTER, else every one) and the boot's phases to FILE as Chrome "
                 "trace events, for Perfetto or chrome://tracing: a track per image")
      ->type_name("FILE");
  options.watchdogSeconds = 5;
  app.add_option("--watchdog", options.watchdogSeconds,
                 "stop a call into an image that has not returned after SECONDS and report it (0: never)")
      ->capture_default_str()
      ->type_name("SECONDS");
  app.add_flag("--debug-images", options.debugImages,
               "load the copies with debug information (firmware/debug/) instead of the shipped images");
  app.add_option("--platform", r.platformFile,
                 "boot the platform this file describes instead of platform/default.platform (controllers, graphics "
                 "modes, health drivers, PCD token file)")
      ->type_name("FILE");
  app.add_option("--fail-alloc", r.failAlloc, "refuse the Nth allocation of each boot (EFI_OUT_OF_RESOURCES)")
      ->type_name("N");
  app.add_option("--fail-alloc-size", r.failSizes, "refuse every allocation of SIZE bytes (EFI_OUT_OF_RESOURCES)")
      ->type_name("SIZE");
  app.add_option("--fail-service", r.failServices,
                 "calls of this boot or runtime service by the images answer STATUS (default EFI_DEVICE_ERROR; "
                 "EFI_OUT_OF_RESOURCES for the allocations)")
      ->type_name("NAME[=STATUS]");
  app.add_option("--fail-s3", r.failS3, "the s3 command's resume breaks at STEP")->type_name("STEP");
  app.add_option("--fail-repair", r.failRepairs, "this health driver's repair answers EFI_DEVICE_ERROR")
      ->type_name("DRIVER");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a success; any other refusal of the command line is a usage error, status 2, as
    // the README says (CLI11's own codes, 101 and up, would tell a script nothing).
    const int status = app.exit(error, out, err);
    return status == 0 ? 0 : 2;
  }

  r.help = app.help();
  return std::nullopt;
}

// The batch file, the platform file and the faults asked for; an exit status when one is refused.
std::optional<int> ReadInputs(RunRequest& r, std::ostream& err) {
  PlatformOptions& options = r.options;
  if (r.batchFile) {
    r.batch = ReadScript(*r.batchFile, err);
    if (!r.batch) return 1;
  }
  if (r.platformFile) {
    std::string error;
    std::optional<PlatformDescription> described = ReadPlatformFile(*r.platformFile, &error);
    if (!described) {
      err << "zema: " << error << "\n";
      return 1;
    }
    options.platform = std::move(*described);
  }
  {
    // The names of the plan are checked before anything boots: a wrong one is a usage error.
    std::vector<std::string> refused;
    auto plan = [&](const std::string& why) {
      if (!why.empty()) refused.push_back(why);
    };
    if (r.failAlloc) plan(options.faults.FailAllocation(*r.failAlloc));
    for (std::size_t size : r.failSizes) plan(options.faults.FailAllocationSize(size));
    for (const std::string& service : r.failServices) {
      const std::size_t equals = service.find('=');
      plan(options.faults.FailService(
          service.substr(0, equals),
          equals == std::string::npos ? std::nullopt
                                      : std::optional<std::string_view>(std::string_view(service).substr(equals + 1))));
    }
    if (r.failS3) plan(options.faults.FailS3(*r.failS3));
    std::vector<std::string> drivers;
    for (const HealthDriverSpec& driver : options.platform.health) drivers.push_back(driver.name);
    for (const std::string& driver : r.failRepairs) plan(options.faults.FailRepair(driver, drivers));
    if (!refused.empty()) {
      for (const std::string& why : refused) err << "zema: " << why << "\n";
      return 2;
    }
  }
  return std::nullopt;
}

// The trace the command line asks for, to the error stream, a file or trace events; an exit status
// when it cannot start.
std::optional<int> StartTrace(const RunRequest& r, std::ostream& err) {
  if (r.traceFilter) {
    // A name that matches nothing would trace nothing, and say nothing of it.
    const std::vector<std::string> images = PlatformImageNames();
    if (const std::vector<std::string> unknown = UnknownTraceItems(*r.traceFilter, images); !unknown.empty()) {
      err << "zema: --trace: " << UnknownTraceFilterText(unknown, images) << "\n";
      return 2;
    }
  }
  if (r.traceFilter || r.traceFile) {
    const std::string filter = r.traceFilter.value_or("");
    if (r.traceFile) {
      std::string error;
      if (!Trace::EnableFile(filter, *r.traceFile, &error)) {
        err << "zema: cannot write the trace to " << *r.traceFile << ": " << error << "\n";
        return 1;
      }
    } else {
      Trace::Enable(filter, &err);
    }
  }
  if (r.traceJson) {
    std::string error;
    if (!Trace::EnableJson(*r.traceJson, &error)) {
      err << "zema: " << error << "\n";
      return 1;
    }
  }
  return std::nullopt;
}

// A person at a terminal: the setup browser, again after each reboot a form asks for, and the shell
// when the front page asks for it. The exit status; `ended` when a reboot found the store unusable.
int RunBrowser(BootedPlatform& machine, const RunRequest& r, std::ostream& out, std::ostream& err, bool* ended) {
  int status = 0;
  for (;;) {
    bool again = false;
    bool toShell = false;
    {
      BrowserScreen screen(machine.GetMachine(), machine.Hii());
      TracePhase phase("setup");
      status = RunTerminal(screen);
      again = screen.ResetRequested();
      toShell = screen.ShellRequested();
    }
    if (toShell) {
      // The shell chosen on the front page: leaving it comes back to the browser.
      RunShell(machine, DefaultVariableFile().parent_path() / "shell_history", out, err);
      continue;
    }
    if (!again) {
      if (const std::string& lost = machine.GetMachine().Variables().LastFileError(); !lost.empty()) {
        err << "zema: setup browser left; the last change to the variables was not written to " << r.variables.string()
            << " (" << lost << "): the file holds them as they were before it\n";
        status = 1;
      } else {
        out << "zema: setup browser left; the variables are kept in " << r.variables.string()
            << " for the next run (--reset-nv starts clean)\n";
      }
      if (r.traceFile) out << "zema: the trace is in " << r.traceFile->string() << "\n";
      if (r.traceJson) out << "zema: the trace events are in " << r.traceJson->string() << "\n";
      break;
    }
    out << "zema: the setup asked for a reboot; booting again with the saved variables\n";
    try {
      if (!machine.Reset()) status = 1;
    } catch (const VariableFileError& error) {
      err << "zema: " << error.what() << "\n";
      *ended = true;
      return 1;
    }
    for (const std::string& problem : machine.Problems()) err << "zema: " << problem << "\n";
  }
  return status;
}

}  // namespace

int MachineMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  RunRequest r;
  if (const std::optional<int> status = ParseCommandLine(argc, argv, r, out, err)) return *status;
  if (const std::optional<int> status = ReadInputs(r, err)) return *status;
  PlatformOptions& options = r.options;
  const std::filesystem::path& variables = r.variables;
  if (options.volume && options.firmware.empty()) options.firmware = options.volume->parent_path();
  if (options.firmware.empty()) {
    err << "zema: --volume FILE or --firmware DIR is required\n" << r.help;
    return 2;
  }
  if (!std::filesystem::is_directory(options.firmware)) {
    err << "zema: firmware folder " << options.firmware << " not found (build it with ./zema build image)\n";
    return 1;
  }
  if (!variables.parent_path().empty()) {
    std::error_code ignored;  // a folder that cannot be made shows up as the store's write error
    std::filesystem::create_directories(variables.parent_path(), ignored);
  }
  // Held for the whole run, reboots included, and taken before --reset-nv removes anything.
  std::optional<VariableFileLock> lock;
  try {
    lock.emplace(variables);
  } catch (const VariableFileBusy& error) {
    err << "zema: " << error.what() << "\n"
        << "zema: two runs on one file would lose each other's changes; let that run end, or choose another "
           "file with --nv FILE\n";
    return 1;
  } catch (const VariableFileError& error) {
    // A folder nobody can write: nobody else can change the file either, and every write of this
    // run will say why it failed.
    err << "zema: " << error.what() << "; going on without the lock\n";
  }
  if (r.resetVariables) {
    std::error_code error;
    std::filesystem::remove(variables, error);
    if (error) {
      err << "zema: cannot remove " << variables << ": " << error.message() << "\n";
      return 1;
    }
  }
  options.variables = variables;
  InstallImageFaultReporter();
  // The trace writes to streams of this call: it ends with it.
  struct TraceEnd {
    ~TraceEnd() { Trace::Disable(); }
  } traceEnd;
  const bool interactive = r.shell || (!r.batch && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0);
  // The browser owns the terminal: a trace there would write over it, so it goes to a file.
  if (r.traceFilter && !r.traceFile && interactive) {
    r.traceFile = DefaultVariableFile().parent_path() / "trace.txt";
    std::error_code ignored;  // a folder that cannot be made shows up as the trace's open error
    std::filesystem::create_directories(r.traceFile->parent_path(), ignored);
  }
  if (const std::optional<int> status = StartTrace(r, err)) return *status;

  std::optional<BootedPlatform> machine;
  try {
    machine.emplace(options);
  } catch (const VariableFileError& error) {
    err << "zema: " << error.what() << "\n"
        << "zema: the file is left as it is; start with --reset-nv to begin with no stored variables "
           "(it removes the file), or choose another with --nv FILE\n";
    return 1;
  }
  const bool booted = machine->Boot();
  for (const std::string& problem : machine->Problems()) {
    err << "zema: " << problem << "\n";
  }
  int status = booted ? 0 : 1;
  if (r.batch) {
    const int batchStatus = RunBatch(*machine, *r.batch, out, err);
    status = batchStatus != 0 ? batchStatus : status;
  } else if (r.shell) {
    status = RunShell(*machine, DefaultVariableFile().parent_path() / "shell_history", out, err) != 0 ? 1 : status;
    if (r.traceFile) out << "zema: the trace is in " << r.traceFile->string() << "\n";
  } else if (interactive) {
    bool ended = false;
    status = RunBrowser(*machine, r, out, err, &ended);
    if (ended) return 1;
  } else {
    machine->PrintSummary(out);
  }
  if (const std::string down = machine->Shutdown(); !down.empty()) {
    err << "zema: " << down << "\n";
    status = 1;
  }
  return status;
}

}  // namespace zema
