// Gets, a set with one notification and the plain-token walk of pcd_driver.efi, each call made
// through its protocol as another driver would; the floor is one RaiseTPL/RestoreTPL pair
// through the same emulated boot services, which every get takes as its lock.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "bench/bench_main.h"
#include "emulator/core/machine.h"
#include "emulator/devices/firmware_volume.h"
#include "pcd/pcd_database.h"
#include "tests/pcd/pcd_constants.h"
#include "tools/pcdgen/pcdgen.h"

namespace {

using nlohmann::json;

constexpr const EFI_GUID& kSpace = zema::testing::kSpaceGuid;

// A started PCD service on `plain` inline tokens plus one keyed 32-bit token (0x100).
class Service {
 public:
  explicit Service(int plain)
      : machine_(zema::MachineOptions{.variableFile = {}, .logCalls = false}), volume_(machine_) {
    json file = {
        {"token_spaces", {{"Test", zema::testing::kSpaceGuidText}, {"Vpd", "A1AFF049-FDEB-442A-B320-13AB4CB72BBC"}}},
        {"dxe", json::array()}};
    for (int i = 0; i < plain; i++) {
      file["dxe"].push_back({{"name", "T" + std::to_string(i)}, {"width", 4}, {"default", i + 1}});
    }
    file["dxe"].push_back(
        {{"name", "K"}, {"space", "Test"}, {"keyed", true}, {"number", 0x100}, {"width", 4}, {"default", 7}});
    file["dxe"].push_back(
        {{"name", "VpdBase"}, {"space", "Vpd"}, {"keyed", true}, {"number", 0x00030006}, {"width", 8}});
    volume_.AddRawSection(PCD_DRIVER_FILE_GUID, zema::pcdgen::Build(file).dxeFull);
    machine_.InstallHobList(zema::HobBuilder());
    EFI_HANDLE image = nullptr;
    const std::filesystem::path path = std::filesystem::path(ZEMA_FIRMWARE_DIR) / "pcd_driver.efi";
    if (volume_.LoadImage(path, &image) != EFI_SUCCESS ||
        machine_.Images().Start(image, nullptr, nullptr) != EFI_SUCCESS) {
      std::fprintf(stderr, "bench_pcd: cannot start %s\n", path.c_str());
      std::exit(1);
    }
    const auto handles = machine_.Protocols().HandlesWith(PCD_SERVICE_PROTOCOL_GUID);
    pcd_ =
        static_cast<PCD_SERVICE_PROTOCOL*>(machine_.Protocols().InterfaceOf(handles.at(0), PCD_SERVICE_PROTOCOL_GUID));
  }
  PCD_SERVICE_PROTOCOL* Pcd() { return pcd_; }
  EFI_BOOT_SERVICES* Bs() { return machine_.BootServices(); }

 private:
  zema::Machine machine_;
  zema::FirmwareVolume volume_;
  PCD_SERVICE_PROTOCOL* pcd_ = nullptr;
};

void BaselineLockPair(benchmark::State& state) {
  Service service(8);
  EFI_BOOT_SERVICES* bs = service.Bs();
  for (auto _ : state) {
    const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
    bs->RestoreTPL(old);
    benchmark::ClobberMemory();
  }
}

void PcdGet32(benchmark::State& state) {
  Service service(8);
  PCD_SERVICE_PROTOCOL* pcd = service.Pcd();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcd->Get32(5));
  }
}

void PcdGet32Keyed(benchmark::State& state) {
  Service service(8);
  PCD_SERVICE_PROTOCOL* pcd = service.Pcd();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcd->Get32Keyed(&kSpace, 0x100));
  }
}

VOID EFIAPI CountSet(CONST EFI_GUID*, UINTN, VOID*, UINTN) { benchmark::ClobberMemory(); }

void PcdSet32Notify(benchmark::State& state) {
  Service service(8);
  PCD_SERVICE_PROTOCOL* pcd = service.Pcd();
  pcd->CallbackOnSet(nullptr, 5, CountSet);
  UINT32 value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pcd->Set32(5, value++));
  }
  pcd->CancelCallback(nullptr, 5, CountSet);
}

void PcdGetNextToken(benchmark::State& state) {
  Service service(static_cast<int>(state.range(0)));
  PCD_SERVICE_PROTOCOL* pcd = service.Pcd();
  for (auto _ : state) {
    UINTN token = 0;
    while (pcd->GetNextToken(nullptr, &token) == EFI_SUCCESS) {
      benchmark::DoNotOptimize(token);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BaselineLockPair)->Name("baseline_lock_pair");
BENCHMARK(PcdGet32);
BENCHMARK(PcdGet32Keyed);
BENCHMARK(PcdSet32Notify);
BENCHMARK(PcdGetNextToken)->Arg(100)->Arg(1000);

}  // namespace

// A get costs at most twice the lock it takes; the walk grows linearly with the tokens.
constexpr const char* kGoals = R"([
  {"pair": "PcdGet32", "baseline": "baseline_lock_pair", "metric": "time", "max_ratio": 2.0},
  {"growth": "PcdGetNextToken", "from": "100", "to": "1000", "max_ratio": 12.0}
])";

int main(int argc, char** argv) { return zema::bench::RunBenchmarks(argc, argv, kGoals); }
