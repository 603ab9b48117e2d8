// Pool ledger: ownership, guard bytes, poison, bad frees and injected failures, through the
// boot-services table as modules reach it.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/loader/pe_loader.h"
#include "tests/common/machine_test.h"
#include "tests/loader/pe_files.h"

namespace {

using zema::PoolFaultKind;
using zema::PoolLedger;

class PoolTest : public MachineTest {
 protected:
  void* Allocate(UINTN size) {
    void* buffer = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
    return buffer;
  }
  // The faults the test provoked on purpose; the ledger is cleared after reading them.
  std::vector<zema::PoolFault> TakeFaults() {
    std::vector<zema::PoolFault> faults = machine.Pool().Faults();
    machine.Pool().ClearFaults();
    return faults;
  }
};

TEST_F(PoolTest, LeakIsReportedWithOwnerAndSize) {
  void* buffer = Allocate(24);
  const std::string report = machine.Pool().LeakReport();
  EXPECT_NE(report.find("24 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("owned by host"), std::string::npos) << report;
  EXPECT_NE(report.find("EfiBootServicesData"), std::string::npos) << report;
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(machine.Pool().LeakReport(), "");
}

TEST_F(PoolTest, LeaksAreListedInAllocationOrder) {
  // Sizes whose blocks land apart in the host heap, so address order would differ from this one.
  const UINTN sizes[] = {4000, 24, 70000, 8, 300};
  std::vector<void*> buffers;
  for (UINTN size : sizes) {
    buffers.push_back(Allocate(size));
  }
  const std::string report = machine.Pool().LeakReport();
  std::size_t at = 0;
  for (UINTN size : sizes) {
    const std::size_t found = report.find("leak: " + std::to_string(size) + " bytes", at);
    ASSERT_NE(found, std::string::npos) << size << " bytes, not after offset " << at << ":\n" << report;
    at = found + 1;
  }
  for (void* buffer : buffers) {
    EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  }
}

TEST_F(PoolTest, FreshMemoryIsNotZeroed) {
  auto* bytes = static_cast<std::uint8_t*>(Allocate(8));
  // Nonzero whatever the fill is: a module that forgets to clear its buffer must see garbage.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(bytes[i], PoolLedger::kFreshByte);
  }
  bs()->FreePool(bytes);
}

TEST_F(PoolTest, BadFreesAreRefusedAndRecorded) {
  struct Case {
    const char* what;
    PoolFaultKind kind;
  };
  void* buffer = Allocate(16);
  ASSERT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(buffer), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  const std::vector<zema::PoolFault> faults = TakeFaults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].kind, PoolFaultKind::DoubleFree);
  EXPECT_NE(faults[0].message.find("first freed at"), std::string::npos) << faults[0].message;
  EXPECT_EQ(faults[1].kind, PoolFaultKind::UnknownPointer);
}

TEST_F(PoolTest, GuardDamageIsFoundAtFreeAndAtTheCheck) {
  struct Case {
    const char* name;
    std::ptrdiff_t offset;  // from the buffer start
    PoolFaultKind kind;
    bool atFree;  // found by FreePool, or by the ledger check on a live buffer
  };
  const Case cases[] = {
      {"one past the end, at free", 10, PoolFaultKind::Overrun, true},
      {"last guard byte, at check", 10 + PoolLedger::kGuardSize - 1, PoolFaultKind::Overrun, false},
      {"one before the start, at free", -1, PoolFaultKind::Underrun, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* bytes = static_cast<std::uint8_t*>(Allocate(10));
    bytes[c.offset] = 0;
    if (c.atFree) {
      EXPECT_EQ(bs()->FreePool(bytes), EFI_SUCCESS);
    } else {
      machine.Pool().CheckGuards();
      machine.Pool().CheckGuards();  // reported once per buffer
    }
    const std::vector<zema::PoolFault> faults = TakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, c.kind);
    EXPECT_EQ(faults[0].owner, "host");
    EXPECT_NE(faults[0].message.find("10 bytes"), std::string::npos) << faults[0].message;
    EXPECT_NE(faults[0].message.find(c.atFree ? "found at FreePool (host " : "found at the ledger check"),
              std::string::npos)
        << faults[0].message;
    if (!c.atFree) {
      bytes[c.offset] = PoolLedger::kGuardByte;
      EXPECT_EQ(bs()->FreePool(bytes), EFI_SUCCESS);
    }
  }
}

TEST_F(PoolTest, FreedMemoryIsPoisoned) {
  auto* bytes = static_cast<volatile std::uint8_t*>(Allocate(32));
  bytes[0] = 0x11;
  ASSERT_EQ(bs()->FreePool(const_cast<std::uint8_t*>(bytes)), EFI_SUCCESS);
#if defined(__has_feature) && __has_feature(address_sanitizer)
  EXPECT_DEATH((void)bytes[0], "use-after-poison");
#else
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(bytes[i], PoolLedger::kPoisonByte);
  }
#endif
}

TEST_F(PoolTest, InjectedFailuresAllocateNothing) {
  struct Case {
    const char* name;
    void (*inject)(PoolLedger&);
    std::vector<UINTN> sizes;
    std::vector<bool> fails;
  };
  const Case cases[] = {
      {"third from now", [](PoolLedger& p) { p.FailNth(3); }, {8, 8, 8, 8}, {false, false, true, false}},
      {"every 40-byte one", [](PoolLedger& p) { p.FailSize(40); }, {40, 8, 40, 41}, {true, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(machine.Pool());
    std::vector<void*> kept;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      void* buffer = reinterpret_cast<void*>(1);
      const EFI_STATUS status = bs()->AllocatePool(EfiBootServicesData, c.sizes[i], &buffer);
      EXPECT_EQ(status, c.fails[i] ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "allocation " << i;
      if (c.fails[i]) {
        EXPECT_EQ(buffer, nullptr);
      } else {
        kept.push_back(buffer);
      }
    }
    EXPECT_EQ(machine.Pool().LiveCount(), kept.size());
    for (void* buffer : kept) {
      bs()->FreePool(buffer);
    }
    machine.Pool().ClearInjection();
  }
}

TEST_F(PoolTest, RefusesWhatTheStandardForbids) {
  void* buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(EfiMaxMemoryType), 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine.Pool().LiveCount(), 0u);
}

// A machine without fills (as the benchmarks run) still finds every fault the fills do not show.
TEST(PoolWithoutFills, GuardsDoubleFreesAndLeaksAreStillFound) {
  zema::Machine machine(zema::MachineOptions{.fillPool = false});
  EFI_BOOT_SERVICES* bs = machine.BootServices();
  void* kept = nullptr;
  void* freed = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 40, &kept), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &freed), EFI_SUCCESS);
  static_cast<std::uint8_t*>(freed)[24] = 0;
  EXPECT_EQ(bs->FreePool(freed), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(freed), EFI_INVALID_PARAMETER);
  const std::vector<zema::PoolFault> faults = machine.Pool().Faults();
  ASSERT_EQ(faults.size(), 2u) << machine.Pool().FaultReport();
  EXPECT_EQ(faults[0].kind, PoolFaultKind::Overrun);
  EXPECT_EQ(faults[1].kind, PoolFaultKind::DoubleFree);
  EXPECT_NE(machine.Pool().LeakReport().find("leak: 40 bytes"), std::string::npos) << machine.Pool().LeakReport();
  EXPECT_EQ(bs->FreePool(kept), EFI_SUCCESS);
  EXPECT_EQ(machine.Pool().LeakReport(), "");
}

TEST_F(PoolTest, CallsAreLogged) {
  void* buffer = Allocate(4);
  bs()->FreePool(buffer);
  bs()->FreePool(buffer);
  machine.Pool().ClearFaults();
  ASSERT_EQ(machine.Calls().size(), 3u);
  EXPECT_STREQ(machine.Calls()[0].service, "AllocatePool");
  EXPECT_STREQ(machine.Calls()[1].service, "FreePool");
  EXPECT_STREQ(machine.Calls()[2].service, "FreePool");
  EXPECT_EQ(machine.Calls()[1].status, EFI_SUCCESS);
  EXPECT_EQ(machine.Calls()[2].status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(machine.Calls()[2].returned);
}

}  // namespace

namespace {

// A damaged image writes far past its buffer, beyond the guards: what it meets is other image
// buffers, never the host's heap, so the host and the ledger go on and the check finds the damage.
TEST(PoolImageArenaTest, AnImagesOverrunPastItsGuardsReachesNoHostMemory) {
  const auto loaded = zema::PeImage::Load(zema::test::TinyImage({0xC3}), "pool_owner.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  const void* site = image->EntryPoint();
  zema::PoolLedger ledger;
  std::vector<void*> buffers(8);
  for (void*& buffer : buffers) {
    ASSERT_EQ(ledger.Allocate(EfiBootServicesData, 40, site, &buffer), EFI_SUCCESS);
  }
  std::memset(buffers[0], 0x41, 512);
  ledger.CheckGuards();
  ASSERT_FALSE(ledger.Faults().empty());
  EXPECT_EQ(ledger.Faults().front().kind, PoolFaultKind::Overrun);
  EXPECT_EQ(ledger.Faults().front().owner, "pool_owner.efi");
  for (void* buffer : buffers) {
    EXPECT_EQ(ledger.Free(buffer, site), EFI_SUCCESS);
  }
  // The host's heap is whole: its blocks come and go as before.
  std::vector<std::string> host(64, std::string(100, 'h'));
  host.clear();
}

}  // namespace

namespace {

// A buffer a host service allocates and hands to the image that called it is the image's to
// write, past its end too when the image is damaged: it comes from the images' arena, so that
// such a write meets no host memory. Host code's own buffers stay on the host's heap.
void* handedOver = nullptr;
void* __attribute__((ms_abi)) HostServiceReturningABuffer() {
  handedOver = nullptr;
  EXPECT_EQ(zema::Machine::Current().BootServices()->AllocatePool(EfiBootServicesData, 40, &handedOver), EFI_SUCCESS);
  return handedOver;
}

using ServiceCaller = void(__attribute__((ms_abi)) *)(void* service);

struct HandedBuffer {
  const char* label;
  zema::test::Bytes code;  // null: the host calls the service itself
  bool fromImage;
  zema::GuardEnd end;
};

void PrintTo(const HandedBuffer& c, std::ostream* os) { *os << c.label; }

class HandedBufferTest : public PoolTest, public ::testing::WithParamInterface<HandedBuffer> {};

TEST_P(HandedBufferTest, BuffersHandedToImagesComeFromTheirArena) {
  const HandedBuffer& c = GetParam();
  zema::InstallImageFaultReporter();
  const auto loaded = zema::PeImage::Load(zema::test::TinyImage(c.code), "buffer_taker.efi");
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  const auto take = reinterpret_cast<ServiceCaller>(image->EntryPoint());
  const zema::GuardEnd end = machine.RunContained([&] {
    if (c.fromImage) {
      take(reinterpret_cast<void*>(&HostServiceReturningABuffer));
    } else {
      HostServiceReturningABuffer();
    }
  });
  ASSERT_EQ(end, c.end) << machine.LastImageFault();
  if (c.end == zema::GuardEnd::Faulted) {
    EXPECT_THAT(machine.LastImageFault(), testing::HasSubstr("fault in image buffer_taker.efi"));
  }
  ASSERT_NE(handedOver, nullptr);
  EXPECT_EQ(machine.Pool().InImageArena(handedOver), c.fromImage);
  bs()->FreePool(handedOver);
  machine.Pool().ClearFaults();  // the overrun's, found at the free
}

const HandedBuffer kHandedBuffers[] = {
    // sub rsp, 40; call rcx; add rsp, 40; ret
    {"ToAnImage", {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3}, true, zema::GuardEnd::Returned},
    // sub rsp, 40; call rcx; mov rdi, rax; mov ecx, 4096; mov al, 0x5A; rep stosb; ud2
    {"ToAnImageThatOverrunsIt",
     {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD1, 0x48, 0x89, 0xC7, 0xB9,
      0x00, 0x10, 0x00, 0x00, 0xB0, 0x5A, 0xF3, 0xAA, 0x0F, 0x0B},
     true,
     zema::GuardEnd::Faulted},
    {"ToTheHostItself", {0xC3}, false, zema::GuardEnd::Returned},
};

INSTANTIATE_TEST_SUITE_P(Pool, HandedBufferTest, ::testing::ValuesIn(kHandedBuffers),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
