// The default platform of the machine a person starts: the emulated machine with every
// platform piece (firmware volume with the PCD databases, HII services, two network
// controllers, a graphics output, drivers in several health states), booted from the real
// images and connected through the driver model as a boot manager would.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/variable_store.h"
#include "machine/fault_plan.h"
#include "machine/platform_file.h"
#include "support/uefi/uefi.h"

namespace zema {

class Machine;
class HiiPlatform;
class DriverHealthDriver;
class PeiImageBoot;
class PeImage;
struct DispatchFile;
struct DispatchOutcome;
struct ResumeOptions;

struct PlatformOptions {
  std::filesystem::path firmware;  // folder of the .efi images and pcd/
  // Boot from this firmware volume (its files dispatched in dependency order) instead of the
  // folder's loose images; the folder still holds pcd/ (the PEI hand-off) and debug/.
  std::optional<std::filesystem::path> volume;
  std::optional<std::filesystem::path> variables;    // non-volatile variable file; none: memory only
  bool debugImages = false;                          // load the copies in firmware/debug/ instead
  unsigned watchdogSeconds = 0;                      // a call into an image longer than this is stopped
  PlatformDescription platform = DefaultPlatform();  // what the machine is made of
  FaultPlan faults;                                  // armed on every boot
};

// What one image of the boot answered.
struct BootedImage {
  std::string file;   // file name in the firmware folder
  std::string entry;  // the routine that was called
  EFI_HANDLE handle = nullptr;
  std::optional<EFI_STATUS> status;  // none when it was not loaded or reset the system
  std::string problem;               // why it was not loaded, or what happened instead of a return
  std::string why;                   // from a volume: why the dispatcher started it then
  bool preMemory = false;            // dispatched by the pre-memory core

  // "ImageEntry -> EFI_SUCCESS", or what happened instead.
  std::string Result() const;
};

// The names the platform's images go by (file names without the extension), in boot order.
std::vector<std::string> PlatformImageNames();

class BootedPlatform {
 public:
  // Reads the variable file (VariableFileError when it is unreadable; the file is left alone).
  explicit BootedPlatform(PlatformOptions options);
  ~BootedPlatform();
  BootedPlatform(const BootedPlatform&) = delete;
  BootedPlatform& operator=(const BootedPlatform&) = delete;

  // Boots the images; false when one is missing or corrupt or the pool saw faults (the rest
  // still runs, and Problems() says what went wrong).
  bool Boot();
  // Emulated reboot: only the non-volatile variables stay; fresh platform objects, boot again.
  // VariableFileError when the file cannot be read back.
  bool Reset();
  // Takes the platform down (its drivers stopped, its devices removed); a fault of an image on
  // the way ends it there, with the report returned (empty when there was none). Idempotent.
  std::string Shutdown();

  Machine& GetMachine();
  HiiPlatform& Hii();
  // The emulated drivers whose health the manager shows, in front-page order.
  std::vector<DriverHealthDriver*> HealthDrivers();
  const PlatformOptions& Options() const { return options_; }
  // The planned faults; ArmFaults puts a changed plan on the running platform.
  FaultPlan& Faults() { return options_.faults; }
  void ArmFaults(bool restartCount);
  // The health drivers' names, as the platform describes them.
  std::vector<std::string> HealthDriverNames() const;
  // The pre-memory platform's options: its PEI PCD database (the described token file's, or the
  // firmware folder's) and the watchdog; *error says why there is no database.
  ResumeOptions ResumeSetup(std::string* error) const;
  const std::vector<BootedImage>& Images() const { return images_; }
  // The pre-memory phase of the last boot as it ended.
  struct PreMemoryEnd {
    std::vector<std::string> ppis;  // installed, in order, as GUID texts
    bool interruptsEnabled = false;
    std::size_t trappedInstructions = 0;  // carried out by the instruction trap
    std::vector<std::string> breaches;    // rules of the platform the image broke
  };
  const PreMemoryEnd& PreMemory() const { return preMemory_; }
  const std::vector<std::string>& Problems() const { return problems_; }
  unsigned BootCount() const { return boots_; }
  // The images' and the platform's own handles, named (for handle listings).
  std::optional<std::string> HandleName(EFI_HANDLE handle) const;

  // Lines of the boot just done: the images with their answers and the pool state.
  void PrintSummary(std::ostream& out) const;

  // A state of the booted platform to come back to without booting again (a fuzz target boots
  // once and restores after each input): the machine's snapshot, the volume's sections, the HII
  // platform, the devices' state and what the boot answered.
  struct Saved;
  std::shared_ptr<const Saved> TakeSnapshot();
  // Back to the snapshot; false when it cannot be had (the caller then boots anew): the platform
  // was built again since (a reset), an image was loaded or unloaded, a VLAN child the snapshot
  // held is gone, or the planned faults changed.
  bool Restore(const Saved& saved);

 private:
  struct Platform;
  // `kept`: variables carried over in memory, stored before the devices that read them are added.
  void BuildPlatform(const std::vector<VariableStore::Variable>& kept = {});
  void RunPreMemory();
  void RunDrivers();
  void DispatchPreMemory();
  void DispatchDrivers();
  // A volume's file; a PEIM on the phase's pre-memory platform, made with the first one.
  void LoadAndStart(const DispatchFile& file, std::unique_ptr<PeiImageBoot>* pre);
  void StartPeim(BootedImage& image, const std::string& slot, const std::string& place, PeiImageBoot& pre);
  std::unique_ptr<PeiImageBoot> PreMemoryPlatform(const PeImage& first) const;
  void Dispatched(const std::vector<DispatchOutcome>& outcomes, std::size_t first, bool preMemory);
  // Runs a loaded image's entry (a PEIM's through the pre-memory platform) and records the end.
  void StartLoaded(BootedImage& image, const std::string& slot, const std::function<EFI_STATUS()>& entry);
  void ConnectAll();
  void NoteFault(BootedImage& image, const std::string& report);
  std::filesystem::path ImagePath(const char* file) const;

  PlatformOptions options_;
  std::unique_ptr<Platform> platform_;
  std::vector<BootedImage> images_;
  PreMemoryEnd preMemory_;
  std::vector<std::string> problems_;
  unsigned boots_ = 0;
};

}  // namespace zema
