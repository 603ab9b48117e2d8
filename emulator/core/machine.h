// One emulated boot: the system table, boot and runtime services and everything behind them.
//
// The services that the UEFI tables make context-free find their machine through one
// thread-local pointer, set for the machine's lifetime (a nested machine hides the outer one
// until it is destroyed).
//
// Boot services not emulated (they answer EFI_UNSUPPORTED, and the call is logged):
// AllocatePages, FreePages, GetMemoryMap, ExitBootServices, SetWatchdogTimer. Runtime services
// not emulated: GetTime, SetTime, GetWakeupTime, SetWakeupTime, SetVirtualAddressMap,
// ConvertPointer, UpdateCapsule, QueryCapsuleCapabilities.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/events.h"
#include "emulator/core/fault_landing.h"
#include "emulator/core/firmware_globals.h"
#include "emulator/core/hob_builder.h"
#include "emulator/core/images.h"
#include "emulator/core/pool.h"
#include "emulator/core/protocol_db.h"
#include "emulator/core/variable_store.h"
#include "support/uefi/uefi.h"

namespace zema {

struct MachineOptions {
  // Non-volatile variables are kept in this file (loaded when it exists).
  std::optional<std::filesystem::path> variableFile;
  // Keep the service call log (benchmarks may turn it off).
  bool logCalls = true;
  // Fill fresh and freed pool buffers (PoolLedger::FillBuffers; benchmarks may turn it off).
  bool fillPool = true;
  // A guarded call into an image that has not returned after this many seconds is stopped and
  // reported as a fault; 0 waits for ever.
  unsigned watchdogSeconds = 0;
};

// How a guarded run ended.
enum class GuardEnd {
  Returned,
  Reset,    // ResetSystem ended it
  Faulted,  // an image faulted or ran past the watchdog: LastImageFault() says where
};

// One entry of the service call log, in the order the calls were made.
struct ServiceCall {
  const char* service;  // the table member's name
  EFI_STATUS status;    // valid once returned
  bool returned;        // false while running, and for a call that never returned (ResetSystem)
  // The arguments as passed, in declaration order, for the services that keep them
  // (ConnectController, DisconnectController, ResetSystem); pointers and handles as addresses.
  std::vector<std::uint64_t> arguments;
};

// A pointer or handle as the call log keeps it.
inline std::uint64_t AsArgument(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

struct MachineSnapshot;

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<std::uint8_t> data;
};

class Machine {
 public:
  Machine();
  explicit Machine(MachineOptions options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The innermost live machine of this thread; aborts with a message when there is none.
  static Machine& Current();
  static Machine* CurrentOrNull();

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  PoolLedger& Pool() { return pool_; }
  VariableStore& Variables() { return variables_; }
  ProtocolDatabase& Protocols() { return protocols_; }
  EventSystem& Events() { return events_; }
  ImageTable& Images() { return images_; }

  // Configuration table: a null table removes the entry; the GUID's event group is signalled.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table);
  // Keeps the built list and installs it under EFI_HOB_LIST_GUID; returns its address.
  void* InstallHobList(const HobBuilder& builder);

  // Emulated time, in 100 ns units: timer events fire only as it advances.
  void AdvanceTime(std::uint64_t hundredNanoseconds) { events_.AdvanceTime(hundredNanoseconds); }
  std::uint64_t Now() const { return events_.Now(); }

  // Loads a host file as an image (its device path is FileDevicePath(path)).
  EFI_STATUS LoadImageFile(const std::filesystem::path& path, EFI_HANDLE* image, EFI_HANDLE parent = nullptr);
  const std::string& LastLoadError() const { return images_.LastLoadError(); }

  // Runs body; a ResetSystem inside it ends the body there, and so does a fault in an image's code
  // (or in host code an image called) or a call past the watchdog: the image is marked faulted
  // and the report kept. Code between the guard and the reset or fault must hold no object with
  // a destructor that matters (module code has none); the emulator's own frames keep to that.
  GuardEnd RunContained(const std::function<void()>& body);
  // The same; true when the body did not return (a reset or a fault).
  bool RunGuarded(const std::function<void()>& body) { return RunContained(body) != GuardEnd::Returned; }
  // The report of the last fault a guard met, and all of them in order.
  const std::string& LastImageFault() const { return imageFaults_.empty() ? noFault_ : imageFaults_.back(); }
  const std::vector<std::string>& ImageFaults() const { return imageFaults_; }
  // ResetSystem's end: recorded by the caller, then back to RunGuarded (aborts outside one).
  [[noreturn]] void Reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const void* data);
  const std::vector<ResetRecord>& Resets() const { return resets_; }

  // Service call log.
  std::size_t BeginCall(const char* service);
  void EndCall(std::size_t index, EFI_STATUS status);
  const std::vector<ServiceCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // Calls of one service logged so far.
  std::size_t CallCount(const char* service) const;
  // The arguments of each logged call of one service, in call order.
  std::vector<std::vector<std::uint64_t>> CallArguments(const char* service) const;
  // Keeps the arguments of the call begun last; a service calls it before it calls anything.
  void KeepArguments(std::initializer_list<std::uint64_t> arguments);

  // GetNextMonotonicCount's counter; its high half is what GetNextHighMonotonicCount moves.
  std::uint64_t& MonotonicCount() { return monotonic_; }

  // Injected faults: a call of `service` made by an image's code answers `status` and does
  // nothing (the platform's own calls are served); each one that fires is noted in the trace.
  void FailService(const std::string& service, EFI_STATUS status) { serviceFaults_[service] = status; }
  void ClearServiceFaults() { serviceFaults_.clear(); }
  bool InjectedFault(const char* service, const void* caller, EFI_STATUS* status) {
    return !serviceFaults_.empty() && InjectServiceFault(service, caller, status);
  }

  // Caller faults the services detected (wrong TPL use, a wait that would never end, ...).
  void RecordFault(std::string fault) { faults_.push_back(std::move(fault)); }
  const std::vector<std::string>& Faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }

  // A state to come back to without building the machine again (a fuzz target boots once and
  // restores before each input): the tables, the pool, the variables, the events, the handle
  // database, the images' writable memory and the globals of the module code linked in. While
  // the snapshot lives, the pool never hands the memory of its buffers back to the host.
  std::shared_ptr<const MachineSnapshot> TakeSnapshot();
  // Back to the snapshot: false (and nothing changed) when it cannot be had, because an image was
  // loaded or unloaded since or a guarded run is in progress; the caller then builds anew.
  bool Restore(const MachineSnapshot& snapshot);
  // What the time since the snapshot left in the pool: one line per buffer allocated since and
  // still live (call it before Restore).
  std::string LeaksSince(const MachineSnapshot& snapshot) const;

 private:
  struct JumpPoint {
    FaultLanding landing;  // its buffer is the one both a reset and a fault jump to
    JumpPoint* previous;
  };

  void RefreshConfigurationTable();
  bool InjectServiceFault(const char* service, const void* caller, EFI_STATUS* status);

  MachineOptions options_;
  Machine* previous_;
  CHAR16 vendor_[5] = u"ZEMA";
  std::uint64_t monotonic_ = 0;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  std::vector<std::uint64_t> hobList_;
  std::vector<ServiceCall> calls_;
  std::vector<std::string> faults_;
  std::map<std::string, EFI_STATUS, std::less<>> serviceFaults_;
  std::vector<ResetRecord> resets_;
  JumpPoint* jump_ = nullptr;
  std::vector<std::string> imageFaults_;
  std::string noFault_;
  // Declared in dependency order; the images go first at teardown.
  PoolLedger pool_;
  VariableStore variables_;
  EventSystem events_;
  ProtocolDatabase protocols_;
  ImageTable images_;
};

struct MachineSnapshot {
  std::shared_ptr<const PoolLedger::Saved> pool;
  VariableStore variables;
  EventSystem::Saved events;
  ProtocolDatabase::Saved protocols;
  ImageTable::Saved images;
  FirmwareGlobals globals;
  std::uint64_t monotonic;
  EFI_SYSTEM_TABLE systemTable;
  EFI_BOOT_SERVICES bootServices;
  EFI_RUNTIME_SERVICES runtimeServices;
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable;
  std::vector<std::uint64_t> hobList;
  const std::uint64_t* hobListAt;
  std::vector<ServiceCall> calls;
  std::vector<std::string> faults;
  std::vector<ResetRecord> resets;
  std::vector<std::string> imageFaults;
};

// The constant service tables of boot_services.cpp and runtime_services.cpp.
extern const EFI_BOOT_SERVICES kBootServicesTemplate;
extern const EFI_RUNTIME_SERVICES kRuntimeServicesTemplate;
// CRC-32 of the standard (as CalculateCrc32 answers it).
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace zema
