// Guest-aware access: plain instructions in an ordinary guest, host requests in a TDX guest.
#include <gtest/gtest.h>

#include "s3_resume/guest_access.h"
#include "tests/common/named_case.h"
#include "tests/s3_resume/s3_test_util.h"

namespace {

using zema::testing::PrintTo;

using zema::HostBridge;
using zema::PortAccess;
using zema::ResumeOptions;
using zema::ResumeScenario;
using zema::TdxCall;

ResumeOptions Tdx() {
  ResumeOptions options;
  options.tdx = true;
  return options;
}

// The host bridge answers its device ID at 0xCFE once the address port names register 0.
void LatchHostBridge(ResumeScenario& s) { s.chipset.addressLatch = 0x80000000U; }

TEST(GuestPorts, TdxGuestAsksTheHostForA16BitRead) {
  ResumeScenario s(Tdx());
  LatchHostBridge(s);
  EXPECT_EQ(PortIn16(0xCFE), 0x29C0);
  ASSERT_EQ(s.tdx->calls.size(), 1u);
  EXPECT_EQ(s.tdx->calls[0], (TdxCall{0, 30, {2, 0, 0xCFE, 0}}));
}

TEST(GuestPorts, OrdinaryGuestExecutesTheInstruction) {
  ResumeScenario s;
  LatchHostBridge(s);
  EXPECT_EQ(PortIn16(0xCFE), 0x29C0);
  ASSERT_EQ(s.chipset.ports.size(), 1u);
  EXPECT_EQ(s.chipset.ports[0], (PortAccess{false, 0xCFE, 2, 0x29C0}));
}

TEST(GuestPorts, GuestTypeIsReadAfreshOnEveryAccess) {
  ResumeScenario s;
  PortOut8(0x80, 1);
  EXPECT_EQ(s.chipset.ports.size(), 1u);
  zema::TdxModule tdx(s.cpu, 48);
  *reinterpret_cast<volatile UINT8*>(GUEST_TYPE_BYTE_ADDRESS) = GUEST_TYPE_TDX;
  PortOut32(0x84, 0x12345678);
  ASSERT_EQ(tdx.calls.size(), 1u);
  EXPECT_EQ(tdx.calls[0], (TdxCall{0, 30, {4, 1, 0x84, 0x12345678}}));
}

TEST(GuestPorts, FailedHostRequestHandsTheProcessorToTheHostToHalt) {
  for (const bool tdcallFails : {false, true}) {
    SCOPED_TRACE(tdcallFails ? "TDCALL fails" : "request refused");
    ResumeScenario s(Tdx());
    (tdcallFails ? s.tdx->failTdcall : s.tdx->failRequest).insert(30);
    const std::optional<zema::HandOff> end = s.cpu.Run([] { PortIn8(0x61); });
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, zema::HandOff::Kind::HostHalt);
    ASSERT_EQ(s.tdx->calls.size(), 2u);
    EXPECT_EQ(s.tdx->calls[1], (TdxCall{0, 12, {0, 0, 0, 0}}));
  }
}

TEST(GuestMmio, TdxGuestSetsTheSharedBitAndFallsBackToDirectAccessWhenRefused) {
  constexpr UINT64 kRegister = 0x980000;
  ResumeScenario s(Tdx());
  s.tdx->failRequest.insert(48);
  *reinterpret_cast<UINT64*>(kRegister) = 0xAAAABBBBCCCCDDDDULL;
  EXPECT_EQ(MmioLoad32(kRegister), 0xCCCCDDDDU);
  MmioStore32(kRegister, 0x11223344);
  EXPECT_EQ(*reinterpret_cast<UINT32*>(kRegister), 0x11223344U);
  ASSERT_EQ(s.tdx->Requests(48), 2u);
  EXPECT_EQ(s.tdx->calls.back().args[2], kRegister | 1ULL << 51);
  EXPECT_EQ(s.tdx->calls.back().args[1], 1u);
}

TEST(GuestMmio, TdxGuestUsesTheHostsAnswer) {
  constexpr UINT64 kRegister = 0x980000;
  ResumeScenario s(Tdx());
  *reinterpret_cast<UINT32*>(kRegister) = 0x5555AAAA;
  EXPECT_EQ(MmioLoad32(kRegister), 0x5555AAAAU);
  EXPECT_EQ(s.tdx->Requests(48), 1u);
  EXPECT_TRUE(s.cpu.mmioWrites.empty());
}

struct GpawCase {
  const char* name;
  std::uint8_t gpaw;
  bool fail;
  UINT64 bit;
  std::size_t infoCallsForTwo;  // TDG.VP.INFO calls made by two SharedGpaBit calls
};

class SharedGpaBitTest : public ::testing::TestWithParam<GpawCase> {};

TEST_P(SharedGpaBitTest, ValueAndCaching) {
  const GpawCase& c = GetParam();
  ResumeScenario s(Tdx());
  s.tdx->gpaw = c.gpaw;
  s.tdx->failInfo = c.fail;
  EXPECT_EQ(SharedGpaBit(), c.bit);
  EXPECT_EQ(SharedGpaBit(), c.bit);
  EXPECT_EQ(s.tdx->InfoCalls(), c.infoCallsForTwo);
}

INSTANTIATE_TEST_SUITE_P(Gpaw, SharedGpaBitTest,
                         ::testing::Values(GpawCase{"Width52", 52, false, 1ULL << 51, 1},
                                           GpawCase{"Width48", 48, false, 1ULL << 47, 1},
                                           // Width 0 has no shared bit; it is remembered like any other.
                                           GpawCase{"Width0", 0, false, 0, 1}, GpawCase{"InfoFails", 52, true, 0, 2}),
                         zema::testing::ByName);

struct MsrCase {
  UINT32 index;
  bool viaHost;
};

TEST(GuestMsr, TdxByCpuidSendsAllButTheDirectlyReadableX2apicRegistersToTheHost) {
  const MsrCase cases[] = {{0x1B, true},  {0x808, false}, {0x809, true},  {0x80A, false}, {0x80B, false},
                           {0x80C, true}, {0x80F, true},  {0x810, false}, {0x827, false}, {0x828, true}};
  ResumeScenario s(Tdx());
  s.cpu.msrs[0x809] = 0x77;
  for (const MsrCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "MSR 0x" << std::hex << c.index);
    const std::size_t hostBefore = s.tdx->Requests(31);
    const std::size_t directBefore = s.cpu.msrReads.size();
    MsrRead(c.index);
    EXPECT_EQ(s.tdx->Requests(31) - hostBefore, c.viaHost ? 1u : 0u);
    EXPECT_EQ(s.cpu.msrReads.size() - directBefore, c.viaHost ? 0u : 1u);
  }
  EXPECT_EQ(MsrRead(0x809), 0x77u);
}

TEST(GuestMsr, OnlyTheFullTdxSignatureCountsAsTdx) {
  struct Case {
    const char* name;
    void (*spoil)(zema::Processor&);
  };
  const Case cases[] = {
      {"vendor", [](zema::Processor& c) { c.cpuid[0][1] = 0x68747541; }},  // "Auth"
      {"hypervisor bit", [](zema::Processor& c) { c.cpuid[1][2] &= ~(1U << 31); }},
      {"basic leaves below 0x21", [](zema::Processor& c) { c.cpuid[0][0] = 0x20; }},
      {"TDX leaf text",
       [](zema::Processor& c) {
         c.cpuidSub[{0x21, 0}][3] = 0x4D56444C;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeScenario s(Tdx());
    EXPECT_TRUE(IsTdxByCpuid());
    c.spoil(s.cpu);
    EXPECT_FALSE(IsTdxByCpuid());
    MsrRead(0x1B);
    EXPECT_EQ(s.tdx->Requests(31), 0u);
    EXPECT_EQ(s.cpu.msrReads, std::vector<std::uint32_t>{0x1B});
  }
}

TEST(LocalApic, OwnIdPrefersTheTopologyLeafOnlyBeyondEightBits) {
  for (const auto& [topologyId, expected] : {std::pair<UINT32, UINT32>{300, 300}, {7, 3}}) {
    SCOPED_TRACE(topologyId);
    ResumeScenario s;
    s.cpu.cpuidSub[{0x0B, 0}] = {1, 1, 0, topologyId};
    EXPECT_EQ(LocalApicMode(), 1u);
    EXPECT_EQ(OwnApicId(), expected);
  }
}

TEST(LocalApic, X2apicIdComesFromItsMsr) {
  ResumeOptions options;
  options.x2apic = true;
  ResumeScenario s(options);
  s.cpu.apicId = 0x1234;
  EXPECT_EQ(LocalApicMode(), 2u);
  EXPECT_EQ(OwnApicId(), 0x1234u);
}

TEST(LocalApic, FamilyFiveHasTheFixedBaseWithoutReadingTheMsr) {
  ResumeScenario s;
  s.cpu.cpuid[1][0] = 0x00000543;
  EXPECT_EQ(LocalApicBase(), 0xFEE00000u);
  EXPECT_EQ(LocalApicMode(), 1u);
  EXPECT_TRUE(s.cpu.msrReads.empty());
}

TEST(LocalApic, XapicIpiWaitsForDeliveryAndPutsTheDestinationBack) {
  ResumeScenario s;
  s.cpu.msrs[0x1B] = 0xFED00000ULL | 1ULL << 11;
  s.cpu.icrHigh = 0x0F000000;
  s.cpu.pendingPolls = 3;
  s.cpu.interruptsEnabled = true;
  SendIpiRaw(0x4200, 5);
  ASSERT_EQ(s.cpu.ipis.size(), 1u);
  EXPECT_EQ(s.cpu.ipis[0], (zema::Ipi{0x4200, 5, false}));
  EXPECT_EQ(s.cpu.pendingPolls, 0u);
  EXPECT_EQ(s.cpu.icrHigh, 0x0F000000u);
  EXPECT_TRUE(s.cpu.interruptsEnabled);
  // Destination first, then the command, then the saved destination.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> writes = {
      {0xFED00310, 5U << 24}, {0xFED00300, 0x4200}, {0xFED00310, 0x0F000000}};
  EXPECT_EQ(s.cpu.mmioWrites, writes);
}

TEST(LocalApic, X2apicIpiIsOneMsrWriteEvenInATdxGuest) {
  ResumeOptions options = Tdx();
  options.x2apic = true;
  ResumeScenario s(options);
  SendIpiRaw(0x000C4200, 9);
  EXPECT_EQ(s.cpu.msrWrites, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0x830, 9ULL << 32 | 0xC4200}}));
  EXPECT_EQ(s.cpu.ipis, std::vector<zema::Ipi>{(zema::Ipi{0xC4200, 9, true})});
}

TEST(Interrupts, OffReportsThePreviousStateAndRestorePutsItBack) {
  ResumeScenario s;
  for (const bool enabled : {true, false}) {
    s.cpu.interruptsEnabled = enabled;
    const BOOLEAN was = InterruptsOff();
    EXPECT_EQ(was != 0, enabled);
    EXPECT_FALSE(s.cpu.interruptsEnabled);
    InterruptsRestore(was);
    EXPECT_EQ(s.cpu.interruptsEnabled, enabled);
  }
}

}  // namespace
