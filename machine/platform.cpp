// The default platform and its boot: the pre-memory module first, then the driver-phase modules
// in the order their dependencies need (the PCD service before its users), then every handle
// connected.
#include "machine/platform.h"

#include <iomanip>
#include <ostream>

#include "emulator/base/file_read.h"
#include "emulator/base/guid.h"
#include "emulator/base/status_names.h"
#include "emulator/base/text_format.h"
#include "emulator/core/fault_landing.h"
#include "emulator/core/machine.h"
#include "emulator/cpu/cpu_trap.h"
#include "emulator/debug/trace.h"
#include "emulator/devices/dispatcher.h"
#include "emulator/devices/driver_health_driver.h"
#include "emulator/devices/firmware_volume.h"
#include "emulator/devices/graphics_console.h"
#include "emulator/devices/graphics_output.h"
#include "emulator/devices/network_stack.h"
#include "emulator/devices/pcd_platform.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/loader/pe_loader.h"
#include "emulator/pei/s3_scenario.h"
#include "emulator/pei/sleep_resume.h"

namespace zema {
namespace {

constexpr const char* kPeiImage = "s3_resume_module.efi";
// A volume larger than this is no volume of ours; the cap keeps a wrong path from filling memory.
constexpr std::size_t kMaxVolumeSize = 64u << 20;
constexpr const char* kDriverImages[] = {
    "pcd_driver.efi",
    "platform_settings_driver.efi",
    "vlan_config_driver.efi",
    "health_manager_driver.efi",
};

// The package lists of the health drivers' messages: this GUID, its first field plus the
// driver's place in the list.
constexpr EFI_GUID kMessageListBase =
    EFI_GUID_INIT(0x3D0B7A52, 0x9C1E, 0x4F6A, 0xB8, 0x2D, 0x61, 0xE4, 0x0A, 0x97, 0x5C, 0x13);

constexpr std::uint16_t kBootServiceDriver = 11;
const char* SubsystemKind(std::uint16_t subsystem) {
  switch (subsystem) {
    case 10:
      return "an EFI application";
    case 11:
      return "a boot-service driver";
    case 12:
      return "a runtime driver";
    default:
      return "an image of another kind";
  }
}

// Why the image loaded in the place of `slot` must not be started there: another kind of image,
// or, told by the debug copies, another module's code (a PEIM entered as a driver would fault on
// its first argument). Empty when nothing says it is not what the place expects.
std::string Misplaced(const PeImage& image, std::string_view slot, const std::filesystem::path& firmware) {
  if (image.Subsystem() != kBootServiceDriver) {
    return std::string("is ") + SubsystemKind(image.Subsystem()) + " (subsystem " + std::to_string(image.Subsystem()) +
           "); its place takes " + SubsystemKind(kBootServiceDriver) + " (subsystem 11)";
  }
  if (!image.DebugCopy().empty()) return {};
  std::vector<std::string_view> modules(std::begin(kDriverImages), std::end(kDriverImages));
  modules.push_back(kPeiImage);
  for (std::string_view other : modules) {
    if (other == slot) continue;
    const std::filesystem::path copy = firmware / "debug" / other;
    std::string ignored;  // no readable copy, nothing to tell
    const auto bytes = ReadRegularFile(copy, PeImage::kMaxFileSize, &ignored);
    if (bytes && image.SameCode(*bytes)) {
      return "holds the code of " + std::string(other) + " (the same code as " + copy.string() + ")";
    }
  }
  return {};
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::vector<std::string> PlatformImageNames() {
  std::vector<std::string> names{std::filesystem::path(kPeiImage).stem().string()};
  for (const char* file : kDriverImages) names.push_back(std::filesystem::path(file).stem().string());
  return names;
}

// Declared in teardown order reversed: the devices go before the HII services, the machine last.
struct BootedPlatform::Platform {
  explicit Platform(const PlatformOptions& options)
      : machine(MachineOptions{.variableFile = options.variables, .watchdogSeconds = options.watchdogSeconds}),
        graphics(machine, options.platform.modes) {}

  Machine machine;
  FirmwareVolume volume{machine};
  HiiPlatform hii{machine};
  NetworkStack network{machine};
  std::vector<NetworkController*> controllers;
  GraphicsOutput graphics;
  std::vector<std::unique_ptr<DriverHealthDriver>> health;
};

BootedPlatform::BootedPlatform(PlatformOptions options) : options_(std::move(options)) { BuildPlatform(); }

struct BootedPlatform::Saved {
  const Platform* platform;  // the objects the snapshot's handles and pointers belong to
  std::shared_ptr<const MachineSnapshot> machine;
  FirmwareVolume::Saved volume;
  HiiPlatform::Saved hii;
  NetworkStack::Saved network;
  GraphicsOutput::Saved graphics;
  std::vector<DriverHealthDriver::Saved> health;
  std::string faults;  // the plan, as listed
  std::vector<BootedImage> images;
  PreMemoryEnd preMemory;
  std::vector<std::string> problems;
  unsigned boots;
};

std::shared_ptr<const BootedPlatform::Saved> BootedPlatform::TakeSnapshot() {
  Platform& p = *platform_;
  auto saved = std::make_shared<Saved>(Saved{&p,
                                             p.machine.TakeSnapshot(),
                                             p.volume.Save(),
                                             p.hii.Save(),
                                             p.network.Save(),
                                             p.graphics.Save(),
                                             {},
                                             options_.faults.Text(),
                                             images_,
                                             preMemory_,
                                             problems_,
                                             boots_});
  for (const std::unique_ptr<DriverHealthDriver>& driver : p.health) saved->health.push_back(driver->Save());
  return saved;
}

bool BootedPlatform::Restore(const Saved& saved) {
  if (platform_.get() != saved.platform || boots_ != saved.boots || options_.faults.Text() != saved.faults)
    return false;
  Platform& p = *platform_;
  if (!p.machine.Restore(*saved.machine)) return false;
  p.volume.Restore(saved.volume);
  p.hii.Restore(saved.hii);
  if (!p.network.Restore(saved.network)) return false;
  p.graphics.Restore(saved.graphics);
  for (std::size_t n = 0; n < p.health.size(); n++) p.health[n]->Restore(saved.health[n]);
  images_ = saved.images;
  preMemory_ = saved.preMemory;
  problems_ = saved.problems;
  return true;
}

BootedPlatform::~BootedPlatform() { Shutdown(); }

std::string BootedPlatform::Shutdown() {
  // Taking the devices away asks the drivers to stop: a damaged driver may fault there as well.
  // What is left of the platform is then abandoned, not freed, since nothing of it may run again.
  const std::optional<std::string> fault = RunLanded([&] { platform_.reset(); }, options_.watchdogSeconds);
  return fault ? "taking the platform down: " + *fault : std::string();
}

Machine& BootedPlatform::GetMachine() { return platform_->machine; }
HiiPlatform& BootedPlatform::Hii() { return platform_->hii; }

std::vector<DriverHealthDriver*> BootedPlatform::HealthDrivers() {
  std::vector<DriverHealthDriver*> drivers;
  for (const std::unique_ptr<DriverHealthDriver>& driver : platform_->health) drivers.push_back(driver.get());
  return drivers;
}

void BootedPlatform::BuildPlatform(const std::vector<VariableStore::Variable>& kept) {
  platform_ = std::make_unique<Platform>(options_);
  Platform& p = *platform_;
  // Before the controllers: each recreates its stored VLANs when it is added.
  for (const VariableStore::Variable& variable : kept) {
    p.machine.Variables().SetVariable(variable.name.c_str(), &variable.guid, variable.attributes, variable.data.size(),
                                      variable.data.data());
  }
  const PlatformDescription& described = options_.platform;
  for (const std::vector<std::uint8_t>& mac : described.controllers) {
    p.controllers.push_back(&p.network.AddController({.mac = mac}));
  }
  p.graphics.SetVideoMemory(described.videoMemory);
  std::size_t formHandles = 0;
  for (std::size_t i = 0; i < described.health.size(); i++) {
    const HealthDriverSpec& setup = described.health[i];
    auto driver = std::make_unique<DriverHealthDriver>(p.machine, Wide(setup.name));
    const EFI_HANDLE controller = driver->AddController(setup.tag);
    driver->SetControllerName(controller, Wide(setup.controller));
    driver->SetDriverStatus(setup.state);
    // Each driver with package lists has a form handle, and each such handle a path of its own.
    if (setup.form || !setup.messages.empty()) {
      driver->SetFormPathTag(static_cast<std::uint8_t>(DriverHealthDriver::kFormPathTag + formHandles++));
    }
    EFI_HII_HANDLE form = nullptr;
    if (setup.form) {
      form = driver->RegisterForms(
          setup.form->list, DriverHealthDriver::ConfigFormPackages(setup.form->formSet, Wide(setup.form->title)));
      if (form == nullptr) problems_.push_back("the configuration form of " + setup.name + " was refused");
    }
    std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages;
    if (!setup.messages.empty()) {
      std::vector<std::u16string> texts;
      for (const std::string& text : setup.messages) texts.push_back(Wide(text));
      EFI_GUID list = kMessageListBase;
      list.Data1 += static_cast<UINT32>(i);
      const EFI_HII_HANDLE strings = driver->RegisterForms(list, DriverHealthDriver::MessagePackages(texts));
      if (strings == nullptr) problems_.push_back("the messages of " + setup.name + " were refused");
      for (std::size_t m = 0; strings != nullptr && m < texts.size(); m++) {
        messages.emplace_back(strings, static_cast<EFI_STRING_ID>(m + 1));
      }
    }
    driver->SetStatus(controller, nullptr, setup.state, std::move(messages), form);
    p.health.push_back(std::move(driver));
  }
  ArmFaults(true);
  // The PCD databases: the PEI ones as handoff HOBs, the DXE one as a section of the volume the
  // driver images are loaded from.
  HobBuilder hobs;
  if (options_.volume) {
    // The volume holds the DXE database in the PCD service's file; the PEI hand-off stays beside it.
    std::string error;
    std::optional<std::vector<std::uint8_t>> image = ReadRegularFile(*options_.volume, kMaxVolumeSize, &error);
    if (!image) {
      problems_.push_back("firmware volume " + options_.volume->string() + ": " + error);
    } else {
      for (const std::string& problem : p.volume.Back(std::move(*image)).problems) {
        problems_.push_back(options_.volume->string() + ": " + problem);
      }
    }
    if (described.pcd) {
      // The described token file's databases, the DXE one in the place of the volume's.
      described.pcd->AddHobs(hobs);
      described.pcd->AddSection(p.volume, true);
    } else {
      PcdPlatform::LoadHandoff(options_.firmware / "pcd").AddHobs(hobs);
    }
  } else if (described.pcd) {
    described.pcd->AddHobs(hobs);
    described.pcd->AddSection(p.volume);
  } else if (const Result<PcdPlatform> pcd = PcdPlatform::Load(options_.firmware / "pcd")) {
    pcd->AddHobs(hobs);
    pcd->AddSection(p.volume);
  } else {
    problems_.push_back("PCD databases: " + pcd.Message());
  }
  p.machine.InstallHobList(hobs);
}

bool BootedPlatform::Boot() {
  boots_++;
  images_.clear();
  preMemory_ = {};
  {
    TracePhase phase("pre-memory");
    RunPreMemory();
  }
  {
    TracePhase phase("driver entries");
    RunDrivers();
  }
  {
    TracePhase phase("connect");
    ConnectAll();
  }
  for (const std::string& leftover : platform_->machine.Images().UnloadLeftovers()) problems_.push_back(leftover);
  const std::string faults = platform_->machine.Pool().FaultReport();
  if (!faults.empty()) {
    problems_.push_back("pool faults:\n" + faults);
  }
  return problems_.empty();
}

std::string BootedImage::Result() const {
  if (status) return entry + " -> " + StatusName(*status);
  if (handle != nullptr) return entry + " " + problem;
  if (entry.empty()) return problem;  // a file the dispatcher never started
  return "not loaded: " + problem;
}

// The debug copies are linked from the same objects: the same code, with DWARF beside it.
std::filesystem::path BootedPlatform::ImagePath(const char* file) const {
  return options_.debugImages ? options_.firmware / "debug" / file : options_.firmware / file;
}

void BootedPlatform::StartLoaded(BootedImage& image, const std::string& slot,
                                 const std::function<EFI_STATUS()>& entry) {
  Machine& machine = platform_->machine;
  const std::string place =
      options_.volume ? options_.volume->string() + " file " + image.file : ImagePath(slot.c_str()).string();
  if (const std::string why = Misplaced(*machine.Images().Mapped(image.handle), slot, options_.firmware);
      !why.empty()) {
    image.problem = "not started: " + why;
    problems_.push_back(place + " " + why + ": not started");
    return;
  }
  EFI_STATUS status = EFI_SUCCESS;
  const TracePhase phase((image.file + " " + image.entry).c_str());
  switch (machine.RunContained([&] { status = entry(); })) {
    case GuardEnd::Returned:
      image.status = status;
      break;
    case GuardEnd::Reset:
      image.problem = "reset the system";
      break;
    case GuardEnd::Faulted:
      NoteFault(image, machine.LastImageFault());
      break;
  }
}

// A PEIM on the emulated pre-memory platform of a normal boot: the trap armed on its code before
// any of it runs, its entry guarded; what the phase ended with is kept for the runner's views.
void BootedPlatform::StartPeim(BootedImage& image, const std::string& slot, const std::string& place,
                               PeiImageBoot& pre) {
  const PeImage& mapped = *platform_->machine.Images().Mapped(image.handle);
  // Armed once the image is known to be one for this place (a driver there is refused first).
  std::string armError;
  StartLoaded(image, slot, [&] {
    if (!pre.trap.Arm(mapped, &armError)) return EFI_NOT_STARTED;
    return pre.platform.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(mapped.EntryPoint()));
  });
  if (!armError.empty()) {
    image.status.reset();
    image.problem = armError;
    problems_.push_back(place + ": " + armError);
    return;
  }
  if (image.status && pre.platform.entryEnd) {
    image.status.reset();
    image.problem = "stopped: " + HandOffText(*pre.platform.entryEnd);
  }
  preMemory_ = {pre.platform.core.InstalledGuids(), pre.platform.cpu.interruptsEnabled, pre.trap.Emulated(),
                pre.platform.cpu.breaches};
  for (const std::string& breach : preMemory_.breaches) {
    problems_.push_back(place + " broke a rule of the platform: " + breach);
  }
}

ResumeOptions BootedPlatform::ResumeSetup(std::string* error) const {
  ResumeOptions options;
  if (const std::optional<PcdPlatform>& pcd = options_.platform.pcd) {
    options.pcd = PeiPcdDatabase{pcd->peiLive.value_or(std::vector<std::uint8_t>{}),
                                 pcd->peiFull.value_or(std::vector<std::uint8_t>{})};
  } else {
    options = PlatformResumeOptions(options_.firmware, error);
  }
  options.watchdogSeconds = options_.watchdogSeconds;
  return options;
}

std::unique_ptr<PeiImageBoot> BootedPlatform::PreMemoryPlatform(const PeImage& first) const {
  std::string pcdError;  // a missing database is a problem BuildPlatform already names
  ResumeOptions options = ResumeSetup(&pcdError);
  options.watchdogSeconds = 0;  // as it always ran: the entry's guard keeps the watchdog
  return std::make_unique<PeiImageBoot>(options, std::make_shared<PlatformMemory>(), PlatformBoot::Normal, first);
}

void BootedPlatform::ArmFaults(bool restartCount) {
  options_.faults.Arm(platform_->machine, restartCount);
  for (std::size_t i = 0; i < platform_->health.size(); i++) {
    const bool fails = options_.faults.RepairFails(options_.platform.health[i].name);
    platform_->health[i]->FailRepair(fails ? EFI_DEVICE_ERROR : EFI_SUCCESS);
  }
}

std::vector<std::string> BootedPlatform::HealthDriverNames() const {
  std::vector<std::string> names;
  for (const HealthDriverSpec& driver : options_.platform.health) names.push_back(driver.name);
  return names;
}

void BootedPlatform::RunPreMemory() {
  if (options_.volume) {
    DispatchPreMemory();
    return;
  }
  Machine& machine = platform_->machine;
  BootedImage image{.file = kPeiImage, .entry = "S3ResumeEntry", .preMemory = true};
  const std::filesystem::path path = ImagePath(kPeiImage);
  if (EFI_ERROR(platform_->volume.LoadImage(path, &image.handle))) {
    image.problem = machine.LastLoadError();
    problems_.push_back(path.string() + " not loaded: " + image.problem);
  } else {
    const std::unique_ptr<PeiImageBoot> pre = PreMemoryPlatform(*machine.Images().Mapped(image.handle));
    StartPeim(image, kPeiImage, path.string(), *pre);
  }
  images_.push_back(std::move(image));
}

void BootedPlatform::RunDrivers() {
  if (options_.volume) {
    DispatchDrivers();
    return;
  }
  Machine& machine = platform_->machine;
  for (const char* name : kDriverImages) {
    BootedImage image{.file = name, .entry = "ImageEntry"};
    const std::filesystem::path path = ImagePath(name);
    if (EFI_ERROR(platform_->volume.LoadImage(path, &image.handle))) {
      image.problem = machine.LastLoadError();
      problems_.push_back(path.string() + " not loaded: " + image.problem);
    } else {
      const EFI_HANDLE handle = image.handle;
      StartLoaded(image, name, [&] { return machine.BootServices()->StartImage(handle, nullptr, nullptr); });
    }
    images_.push_back(std::move(image));
  }
}

// The volume's files through the dispatcher: those that ran, in order, with why; then those that
// never did, with what they wait for.
void BootedPlatform::Dispatched(const std::vector<DispatchOutcome>& outcomes, std::size_t first, bool preMemory) {
  std::size_t next = first;
  for (const DispatchOutcome& outcome : outcomes) {
    if (outcome.started) {
      images_[next++].why = outcome.why;
      continue;
    }
    images_.push_back(
        {.file = outcome.file->label, .problem = "not started: " + outcome.waits, .preMemory = preMemory});
    problems_.push_back(options_.volume->string() + " file " + outcome.file->label + " (" +
                        GuidText(outcome.file->name) + ") not started: " + outcome.waits);
  }
}

void BootedPlatform::LoadAndStart(const DispatchFile& file, std::unique_ptr<PeiImageBoot>* pre) {
  Machine& machine = platform_->machine;
  const bool preMemory = pre != nullptr;
  BootedImage image{.file = file.label, .entry = preMemory ? "PEIM entry" : "ImageEntry", .preMemory = preMemory};
  if (EFI_ERROR(platform_->volume.LoadFile(file.name, &image.handle))) {
    image.problem = machine.LastLoadError();
    problems_.push_back(options_.volume->string() + " file " + file.label + " not loaded: " + image.problem);
  } else if (preMemory) {
    // The phase's platform comes with its first PEIM; those after it run on the same one.
    if (*pre == nullptr) *pre = PreMemoryPlatform(*machine.Images().Mapped(image.handle));
    StartPeim(image, file.label + ".efi", options_.volume->string() + " file " + file.label, **pre);
  } else {
    const EFI_HANDLE handle = image.handle;
    StartLoaded(image, file.label + ".efi",
                [&] { return machine.BootServices()->StartImage(handle, nullptr, nullptr); });
  }
  images_.push_back(std::move(image));
}

void BootedPlatform::DispatchPreMemory() {
  // The pre-memory core reads the volume itself, and evaluates against the PPIs installed so far.
  std::vector<DispatchFile> files;
  for (const FfsFile& file : platform_->volume.Walk().files) {
    if (file.type != EFI_FV_FILETYPE_PEIM) continue;
    const FfsSection* depex = file.Section(EFI_SECTION_PEI_DEPEX);
    files.push_back(DispatchFileOf(file.name, file.UiName(),
                                   depex != nullptr ? std::optional(depex->data) : std::nullopt, DepexPhase::Pei));
  }
  // One pre-memory platform for the whole phase: the PPIs a PEIM installs are there for the next.
  std::unique_ptr<PeiImageBoot> pre;
  const std::size_t first = images_.size();
  const std::vector<DispatchOutcome> outcomes = Dispatch(
      files,
      [&](const EFI_GUID& guid) {
        return pre != nullptr && pre->platform.core.LocatePpi(guid, 0, nullptr, nullptr) == EFI_SUCCESS;
      },
      [&](const DispatchFile& file) { LoadAndStart(file, &pre); });
  Dispatched(outcomes, first, true);
}

void BootedPlatform::DispatchDrivers() {
  Machine& machine = platform_->machine;
  const auto* protocol = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
      machine.Protocols().InterfaceOf(platform_->volume.Handle(), EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
  const std::vector<DispatchFile> files = VolumeFiles(protocol, EFI_FV_FILETYPE_DRIVER, DepexPhase::Dxe,
                                                      [&](void* buffer) { machine.BootServices()->FreePool(buffer); });
  const std::size_t first = images_.size();
  const std::vector<DispatchOutcome> outcomes = Dispatch(
      files, [&](const EFI_GUID& guid) { return !machine.Protocols().HandlesWith(guid).empty(); },
      [&](const DispatchFile& file) { LoadAndStart(file, nullptr); });
  Dispatched(outcomes, first, false);
}

void BootedPlatform::ConnectAll() {
  // The graphics output appears with the console devices, after the drivers that watch for it.
  // Its arrival runs the notifications that drivers registered for it.
  Machine& machine = platform_->machine;
  EFI_STATUS installed = EFI_SUCCESS;
  if (machine.RunContained([&] { installed = platform_->graphics.Install(); }) == GuardEnd::Faulted) {
    problems_.push_back("installing the graphics output: " + machine.LastImageFault());
  } else if (EFI_ERROR(installed)) {
    problems_.push_back("graphics output not installed: " + StatusName(installed));
  }
  // As a boot manager does: every handle there is now, recursively; most have no driver.
  for (EFI_HANDLE handle : machine.Protocols().Handles()) {
    if (machine.Protocols().Valid(handle) && machine.RunContained([&] {
          machine.BootServices()->ConnectController(handle, nullptr, nullptr, TRUE);
        }) == GuardEnd::Faulted) {
      problems_.push_back("connecting the handles: " + machine.LastImageFault());
    }
  }
  // The console takes the screen in the resolution this boot asks for.
  if (machine.RunContained([&] { StartConsoleMode(machine); }) == GuardEnd::Faulted) {
    problems_.push_back("starting the graphics console: " + machine.LastImageFault());
  }
}

void BootedPlatform::NoteFault(BootedImage& image, const std::string& report) {
  // The table of images shows the first line; the problems keep the routine and line too.
  image.problem = "faulted: " + report.substr(0, report.find('\n'));
  problems_.push_back(image.file + " faulted: " + report);
}

bool BootedPlatform::Reset() {
  // Without a file the non-volatile variables are carried over in memory.
  std::vector<VariableStore::Variable> kept;
  if (!options_.variables) {
    const VariableStore& store = platform_->machine.Variables();
    std::vector<CHAR16> name(VariableStore::kMaxNameLength + 1, 0);
    EFI_GUID guid{};
    for (;;) {
      UINTN size = name.size() * sizeof(CHAR16);
      if (store.GetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) {
        break;
      }
      const VariableStore::Variable* variable = store.Find(name.data(), guid);
      if (variable != nullptr && (variable->attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
        kept.push_back(*variable);
      }
    }
  }
  const std::string down = Shutdown();
  problems_.clear();
  if (!down.empty()) problems_.push_back(down);
  BuildPlatform(kept);
  return Boot();
}

std::optional<std::string> BootedPlatform::HandleName(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return std::nullopt;
  }
  for (const BootedImage& image : images_) {
    if (image.handle == handle) {
      return "image " + image.file;
    }
  }
  const Platform& p = *platform_;
  for (std::size_t i = 0; i < p.controllers.size(); i++) {
    if (p.controllers[i]->Handle() == handle) {
      return Format("network controller %zu", i + 1);
    }
  }
  for (std::size_t i = 0; i < p.health.size(); i++) {
    if (p.health[i]->Handle() == handle) {
      return "health driver " + options_.platform.health[i].name;
    }
  }
  if (handle == p.volume.Handle()) return std::string("firmware volume");
  if (handle == p.hii.Handle()) return std::string("HII services");
  if (handle == p.graphics.Handle()) return std::string("graphics output");
  return std::nullopt;
}

void BootedPlatform::PrintSummary(std::ostream& out) const {
  Machine& machine = platform_->machine;
  out << "zema machine: firmware from " << (options_.volume ? options_.volume->string() : options_.firmware.string())
      << "\n";
  out << "variables: " << (options_.variables ? options_.variables->string() : std::string("in memory only")) << " ("
      << machine.Variables().Count() << " kept)\n";
  std::size_t loaded = 0;
  for (std::size_t i = 0; i < images_.size(); i++) {
    const BootedImage& image = images_[i];
    if (i == 0 || image.preMemory != images_[i - 1].preMemory) {
      out << (image.preMemory ? "pre-memory phase\n" : "driver phase\n");
    }
    loaded += image.handle != nullptr ? 1 : 0;
    out << "  " << std::left << std::setw(30) << image.file << image.Result() << "\n";
  }
  const bool clean = machine.Pool().FaultReport().empty();
  out << loaded << " images loaded, " << (clean ? "pool clean" : "pool faults") << ", " << machine.Pool().LiveCount()
      << " buffers held by running drivers\n";
}

}  // namespace zema
