// Boots the emulated core: the pre-memory module first, then the driver-phase modules in the
// order their dependencies need (the PCD service before its users).
#include "machine/boot.h"

#include <iomanip>
#include <ostream>

#include "emulator/machine.h"
#include "emulator/pe_loader.h"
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
  machine->InstallHobList(HobBuilder());

  std::size_t loaded = 0;
  bool failed = false;
  auto load = [&](const std::string& name, EFI_HANDLE* image) {
    const EFI_STATUS status = machine->LoadImageFile(options.firmware / name, image);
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
    // The pre-memory services are not emulated yet: the entry gets a table with a header only.
    EFI_PEI_SERVICES peiServices{};
    peiServices.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    peiServices.Hdr.HeaderSize = sizeof(peiServices);
    const EFI_PEI_SERVICES* peiServicesPointer = &peiServices;
    const EFI_STATUS status = machine->Images().CallPeiEntry(peiImage, nullptr, &peiServicesPointer);
    PrintImageLine(out, kPeiImage, "S3ResumeEntry -> " + StatusName(status));
  }

  // Until the platform has them, the form drivers stop at start-up with EFI_NOT_FOUND.
  out << "driver phase (HII database, string and configuration routing not emulated yet)\n";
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
