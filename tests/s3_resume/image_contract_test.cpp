// Faulty copies of the shipped image, each made by patching one loaded instance, against the
// platform's checks: what an image gets wrong in the TDVMCALL register contract, in its segment
// loads and in its way out of long mode is seen as it happens, not only by the state it ends in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/named_case.h"
#include "tests/s3_resume/image_module.h"

namespace {

using zema::testing::PrintTo;

using zema::HandOff;
using zema::ResumeOptions;
using zema::testing::ImageResumeModule;

using Bytes = std::vector<std::uint8_t>;

std::size_t Mentioning(const std::vector<std::string>& breaches, const std::string& text) {
  return std::ranges::count_if(breaches, [&](const std::string& b) { return b.find(text) != std::string::npos; });
}

struct VmCallPatch {
  const char* name;
  Bytes from, to;
  std::size_t skip;
  const char* breach;
  bool afterTheCall;  // seen by stepping the routine, which memcheck does not do
};

const VmCallPatch kVmCallPatches[] = {
    {"AnotherRegisterMask",
     {0xB9, 0xEC, 0xFF, 0x00, 0x00},
     {0xB9, 0xED, 0xFF, 0x00, 0x00},
     0,
     ": RCX 0xffed instead of 0xFFEC",
     false},
    // xor edi, edi; xor edx, edx before the call: RDX keeps the argument pointer.
    {"RdxKeptBeforeTheCall",
     {0x31, 0xFF, 0x31, 0xD2},
     {0x31, 0xFF, 0x90, 0x90},
     0,
     ": RDX not cleared before the call",
     false},
    // xor ecx, ecx; xor edx, edx after it: RDX keeps the host's value up to the return.
    {"RdxKeptAfterTheCall",
     {0x31, 0xC9, 0x31, 0xD2},
     {0x31, 0xC9, 0x90, 0x90},
     0,
     ": RDX still holds the host's value when its routine returns",
     true},
    // xor esi, esi after it: RSI is popped back before the return, but was never cleared.
    {"RsiKeptAfterTheCall",
     {0x31, 0xF6, 0x31, 0xFF, 0x31, 0xC9},
     {0x90, 0x90, 0x31, 0xFF, 0x31, 0xC9},
     0,
     ": RSI not cleared after the call",
     true},
};

class VmCallContractTest : public ::testing::TestWithParam<VmCallPatch> {};

// The entry of a TDX guest asks the host for every port access; each request of the faulty image
// breaks the contract the same way, and nothing else is reported.
TEST_P(VmCallContractTest, TheFaultyRequestIsReported) {
  const VmCallPatch& p = GetParam();
  if (const char* reason = zema::testing::ResumeSkipReason(); reason != nullptr && p.afterTheCall) {
    GTEST_SKIP() << reason;
  }
  ResumeOptions options;
  options.tdx = true;
  ImageResumeModule module(options);
  module.Patch("ArchTdVmCall", p.from, p.to, p.skip);
  EXPECT_EQ(module.RunEntry(), EFI_SUCCESS);
  const std::vector<std::string>& breaches = module.Platform().cpu.breaches;
  ASSERT_FALSE(breaches.empty());
  const std::size_t requests = module.Platform().tdx->calls.size();
  EXPECT_EQ(Mentioning(breaches, p.breach), requests) << ::testing::PrintToString(breaches);
  EXPECT_EQ(Mentioning(breaches, "TDG.VP.VMCALL at s3_resume_module+0x"), breaches.size());
}

INSTANTIATE_TEST_SUITE_P(Patches, VmCallContractTest, ::testing::ValuesIn(kVmCallPatches), zema::testing::ByName);

struct SegmentCase {
  const char* name;
  std::uint8_t modrm;  // of "mov ecx to the segment register" (8E /r)
  std::uint16_t zema::Processor::*segment;
};

class SegmentLoadTest : public ::testing::TestWithParam<SegmentCase> {};

// One of the five loads left out: that register alone keeps the null selector it had.
TEST_P(SegmentLoadTest, EachDataSegmentIsLoadedByItself) {
  if (const char* reason = zema::testing::ResumeSkipReason()) {
    GTEST_SKIP() << reason;
  }
  const SegmentCase& c = GetParam();
  ImageResumeModule module({});
  module.Patch("ArchLoadDataSegments", Bytes{0x8E, c.modrm}, Bytes{0x90, 0x90});
  const std::optional<HandOff> end = module.EnterAndResume();
  ASSERT_TRUE(end.has_value());
  zema::Processor& cpu = module.Platform().cpu;
  for (std::uint16_t zema::Processor::*segment :
       {&zema::Processor::ds, &zema::Processor::es, &zema::Processor::fs, &zema::Processor::gs, &zema::Processor::ss}) {
    EXPECT_EQ(cpu.*segment, segment == c.segment ? 0 : 0x18);
  }
}

INSTANTIATE_TEST_SUITE_P(Registers, SegmentLoadTest,
                         ::testing::Values(SegmentCase{"Ds", 0xD9, &zema::Processor::ds},
                                           SegmentCase{"Es", 0xC1, &zema::Processor::es},
                                           SegmentCase{"Fs", 0xE1, &zema::Processor::fs},
                                           SegmentCase{"Gs", 0xE9, &zema::Processor::gs},
                                           SegmentCase{"Ss", 0xD1, &zema::Processor::ss}),
                         zema::testing::ByName);

// The 32-bit stub's three steps, as the image carries them.
const Bytes kPagingOff = {0x0F, 0x20, 0xC0, 0x0F, 0xBA, 0xF0, 0x1F, 0x0F, 0x22, 0xC0};
const Bytes kLongModeOff = {0xB9, 0x80, 0x00, 0x00, 0xC0, 0x0F, 0x32, 0x0F, 0xBA, 0xF0, 0x08, 0x0F, 0x30};
const Bytes kPaeOff = {0x0F, 0x20, 0xE0, 0x0F, 0xBA, 0xF0, 0x05, 0x0F, 0x22, 0xE0};

Bytes Steps(std::initializer_list<const Bytes*> steps) {
  Bytes all;
  for (const Bytes* step : steps) {
    all.insert(all.end(), step->begin(), step->end());
  }
  return all;
}

struct StubCase {
  const char* name;
  Bytes order;
  std::vector<std::string> changes;
  const char* breach;  // nullptr: none
};

class StubOrderTest : public ::testing::TestWithParam<StubCase> {};

// A stub that leaves long mode in another order: the processor sees each step as it happens.
TEST_P(StubOrderTest, TheProcessorSeesTheStepsInTheirOrder) {
  if (const char* reason = zema::testing::ResumeSkipReason()) {
    GTEST_SKIP() << reason;
  }
  const StubCase& c = GetParam();
  ResumeOptions options;
  options.ospmFlags = 0;  // a 32-bit wake
  ImageResumeModule module(options);
  module.Patch("CallIn32BitStub", Steps({&kPagingOff, &kLongModeOff, &kPaeOff}), c.order);
  const std::optional<HandOff> end = module.EnterAndResume();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, HandOff::Kind::CallIn32Bit) << zema::HandOffText(*end);
  const zema::Processor& cpu = module.Platform().cpu;
  EXPECT_EQ(cpu.modeChanges, c.changes);
  if (c.breach == nullptr) {
    EXPECT_EQ(cpu.breaches, std::vector<std::string>{});
  } else {
    EXPECT_EQ(cpu.breaches, std::vector<std::string>{c.breach});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stubs, StubOrderTest,
    ::testing::Values(
        // Legal for the processor, not the order the stub is to take.
        StubCase{"PaeBeforeLongMode",
                 Steps({&kPagingOff, &kPaeOff, &kLongModeOff}),
                 {"CR0.PG off", "CR4.PAE off", "EFER.LME off"},
                 nullptr},
        // Long mode cannot be left while paging is on: the write faults and long mode stays enabled.
        StubCase{"LongModeBeforePaging",
                 Steps({&kLongModeOff, &kPagingOff, &kPaeOff}),
                 {"CR0.PG off", "CR4.PAE off"},
                 "#GP: EFER.LME changed while paging is on"}),
    zema::testing::ByName);

}  // namespace
