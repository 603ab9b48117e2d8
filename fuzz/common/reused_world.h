// A fuzz target's world (a machine and what stands beside it: the HII platform, a network stack,
// a volume, the module started on it) built once, saved, and restored after each input instead
// of built again, so that an input costs the module's own work. A world whose restore is refused
// (an image was loaded or unloaded since) is built anew.
//
// World: a default-constructible type with a member `machine`; a member `hii` (HiiPlatform) is
// saved alongside, and so is anything its optional Save()/Restore(saved) members keep (Restore
// runs after the machine's and answers whether it could).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "emulator/core/machine.h"
#include "emulator/hii/hii_platform.h"

namespace zema::fuzzing {

template <typename World>
struct OwnSaved {
  using type = int;
};
template <typename World>
concept SavesItsOwn = requires(World& w) {
  w.Save();
};
template <SavesItsOwn World>
struct OwnSaved<World> {
  using type = decltype(std::declval<World&>().Save());
};

// The world of one input, as it was saved; it is restored again when the input ends (its owner's
// Reset), so that what the input allocated is given back within it (libFuzzer's leak check, which
// runs a costly scan after an input that allocated more than it freed, then sees a balanced input).
template <typename Owner, typename World>
class WorldLease {
 public:
  WorldLease(Owner& owner, World& world) : owner_(owner), world_(world) {}
  ~WorldLease() { owner_.Reset(); }
  WorldLease(const WorldLease&) = delete;
  WorldLease& operator=(const WorldLease&) = delete;
  World& operator*() const { return world_; }
  World* operator->() const { return &world_; }

 private:
  Owner& owner_;
  World& world_;
};

template <typename World>
class ReusedWorld {
 public:
  using Lease = WorldLease<ReusedWorld, World>;

  Lease Fresh() {
    if (world_ == nullptr) Build();
    return Lease(*this, *world_);
  }
  const MachineSnapshot& Snapshot() const { return *machine_; }

 private:
  friend Lease;
  static constexpr bool kHasHii = requires(World & w) { w.hii.Save(); };
  static constexpr bool kHasOwn = requires(World & w) { w.Save(); };
  using Own = typename OwnSaved<World>::type;

  void Build() {
    // The old world goes first: one machine per thread is the current one.
    own_.reset();
    hii_.reset();
    machine_.reset();
    world_.reset();
    world_ = std::make_unique<World>();
    machine_ = world_->machine.TakeSnapshot();
    if constexpr (kHasHii) hii_.emplace(world_->hii.Save());
    if constexpr (kHasOwn) own_.emplace(world_->Save());
  }

  void Reset() {
    if (!Restore()) Build();
  }

  bool Restore() {
    if (!world_->machine.Restore(*machine_)) return false;
    if constexpr (kHasHii) world_->hii.Restore(*hii_);
    if constexpr (kHasOwn) {
      if (!world_->Restore(*own_)) return false;
    }
    return true;
  }

  std::unique_ptr<World> world_;
  std::shared_ptr<const MachineSnapshot> machine_;
  std::optional<HiiPlatform::Saved> hii_;
  std::optional<Own> own_;
};

// The bare platform of the targets that start a module themselves: a machine with the HII platform.
struct HiiWorld {
  Machine machine{MachineOptions{.variableFile = {}, .logCalls = false}};
  HiiPlatform hii{machine};
};

}  // namespace zema::fuzzing
