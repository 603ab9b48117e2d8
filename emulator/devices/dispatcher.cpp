// Dependency-ordered dispatch of firmware files.
#include "emulator/devices/dispatcher.h"

#include "emulator/base/guid.h"
#include "emulator/base/guid_names.h"
#include "emulator/devices/volume_walk.h"
#include "support/uefi/dependency_expression.h"

namespace zema {
namespace {

const char* DepexSectionName(DepexPhase phase) { return phase == DepexPhase::Pei ? "PEI_DEPEX" : "DXE_DEPEX"; }

std::string Names(const std::vector<EFI_GUID>& guids) {
  std::string text;
  for (const EFI_GUID& guid : guids) text += (text.empty() ? "" : ", ") + ProtocolText(guid);
  return text;
}

}  // namespace

DispatchFile DispatchFileOf(const EFI_GUID& name, const std::string& label,
                            std::optional<std::span<const std::uint8_t>> depex, DepexPhase phase) {
  DispatchFile file{.name = name, .label = label.empty() ? GuidText(name) : label};
  if (!depex) {
    file.depexKind = std::string("no ") + DepexSectionName(phase);
    file.depex = Depex{.ops = {{.opcode = EFI_DEP_TRUE}, {.opcode = EFI_DEP_END}}};
    return file;
  }
  file.depexKind = DepexSectionName(phase);
  Result<Depex> parsed = ParseDepex(*depex, phase);
  if (parsed)
    file.depex = std::move(*parsed);
  else
    file.problem = file.depexKind + ": " + parsed.Message();
  return file;
}

std::vector<DispatchFile> VolumeFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_FV_FILETYPE type,
                                      DepexPhase phase, const std::function<void(void*)>& freePool) {
  std::vector<DispatchFile> files;
  // Each read hands out a pool copy of the section, which the reader frees.
  auto read = [&](const EFI_GUID& name, EFI_SECTION_TYPE section) -> std::optional<std::vector<std::uint8_t>> {
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (volume->ReadSection(volume, &name, section, 0, &buffer, &size, &authentication) != EFI_SUCCESS) {
      return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    freePool(buffer);
    return copy;
  };
  std::vector<UINTN> key(volume->KeySize / sizeof(UINTN) + 1, 0);
  for (;;) {
    EFI_FV_FILETYPE found = type;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    if (volume->GetNextFile(volume, key.data(), &found, &name, &attributes, &size) != EFI_SUCCESS) break;
    const auto ui = read(name, EFI_SECTION_USER_INTERFACE);
    const std::string label = ui ? Ucs2Text(*ui) : std::string();
    const auto depex = read(name, phase == DepexPhase::Pei ? EFI_SECTION_PEI_DEPEX : EFI_SECTION_DXE_DEPEX);
    files.push_back(depex ? DispatchFileOf(name, label, std::span<const std::uint8_t>(*depex), phase)
                          : DispatchFileOf(name, label, std::nullopt, phase));
  }
  return files;
}

std::vector<DispatchOutcome> Dispatch(std::span<const DispatchFile> files, const GuidPresent& installed,
                                      const std::function<void(const DispatchFile&)>& start) {
  std::vector<DispatchOutcome> started;
  std::vector<bool> done(files.size(), false);
  std::vector<bool> deferred(files.size(), false);
  std::string lastStarted;

  // A file, then the files ordered AFTER it; those ordered BEFORE it go first.
  std::function<void(std::size_t, const std::string&)> run = [&](std::size_t index, const std::string& why) {
    for (std::size_t i = 0; i < files.size(); i++) {
      const DispatchFile& other = files[i];
      if (!done[i] && other.depex && other.depex->order == DepexOrder::Before &&
          SameGuid(other.depex->orderFile, files[index].name)) {
        done[i] = true;
        run(i, other.depexKind + " BEFORE " + files[index].label);
      }
    }
    done[index] = true;
    start(files[index]);
    started.push_back({.file = &files[index], .started = true, .why = why});
    lastStarted = files[index].label;
    for (std::size_t i = 0; i < files.size(); i++) {
      const DispatchFile& other = files[i];
      if (!done[i] && other.depex && other.depex->order == DepexOrder::After &&
          SameGuid(other.depex->orderFile, files[index].name)) {
        run(i, other.depexKind + " AFTER " + files[index].label);
      }
    }
  };

  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < files.size() && !progress; i++) {
      const DispatchFile& file = files[i];
      // Refused, ordered next to another file, or waiting for a Schedule request nobody makes here.
      if (done[i] || !file.depex || file.depex->order != DepexOrder::None || file.depex->scheduleOnRequest) continue;
      if (!EvaluateDepex(*file.depex, installed)) {
        deferred[i] = true;
        continue;
      }
      std::string why = file.depexKind + " " + DepexText(*file.depex) + " holds";
      if (deferred[i]) why += " once " + lastStarted + " had started";
      run(i, why);
      progress = true;  // evaluate everything again, from the first file
    }
  }

  std::vector<DispatchOutcome> outcomes = std::move(started);
  for (std::size_t i = 0; i < files.size(); i++) {
    if (done[i]) continue;
    const DispatchFile& file = files[i];
    DispatchOutcome outcome{.file = &file};
    if (!file.depex) {
      outcome.waits = "refused: " + file.problem;
    } else if (file.depex->order != DepexOrder::None) {
      outcome.waits = std::string("waits for file ") + ProtocolText(file.depex->orderFile) + " to be dispatched (" +
                      file.depexKind + " " + DepexText(*file.depex) + ")";
    } else if (file.depex->scheduleOnRequest) {
      outcome.waits = "waits for a Schedule request (" + file.depexKind + " " + DepexText(*file.depex) + ")";
    } else {
      const std::vector<EFI_GUID> missing = DepexMissing(*file.depex, installed);
      outcome.waits =
          missing.empty()
              ? "its " + file.depexKind + " " + DepexText(*file.depex) + " is false with everything it names installed"
              : "waits for " + Names(missing) + " (" + file.depexKind + " " + DepexText(*file.depex) + ")";
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace zema
