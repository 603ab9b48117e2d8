// The steps of the VLAN search targets (vlan_find on the host build, shipped_vlan_find on the
// shipped image): the controller's Find scripted by the input between the form's actions. After
// each action the form must still parse, and its list must show exactly the first entries of a
// sound answer.
//
// Input: consumed by FuzzedDataProvider in the order of the code below.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/machine.h"
#include "emulator/devices/network_stack.h"
#include "emulator/hii/hii_platform.h"
#include "emulator/hii/ifr_parser.h"
#include "fuzz/common/form_statements.h"
#include "tests/vlan/vlan_constants.h"

namespace zema::fuzzing::vlan_find {

using zema::testing::kVlanFormsetGuid;
using zema::testing::kVlanStoreName;
constexpr EFI_QUESTION_ID kActions[] = {zema::testing::kVlanAddQuestion, zema::testing::kVlanRemoveQuestion,
                                        zema::testing::kVlanEnterQuestion, 0x0001};
constexpr std::size_t kStoreSize = zema::testing::kVlanStoreSize;
constexpr std::size_t kMaxListed = zema::testing::kVlanMaxListed;
constexpr EFI_STATUS kStatuses[] = {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL};

// The list's entry texts as the driver formats them.
inline std::u16string EntryText(const EFI_VLAN_FIND_DATA& entry) {
  std::string id = std::to_string(entry.VlanId);
  if (id.size() < 4) id.insert(0, 4 - id.size(), ' ');
  const std::string text = "  VLAN ID:" + id + ", Priority:" + std::to_string(entry.Priority);
  return std::u16string(text.begin(), text.end());
}

// The checkbox prompts of the controller's form; aborts when the form no longer parses.
template <typename World>
std::vector<std::u16string> ListTexts(World& w, EFI_HANDLE controller) {
  std::vector<std::u16string> texts;
  for (EFI_HANDLE child : w.machine.Protocols().Children(controller, w.image)) {
    for (EFI_HII_HANDLE list : w.hii.Database().Handles()) {
      EFI_HANDLE owner = nullptr;
      if (w.hii.Database().GetPackageListHandle(list, &owner) != EFI_SUCCESS || owner != child) continue;
      zema::fuzzing::ForEachStatement(w.hii.Database(), list, [&](const zema::IfrStatement& statement) {
        if (statement.opcode != EFI_IFR_CHECKBOX_OP) return;
        CHAR16 buffer[64] = {};
        UINTN size = sizeof buffer;
        if (w.hii.Strings().GetString("en-US", list, statement.prompt, buffer, &size) != EFI_SUCCESS) {
          __builtin_trap();  // a listed VLAN without its text
        }
        texts.emplace_back(buffer);
      });
    }
  }
  return texts;
}

// Runs the input's steps on a world that has a VLAN driver started (machine, hii, net, image and
// AccessOf of a controller's form); the controller it made is left to the caller's unload.
template <typename World>
zema::NetworkController& RunSteps(World& w, FuzzedDataProvider& in) {
  zema::NetworkControllerOptions options;
  if (in.ConsumeBool()) options.pathVlanId = in.ConsumeIntegral<std::uint16_t>();
  zema::NetworkController& nic = w.net.AddController(options);
  w.machine.Protocols().Connect(nic.Handle(), nullptr, nullptr, true);

  for (int step = 0; step < 12 && in.remaining_bytes() > 0; step++) {
    // The search's next answers.
    std::optional<zema::FindReply> reply;
    bool sound = false;
    if (in.ConsumeBool()) {
      zema::FindReply r;
      const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 130 : 4);
      for (std::size_t i = 0; i < entries; i++) {
        r.entries.push_back(
            {.VlanId = in.ConsumeIntegral<std::uint16_t>(), .Priority = in.ConsumeIntegral<std::uint8_t>()});
      }
      r.nullEntries = in.ConsumeBool();
      r.status = in.PickValueInArray(kStatuses);
      // A count beyond the buffer it hands out is the search's own fault; a smaller one is an answer.
      if (in.ConsumeBool()) {
        r.count = r.nullEntries ? in.ConsumeIntegral<std::uint16_t>()
                                : in.ConsumeIntegralInRange<std::uint16_t>(0, static_cast<std::uint16_t>(entries));
      }
      sound = !r.nullEntries && r.status == EFI_SUCCESS;
      reply = r;
    }
    nic.ScriptFind(reply);
    for (int call = 0; call <= 4; call++)
      nic.Fail(static_cast<zema::NetworkCall>(call), EFI_SUCCESS, 0);  // none left over
    const bool failing = in.ConsumeBool();
    const auto failed = static_cast<zema::NetworkCall>(in.ConsumeIntegralInRange(0, 3));
    if (failing) nic.Fail(failed, EFI_DEVICE_ERROR);

    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = w.AccessOf(nic.Handle());
    if (access == nullptr) {
      w.machine.Protocols().Connect(nic.Handle(), nullptr, nullptr, true);
      continue;
    }
    // The browser's uncommitted values: what the user typed and marked.
    zema::Bytes store(kStoreSize, 0);
    const std::string typed = in.ConsumeBytesAsString(kStoreSize);
    std::memcpy(store.data(), typed.data(), typed.size());
    w.hii.Browser().OpenStore(kVlanFormsetGuid, kVlanStoreName, store);
    const EFI_QUESTION_ID question = in.PickValueInArray(kActions);
    const EFI_BROWSER_ACTION action = in.ConsumeBool() ? EFI_BROWSER_ACTION_CHANGED : EFI_BROWSER_ACTION_CHANGING;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, nullptr, &request);
    w.hii.Browser().CloseStores();

    // Entering the form lists exactly what a sound answer held, up to the form's bound.
    if (question == 0x3000 && action == EFI_BROWSER_ACTION_CHANGING && reply && sound &&
        !(failing && failed == zema::NetworkCall::kFind)) {
      std::vector<std::u16string> expected;
      const std::size_t count = std::min<std::size_t>(reply->count.value_or(reply->entries.size()), kMaxListed);
      for (std::size_t i = 0; i < count && !reply->entries.empty(); i++)
        expected.push_back(EntryText(reply->entries[i]));
      if (ListTexts(w, nic.Handle()) != expected) __builtin_trap();
    } else {
      ListTexts(w, nic.Handle());
    }
    if (in.ConsumeProbability<float>() < 0.1f) {
      w.machine.Protocols().Disconnect(nic.Handle(), w.image, nullptr);
    }
  }
  nic.ScriptFind(std::nullopt);
  return nic;
}

}  // namespace zema::fuzzing::vlan_find
