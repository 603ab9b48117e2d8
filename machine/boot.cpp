// Boots the emulated core: the pre-memory module first, then the driver-phase modules in the
// order their dependencies need (the PCD service before its users).
#include "machine/boot.h"

#include <iomanip>
#include <ostream>

#include "emulator/cpu_trap.h"
#include "emulator/firmware_volume.h"
#include "emulator/hii_platform.h"
#include "emulator/machine.h"
#include "emulator/pcd_platform.h"
#include "emulator/pe_loader.h"
#include "emulator/s3_scenario.h"
#include "emulator/status_names.h"
#include "emulator/text_format.h"

namespace zema {
namespace {

constexpr const char* kPeiImage = "s3_resume_module.efi";
constexpr const char* kDriverImages[] = {
    "pcd_driver.efi",
    "platform_settings_driver.efi",
    "vlan_config_driver.efi",
    "health_manager_driver.efi",
};

void PrintImageLine(std::ostream& out, const std::string& image, const std::string& result) {
  out << "  " << std::left << std::setw(30) << image << result << "\n";
}

}  // namespace

int BootMachine(const BootOptions& options, std::ostream& out, std::ostream& err) {
  if (!std::filesystem::is_directory(options.firmware)) {
    err << "zema: firmware folder " << options.firmware << " not found (build it with ./zema build image)\n";
    return 1;
  }

  MachineOptions machineOptions;
  machineOptions.variableFile = options.variables;
  std::optional<Machine> machine;
  try {
    machine.emplace(machineOptions);
  } catch (const VariableFileError& error) {
    err << "zema: " << error.what() << "\n";
    return 1;
  }

  out << "zema machine: firmware from " << options.firmware.string() << "\n";
  out << "variables: " << (options.variables ? options.variables->string() : std::string("in memory only")) << " ("
      << machine->Variables().Count() << " kept)\n";
  // The platform's PCD databases: the PEI ones as handoff HOBs, the DXE one as a section of the
  // firmware volume the driver images are loaded from.
  FirmwareVolume volume(*machine);
  HobBuilder hobs;
  std::string pcdError;
  if (const std::optional<PcdPlatform> pcd = PcdPlatform::Load(options.firmware / "pcd", &pcdError)) {
    pcd->AddHobs(hobs);
    pcd->AddSection(volume);
  } else {
    out << "PCD databases: " << pcdError << "\n";
  }
  machine->InstallHobList(hobs);
  // The platform's HII services go first: the form drivers locate them at start-up.
  HiiPlatform hii(*machine);

  std::size_t loaded = 0;
  bool failed = false;
  auto load = [&](const std::string& name, EFI_HANDLE* image) {
    const EFI_STATUS status = volume.LoadImage(options.firmware / name, image);
    if (EFI_ERROR(status)) {
      PrintImageLine(out, name, "not loaded: " + machine->LastLoadError());
      failed = true;
      return false;
    }
    loaded++;
    return true;
  };

  out << "pre-memory phase\n";
  EFI_HANDLE peiImage = nullptr;
  if (load(kPeiImage, &peiImage)) {
    // The emulated pre-memory platform; the image's port I/O and CLI/STI run through the trap.
    zema::ResumeScenario pre;
    zema::InstructionTrap trap(pre.cpu);
    const auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(machine->Images().Mapped(peiImage)->EntryPoint());
    const EFI_STATUS status = pre.RunEntry(entry);
    PrintImageLine(out, kPeiImage, "S3ResumeEntry -> " + StatusName(status));
  }

  out << "driver phase\n";
  for (const char* name : kDriverImages) {
    EFI_HANDLE image = nullptr;
    if (!load(name, &image)) {
      continue;
    }
    EFI_STATUS status = EFI_SUCCESS;
    const bool reset = machine->RunGuarded([&] { status = machine->BootServices()->StartImage(image, nullptr, nullptr); });
    PrintImageLine(out, name, reset ? std::string("ImageEntry reset the system") : "ImageEntry -> " + StatusName(status));
  }

  const std::string faults = machine->Pool().FaultReport();
  if (!faults.empty()) {
    err << "zema: pool faults:\n" << faults;
    failed = true;
  }
  out << loaded << " images loaded, " << (faults.empty() ? "pool clean" : "pool faults") << ", "
      << machine->Pool().LiveCount() << " buffers held by running drivers\n";
  return failed ? 1 : 0;
}

}  // namespace zema
