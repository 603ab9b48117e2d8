// One emulated boot: ownership of the tables and of everything behind them.
#include "emulator/core/machine.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/base/status_names.h"
#include "emulator/core/trace_hook.h"

namespace zema {
namespace {

thread_local Machine* current = nullptr;

constexpr UINT32 kFirmwareRevision = 0x00010000;

template <typename Table>
void SealHeader(Table& table) {
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, table.Hdr.HeaderSize);
}

VariableStore MakeVariables(const MachineOptions& options) {
  return options.variableFile ? VariableStore(*options.variableFile) : VariableStore();
}

}  // namespace

Machine::Machine() : Machine(MachineOptions{}) {}

Machine::Machine(MachineOptions options)
    : options_(std::move(options)), previous_(current), variables_(MakeVariables(options_)), events_(*this),
      protocols_(*this), images_(*this) {
  pool_.FillBuffers(options_.fillPool);
  bootServices_ = kBootServicesTemplate;
  runtimeServices_ = kRuntimeServicesTemplate;
  SealHeader(bootServices_);
  SealHeader(runtimeServices_);
  // The header CRC covers the table's padding too: it must hold zeros, not whatever was there.
  std::memset(&systemTable_, 0, sizeof(systemTable_));
  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  systemTable_.FirmwareVendor = vendor_;
  systemTable_.FirmwareRevision = kFirmwareRevision;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  RefreshConfigurationTable();
  current = this;
}

Machine::~Machine() { current = previous_; }

Machine* Machine::CurrentOrNull() { return current; }

Machine& Machine::Current() {
  if (current == nullptr) {
    std::fprintf(stderr,
                 "zema: a firmware service was called with no emulated machine on this thread "
                 "(create a zema::Machine first)\n");
    std::abort();
  }
  return *current;
}

void Machine::RefreshConfigurationTable() {
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  systemTable_.ConfigurationTable = configurationTable_.empty() ? nullptr : configurationTable_.data();
  SealHeader(systemTable_);
}

EFI_STATUS Machine::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto entry = std::find_if(configurationTable_.begin(), configurationTable_.end(),
                            [&](const EFI_CONFIGURATION_TABLE& e) { return SameGuid(e.VendorGuid, *guid); });
  if (table == nullptr) {
    if (entry == configurationTable_.end()) {
      return EFI_NOT_FOUND;
    }
    configurationTable_.erase(entry);
  } else if (entry != configurationTable_.end()) {
    entry->VendorTable = table;
  } else {
    configurationTable_.push_back({*guid, table});
  }
  RefreshConfigurationTable();
  // Those who wait for the table hear of the change through its event group.
  events_.SignalGroup(*guid);
  return EFI_SUCCESS;
}

void* Machine::InstallHobList(const HobBuilder& builder) {
  hobList_ = builder.Build();  // moved: the end pointer inside stays right
  InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobList_.data());
  return hobList_.data();
}

EFI_STATUS Machine::LoadImageFile(const std::filesystem::path& path, EFI_HANDLE* image, EFI_HANDLE parent) {
  const std::vector<std::uint8_t> devicePath = FileDevicePath(path);
  return images_.Load(parent, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(devicePath.data()), nullptr, 0, image);
}

GuardEnd Machine::RunContained(const std::function<void()>& body) {
  JumpPoint point;
  point.previous = jump_;
  const EFI_TPL tpl = events_.Tpl();
  const std::size_t frames = protocols_.FrameDepth();
  const std::size_t running = images_.RunningDepth();
  jump_ = &point;
  const int how = sigsetjmp(point.landing.buffer, 1);
  if (how == 0) {
    EnterLanding(&point.landing, options_.watchdogSeconds);
    RunLandingBody(&point.landing, body);
    LeaveLanding(&point.landing);
    jump_ = point.previous;
    return GuardEnd::Returned;
  }
  LeaveLanding(&point.landing);
  // The jump left the calls in progress behind: their bookkeeping goes too.
  jump_ = point.previous;
  events_.AbandonTo(tpl);
  protocols_.AbandonFrames(frames);
  images_.AbandonTo(running);
  if (how != kFaultLanded) return GuardEnd::Reset;
  const FaultCapture& fault = point.landing.capture;
  imageFaults_.push_back(DescribeFault(fault, options_.watchdogSeconds));
  images_.MarkFaulted(fault.imageBase, imageFaults_.back());
  return GuardEnd::Faulted;
}

void Machine::Reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const void* data) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  resets_.push_back(
      {type, status,
       bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + dataSize) : std::vector<std::uint8_t>()});
  if (jump_ == nullptr) {
    std::fprintf(stderr,
                 "zema: ResetSystem(type %u, status 0x%llx) called outside Machine::RunGuarded; "
                 "a reset cannot return to its caller\n",
                 static_cast<unsigned>(type), static_cast<unsigned long long>(status));
    std::abort();
  }
  PrepareJump(&jump_->landing);
  siglongjmp(jump_->landing.buffer, 1);
}

std::size_t Machine::BeginCall(const char* service) {
  if (!options_.logCalls) {
    return SIZE_MAX;
  }
  calls_.push_back({service, EFI_SUCCESS, false, {}});
  return calls_.size() - 1;
}

void Machine::KeepArguments(std::initializer_list<std::uint64_t> arguments) {
  if (options_.logCalls && !calls_.empty()) {
    calls_.back().arguments.assign(arguments);
  }
}

void Machine::EndCall(std::size_t index, EFI_STATUS status) {
  if (index < calls_.size()) {
    calls_[index].status = status;
    calls_[index].returned = true;
  }
}

bool Machine::InjectServiceFault(const char* service, const void* caller, EFI_STATUS* status) {
  const auto found = serviceFaults_.find(std::string_view(service));
  if (found == serviceFaults_.end()) return false;
  const std::string image = PoolLedger::OwnerOf(caller);
  if (image == "host") return false;
  *status = found->second;
  TraceHook::Note("fault fired: " + std::string(service) + " called by " + image + " answered " + StatusName(*status) +
                  " (injected)");
  return true;
}

std::size_t Machine::CallCount(const char* service) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const ServiceCall& call) { return std::strcmp(call.service, service) == 0; }));
}

std::vector<std::vector<std::uint64_t>> Machine::CallArguments(const char* service) const {
  std::vector<std::vector<std::uint64_t>> arguments;
  for (const ServiceCall& call : calls_) {
    if (std::strcmp(call.service, service) == 0) {
      arguments.push_back(call.arguments);
    }
  }
  return arguments;
}

std::uint32_t Crc32(const void* data, std::size_t size) {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

std::shared_ptr<const MachineSnapshot> Machine::TakeSnapshot() {
  return std::make_shared<const MachineSnapshot>(
      MachineSnapshot{pool_.Save(), variables_, events_.Save(), protocols_.Save(), images_.Save(),
                      FirmwareGlobals::Save(), monotonic_, systemTable_, bootServices_, runtimeServices_,
                      configurationTable_, hobList_, hobList_.data(), calls_, faults_, resets_, imageFaults_});
}

bool Machine::Restore(const MachineSnapshot& snapshot) {
  // A HOB list installed since moved the list that the snapshot's holders point at.
  const bool listMoved = !snapshot.hobList.empty() &&
                         (hobList_.data() != snapshot.hobListAt || hobList_.size() != snapshot.hobList.size());
  if (jump_ != nullptr || listMoved || !images_.Restore(snapshot.images)) return false;
  pool_.Restore(*snapshot.pool);
  variables_.RestoreFrom(snapshot.variables);
  events_.Restore(snapshot.events);
  protocols_.Restore(snapshot.protocols);
  snapshot.globals.Restore();
  monotonic_ = snapshot.monotonic;
  systemTable_ = snapshot.systemTable;
  bootServices_ = snapshot.bootServices;
  runtimeServices_ = snapshot.runtimeServices;
  configurationTable_ = snapshot.configurationTable;
  if (snapshot.hobList.empty()) {
    hobList_.clear();
  } else {
    std::copy(snapshot.hobList.begin(), snapshot.hobList.end(), hobList_.begin());
  }
  RefreshConfigurationTable();
  calls_ = snapshot.calls;
  faults_ = snapshot.faults;
  resets_ = snapshot.resets;
  imageFaults_ = snapshot.imageFaults;
  return true;
}

std::string Machine::LeaksSince(const MachineSnapshot& snapshot) const { return pool_.LeakReport(snapshot.pool.get()); }

}  // namespace zema
