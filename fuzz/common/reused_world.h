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

#include "emulator/hii/hii_platform.h"
#include "emulator/core/machine.h"

namespace zema::fuzzing {

template <typename World>
struct OwnSaved {
  using type = int;
};
template <typename World>
  requires requires(World& w) { w.Save(); }
struct OwnSaved<World> {
  using type = decltype(std::declval<World&>().Save());
};

template <typename World>
class ReusedWorld {
 public:
  // The world of one input, as it was saved; it is restored again when the input ends, so that
  // what the input allocated is given back within it (libFuzzer's leak check, which runs a costly
  // scan after an input that allocated more than it freed, then sees a balanced input).
  class Lease {
   public:
    explicit Lease(ReusedWorld& owner) : owner_(owner) {}
    ~Lease() { owner_.Reset(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    World& operator*() const { return *owner_.world_; }
    World* operator->() const { return owner_.world_.get(); }

   private:
    ReusedWorld& owner_;
  };

  Lease Fresh() {
    if (world_ == nullptr) Build();
    return Lease(*this);
  }
  const MachineSnapshot& Snapshot() const { return *machine_; }

 private:
  static constexpr bool kHasHii = requires(World& w) { w.hii.Save(); };
  static constexpr bool kHasOwn = requires(World& w) { w.Save(); };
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
