// Network controllers whose device paths are another driver's, as the input gives them
// (fuzz/common/open_path.h), managed by the VLAN driver (host build): started, its form titled
// from the path, entered, a VLAN added (found again by its path) and removed, stopped and the
// driver unloaded. Every walk over the path stays within the platform's limit, and after the
// unload no pool block is left or damaged.
//
// Input: 2 bytes n (little-endian), n bytes of path, then the rest consumed by FuzzedDataProvider
// in the order of the code below.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator/devices/network_stack.h"
#include "fuzz/common/open_path.h"
#include "fuzz/common/reused_world.h"
#include "fuzz/vlan/vlan_world.h"
#include "tests/vlan/vlan_constants.h"

namespace {

using zema::testing::kVlanFormsetGuid;
using zema::testing::kVlanStoreName;
constexpr std::size_t kStoreSize = zema::testing::kVlanStoreSize;
constexpr EFI_QUESTION_ID kAdd = zema::testing::kVlanAddQuestion, kRemove = zema::testing::kVlanRemoveQuestion,
                          kEnter = zema::testing::kVlanEnterQuestion;

using World = zema::fuzzing::VlanWorld;

void Act(World& w, EFI_HANDLE controller, EFI_QUESTION_ID question, EFI_BROWSER_ACTION action, zema::Bytes store) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = w.AccessOf(controller);
  if (access == nullptr) return;
  w.hii.Browser().OpenStore(kVlanFormsetGuid, kVlanStoreName, std::move(store));
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  access->Callback(access, action, question, EFI_IFR_TYPE_ACTION, nullptr, &request);
  w.hii.Browser().CloseStores();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pathSize = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  FuzzedDataProvider in(data + 2 + pathSize, size - 2 - pathSize);
  static auto* worlds = new zema::fuzzing::ReusedWorld<World>();
  const auto lease = worlds->Fresh();
  World& w = *lease;

  zema::NetworkControllerOptions options;
  options.wholePath = zema::fuzzing::OpenPath(data + 2, pathSize);
  options.simpleNetwork = in.ConsumeBool();  // without it the driver finds the address through the path
  zema::NetworkController& nic = w.net.AddController(options);
  w.machine.Protocols().Connect(nic.Handle(), nullptr, nullptr, true);

  // Enter the form, add a VLAN (its ID and priority in the store's first bytes), mark and remove.
  Act(w, nic.Handle(), kEnter, EFI_BROWSER_ACTION_CHANGING, zema::Bytes(kStoreSize, 0));
  zema::Bytes store(kStoreSize, 0);
  const std::uint16_t vlanId = in.ConsumeIntegralInRange<std::uint16_t>(0, 4094);
  std::memcpy(store.data(), &vlanId, 2);
  store[2] = in.ConsumeIntegralInRange<std::uint8_t>(0, 7);
  Act(w, nic.Handle(), kAdd, EFI_BROWSER_ACTION_CHANGED, store);
  zema::Bytes marks(kStoreSize, 0);
  marks[3] = 1;  // the first listed VLAN
  Act(w, nic.Handle(), kRemove, EFI_BROWSER_ACTION_CHANGED, marks);
  if (in.ConsumeBool()) w.machine.Protocols().Disconnect(nic.Handle(), w.image, nullptr);

  w.UnloadClean();
  return 0;
}
