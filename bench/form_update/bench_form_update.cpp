// ReplaceFormSection over a form whose section between the labels holds n opcodes, replaced by
// n other opcodes each time (so every run works on a list of the same size): export, rewrite and
// update of the package list must grow linearly with n. Measured in vlan_config_driver.efi,
// started on the emulated machine so that its support globals (boot services, HII database) are
// set as they are in firmware; its opcode buffers are built by its own routines. The host build
// of the same routine is shown beside.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_main.h"
#include "bench/shipped_image.h"
#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"
#include "support/form_update.h"
#include "support/startup.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kFormSet = EFI_GUID_INIT(0x5EC71010, 0x4D2A, 0x47B1, 0x9E, 0x31, 0x0C, 0x6A, 0x52, 0x1D, 0x88, 0x40);
constexpr EFI_FORM_ID kForm = 1;
constexpr UINT16 kStartLabel = 0x1000;
constexpr UINT16 kEndLabel = 0xFFFF;

void Put(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}
void Put16(Bytes& out, std::uint16_t value) { Put(out, &value, sizeof value); }

void Label(Bytes& out, UINT16 number) {
  out.insert(out.end(), {EFI_IFR_GUID_OP, 21});
  Put(out, &FORM_LABEL_GUID, sizeof(EFI_GUID));
  out.push_back(EFI_IFR_EXTEND_OP_LABEL);
  Put16(out, number);
}
void Text(Bytes& out, UINT16 prompt) {
  out.insert(out.end(), {EFI_IFR_TEXT_OP, 8});
  Put16(out, prompt);
  Put16(out, 0);
  Put16(out, 0);
}

// The registered list: one forms package with formset, form, the labels around n texts.
Bytes FormList(std::int64_t opcodes) {
  Bytes forms = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
  forms.insert(forms.end(), {EFI_IFR_FORM_SET_OP, 0x80 | 23});
  Put(forms, &kFormSet, sizeof kFormSet);
  Put16(forms, 1);
  Put16(forms, 2);
  forms.push_back(0);
  forms.insert(forms.end(), {EFI_IFR_FORM_OP, 0x80 | 6});
  Put16(forms, kForm);
  Put16(forms, 3);
  Label(forms, kStartLabel);
  for (std::int64_t i = 0; i < opcodes; i++) {
    Text(forms, static_cast<UINT16>(i + 1));
  }
  Label(forms, kEndLabel);
  forms.insert(forms.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  const auto word = static_cast<std::uint32_t>(forms.size()) | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24);
  std::memcpy(forms.data(), &word, 4);

  Bytes list;
  Put(list, &kFormSet, sizeof kFormSet);
  list.insert(list.end(), 4, 0);
  list.insert(list.end(), forms.begin(), forms.end());
  const std::uint32_t end = 4u | (std::uint32_t{EFI_HII_PACKAGE_END} << 24);
  Put(list, &end, sizeof end);
  const auto total = static_cast<std::uint32_t>(list.size());
  std::memcpy(list.data() + 16, &total, 4);
  return list;
}

// The form-update routines a benchmark calls, through the images' convention: the image's own,
// or the host build's through the wrappers below.
struct FormRoutines {
  OPCODE_BUFFER*(EFIAPI* New)();
  VOID*(EFIAPI* Label)(OPCODE_BUFFER*, UINT16);
  VOID*(EFIAPI* Opcode)(OPCODE_BUFFER*, VOID*, UINT8, UINT8);
  VOID(EFIAPI* Free)(OPCODE_BUFFER*);
  EFI_STATUS(EFIAPI* Replace)(EFI_HII_HANDLE, CONST EFI_GUID*, EFI_FORM_ID, CONST OPCODE_BUFFER*, CONST OPCODE_BUFFER*);
};

OPCODE_BUFFER* EFIAPI HostNew() { return NewOpcodeBuffer(); }
VOID* EFIAPI HostLabel(OPCODE_BUFFER* Buffer, UINT16 Number) { return AppendLabel(Buffer, Number); }
VOID* EFIAPI HostOpcode(OPCODE_BUFFER* Buffer, VOID* Template, UINT8 OpCode, UINT8 Length) {
  return AppendOpcode(Buffer, Template, OpCode, Length);
}
VOID EFIAPI HostFree(OPCODE_BUFFER* Buffer) { FreeOpcodeBuffer(Buffer); }
EFI_STATUS EFIAPI HostReplace(EFI_HII_HANDLE Handle, CONST EFI_GUID* FormSet, EFI_FORM_ID Form,
                              CONST OPCODE_BUFFER* Start, CONST OPCODE_BUFFER* End) {
  return ReplaceFormSection(Handle, FormSet, Form, Start, End);
}

// Builds the n-opcode section between the labels and times its replacement.
void Replace(benchmark::State& state, zema::HiiPlatform& hii, const FormRoutines& form) {
  const Bytes list = FormList(state.range(0));
  EFI_HII_HANDLE handle = nullptr;
  if (hii.Database().NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr,
                                    &handle) != EFI_SUCCESS) {
    state.SkipWithError("the form list does not register");
    return;
  }
  OPCODE_BUFFER* start = form.New();
  OPCODE_BUFFER* end = form.New();
  form.Label(start, kStartLabel);
  form.Label(end, kEndLabel);
  for (std::int64_t i = 0; i < state.range(0); i++) {
    EFI_IFR_TEXT text{};
    text.Statement.Prompt = static_cast<EFI_STRING_ID>(0x8000 + i);
    form.Opcode(start, &text, EFI_IFR_TEXT_OP, sizeof text);
  }
  for (auto _ : state) {
    if (form.Replace(handle, &kFormSet, kForm, start, end) != EFI_SUCCESS) {
      state.SkipWithError("ReplaceFormSection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  form.Free(start);
  form.Free(end);
  hii.Database().RemovePackageList(handle);
}

void ShippedReplaceFormSection(benchmark::State& state) {
  zema::Machine machine(zema::MachineOptions{.logCalls = false});
  zema::HiiPlatform hii(machine);
  const EFI_HANDLE image = zema::bench::StartShippedImage(machine, "vlan_config_driver.efi", state);
  if (image == nullptr) return;
  const zema::PeImage& mapped = *machine.Images().Mapped(image);
  std::string error;
  FormRoutines form;
  form.New = zema::bench::Routine<OPCODE_BUFFER * EFIAPI()>(mapped, "NewOpcodeBuffer", &error);
  form.Label = zema::bench::Routine<VOID * EFIAPI(OPCODE_BUFFER*, UINT16)>(mapped, "AppendLabel", &error);
  form.Opcode =
      zema::bench::Routine<VOID * EFIAPI(OPCODE_BUFFER*, VOID*, UINT8, UINT8)>(mapped, "AppendOpcode", &error);
  form.Free = zema::bench::Routine<VOID EFIAPI(OPCODE_BUFFER*)>(mapped, "FreeOpcodeBuffer", &error);
  form.Replace =
      zema::bench::Routine<EFI_STATUS EFIAPI(EFI_HII_HANDLE, CONST EFI_GUID*, EFI_FORM_ID, CONST OPCODE_BUFFER*,
                                             CONST OPCODE_BUFFER*)>(mapped, "ReplaceFormSection", &error);
  if (!form.New || !form.Label || !form.Opcode || !form.Free || !form.Replace) {
    state.SkipWithError(error.c_str());
    return;
  }
  Replace(state, hii, form);
  machine.Images().Unload(image);
}
BENCHMARK(ShippedReplaceFormSection)
    ->Name("ReplaceFormSection")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// The host build's routine, its start-up globals filled by hand.
void HostReplaceFormSection(benchmark::State& state) {
  zema::Machine machine(zema::MachineOptions{.logCalls = false});
  zema::HiiPlatform hii(machine);
  ModuleSystemTable = machine.SystemTable();
  ModuleBootServices = machine.BootServices();
  HiiDatabaseApi = hii.Database().Protocol();
  Replace(state, hii, {HostNew, HostLabel, HostOpcode, HostFree, HostReplace});
}
BENCHMARK(HostReplaceFormSection)
    ->Name("host_ReplaceFormSection")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

EFI_STATUS UnusedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

}  // namespace

// For the host build's routine this program stands for a form driver whose start-up is never
// run: the benchmark fills the globals itself.
const MODULE_STARTUP ModuleStartup = {.Services = MODULE_USES_HII, .Entry = UnusedEntry};

int main(int argc, char** argv) {
  return zema::bench::RunBenchmarks(argc, argv, R"([
    {"growth": "ReplaceFormSection", "from": "100", "to": "1000", "max_ratio": 12},
    {"growth": "ReplaceFormSection", "from": "1000", "to": "10000", "max_ratio": 12},
    {"growth": "host_ReplaceFormSection", "from": "1000", "to": "10000", "max_ratio": 12, "report_only": true}
  ])");
}
