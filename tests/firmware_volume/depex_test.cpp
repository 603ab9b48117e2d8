// Dependency expressions: what each opcode does, what is refused, and the dispatch order they give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "emulator/base/guid.h"
#include "emulator/devices/depex.h"
#include "emulator/devices/dispatcher.h"
#include "support/uefi/dependency_expression.h"
#include "tests/common/named_case.h"

namespace zema {
namespace {

using zema::testing::PrintTo;

// The protocol the cases can install. It differs from kB in both its first and its last field.
constexpr EFI_GUID kA = EFI_GUID_INIT(0xAAAAAAAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
constexpr EFI_GUID kB = EFI_GUID_INIT(0xBBBBBBBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);

// An expression written as opcodes, with the GUID operand after PUSH, BEFORE and AFTER.
std::vector<std::uint8_t> Expr(std::initializer_list<std::pair<std::uint8_t, const EFI_GUID*>> ops) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [op, guid] : ops) {
    bytes.push_back(op);
    if (guid != nullptr) {
      // The GUID's 16 bytes are copied as they lie in memory, so a PUSH takes 17 bytes in all and
      // the result does not refer to the GUID passed in.
      const auto* raw = reinterpret_cast<const std::uint8_t*>(guid);
      bytes.insert(bytes.end(), raw, raw + sizeof(EFI_GUID));
    }
  }
  return bytes;
}
// Spells out the pair type, so the lists given to Expr stay short. Without a GUID the opcode
// stands alone, as TRUE or END do.
std::pair<std::uint8_t, const EFI_GUID*> Op(std::uint8_t op, const EFI_GUID* guid = nullptr) { return {op, guid}; }

struct ValueCase {
  const char* name;
  // Must be a well-formed DXE expression, since the test stops if parsing refuses it.
  std::vector<std::uint8_t> bytes;
  bool withA;  // kA installed; kB never
  bool value;
};
class DepexValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DepexValue, Evaluates) {
  const ValueCase& c = GetParam();
  const auto depex = ParseDepex(c.bytes, DepexPhase::Dxe);
  // Asserted because the result is dereferenced next. The parser's message explains a failure.
  ASSERT_TRUE(depex) << depex.Message();
  // The callback answers whether a protocol is installed. It says yes to kA alone, and only if the
  // case asks for it, so a case can rely on kB being absent.
  EXPECT_EQ(EvaluateDepex(*depex, [&](const EFI_GUID& g) { return c.withA && SameGuid(g, kA); }), c.value);
}

// The False case has kA installed and the True case does not, to show that neither depends on it.
// Nested, traced: A or B gives true, B is pushed as false, NOT turns it to true, and AND of the
// two gives true.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, DepexValue,
    ::testing::Values(
        ValueCase{"True", Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), false, true},
        ValueCase{"False", Expr({Op(EFI_DEP_FALSE), Op(EFI_DEP_END)}), true, false},
        ValueCase{"PushInstalled", Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_END)}), true, true},
        ValueCase{"PushAbsent", Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_END)}), false, false},
        ValueCase{"AndNeedsBoth",
                  Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), true, false},
        ValueCase{"OrNeedsOne", Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_OR), Op(EFI_DEP_END)}),
                  true, true},
        ValueCase{"NotAbsent", Expr({Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_NOT), Op(EFI_DEP_END)}), false, true},
        ValueCase{"SorThenExpression", Expr({Op(EFI_DEP_SOR), Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_END)}), true, true},
        // (A OR B) AND NOT B: the order of the stack matters.
        ValueCase{"Nested",
                  Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_OR), Op(EFI_DEP_PUSH, &kB),
                        Op(EFI_DEP_NOT), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
                  true, true}),
    zema::testing::ByName);

struct RefusalCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // The same opcodes can be valid in one phase and refused in the other, as AFTER is in PEI.
  DepexPhase phase;
  // A part of the parser's message, so a case does not pass by being refused for another reason.
  const char* reason;
};
class DepexRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DepexRefusal, IsRefusedWithItsReason) {
  const RefusalCase& c = GetParam();
  const auto depex = ParseDepex(c.bytes, c.phase);
  EXPECT_FALSE(depex);
  EXPECT_NE(depex.Message().find(c.reason), std::string::npos) << depex.Message();
}

// Pushes count values before combining any, so the stack is count deep at its highest. With end
// set, count - 1 ANDs bring it down to the single value END needs: a count of 3 gives three
// PUSHes, two ANDs and END, 3 * 17 + 3 = 54 bytes.
std::vector<std::uint8_t> Pushes(std::size_t count, bool end) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; i++) {
    const auto one = Expr({Op(EFI_DEP_PUSH, &kA)});
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  for (std::size_t i = 1; end && i < count; i++) bytes.push_back(EFI_DEP_AND);
  if (end) bytes.push_back(EFI_DEP_END);
  return bytes;
}

// Each case breaks one rule. StackOverflow pushes 65 values where 64 are allowed. Underflow has
// one value for an AND that takes two. LeftOver has two values at END, one too many. CutGuid gives
// 3 of a GUID's 16 bytes. A sequence that broke two rules would depend on which the parser reports
// first.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DepexRefusal,
    ::testing::Values(
        RefusalCase{"NoEnd", Expr({Op(EFI_DEP_PUSH, &kA)}), DepexPhase::Dxe, "no END before the end of the section"},
        RefusalCase{"Empty", {}, DepexPhase::Pei, "no END"},
        RefusalCase{"StackOverflow", Pushes(kDepexStackDepth + 1, true), DepexPhase::Dxe, "the stack grows past 64"},
        RefusalCase{"Underflow", Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), DepexPhase::Dxe,
                    "AND needs 2 value(s) on the stack, finds 1"},
        RefusalCase{"EndOnEmpty", Expr({Op(EFI_DEP_END)}), DepexPhase::Dxe, "END needs 1"},
        RefusalCase{"LeftOver", Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), DepexPhase::Dxe,
                    "END leaves 1 more value"},
        RefusalCase{"AfterEnd", Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END), Op(EFI_DEP_TRUE)}), DepexPhase::Dxe,
                    "1 byte(s) after END"},
        RefusalCase{"UnknownOpcode", {0x0A, EFI_DEP_END}, DepexPhase::Dxe, "unknown opcode 0x0A"},
        RefusalCase{"CutGuid", {EFI_DEP_PUSH, 1, 2, 3}, DepexPhase::Dxe, "PUSH's GUID runs past the end"},
        RefusalCase{"BeforeNotAlone", Expr({Op(EFI_DEP_BEFORE, &kA), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}),
                    DepexPhase::Dxe, "BEFORE not followed by END"},
        RefusalCase{"SorLater", Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_SOR), Op(EFI_DEP_END)}), DepexPhase::Dxe,
                    "SOR after the first opcode"},
        RefusalCase{"AfterInPei", Expr({Op(EFI_DEP_AFTER, &kA), Op(EFI_DEP_END)}), DepexPhase::Pei,
                    "AFTER is not a PEI opcode"}),
    zema::testing::ByName);

TEST(Depex, DeepestAllowedStackStillEvaluates) {
  // Exactly at the limit, where the overflow case above goes one further. Together they fix the
  // boundary.
  const auto depex = ParseDepex(Pushes(kDepexStackDepth, true), DepexPhase::Dxe);
  ASSERT_TRUE(depex) << depex.Message();
  // Everything counts as installed, so the chain of ANDs is true only if all the pushed values
  // come through.
  EXPECT_TRUE(EvaluateDepex(*depex, [](const EFI_GUID&) { return true; }));
}

TEST(Depex, MissingListsEachAbsentGuidOnce) {
  const auto depex = ParseDepex(Expr({Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_AND),
                                      Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
                                DepexPhase::Dxe);
  ASSERT_TRUE(depex) << depex.Message();
  // kB is pushed twice and is absent, kA is pushed once and is installed, so the result is kB, a
  // single time.
  const auto missing = DepexMissing(*depex, [](const EFI_GUID& g) { return SameGuid(g, kA); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(SameGuid(missing[0], kB));
}

// Files whose expressions name protocols that the files before them install.
struct Scenario {
  // Runs the dispatcher over a few files and plays their part: a file that starts "installs" its
  // protocols by adding them to a set, and that set answers the dispatcher's questions. Files are
  // added first, then Run is called once.
  std::vector<DispatchFile> files;
  std::set<std::string> installed;  // GUID texts
  // Labels in the order of starting, kept by the start callback and so independent of the outcomes
  // Dispatch returns.
  std::vector<std::string> order;

  void Add(const char* label, const EFI_GUID& name, const std::vector<std::uint8_t>& depex,
           std::vector<EFI_GUID> installs = {}) {
    // Callers pass an expression that is gone once the call is over, so the file must not go on
    // referring to these bytes.
    files.push_back(DispatchFileOf(name, label, std::span<const std::uint8_t>(depex), DepexPhase::Dxe));
    // Added together with the file, so both vectors keep the same index for it.
    produced.push_back(std::move(installs));
  }
  std::vector<DispatchOutcome> Run() {
    return Dispatch(
        files, [&](const EFI_GUID& g) { return installed.contains(GuidText(g)); },
        [&](const DispatchFile& file) {
          // Called when a file is started. What it adds to installed can make an expression true
          // that was false before.
          order.push_back(file.label);
          // Finds the file's index from its address, so Dispatch must pass a reference to the
          // element in files and not a copy.
          for (const EFI_GUID& g : produced[&file - files.data()]) installed.insert(GuidText(g));
        });
  }
  std::vector<std::vector<EFI_GUID>> produced;
};

// Names of files, not of protocols. BEFORE and AFTER take a file's name as operand, while PUSH
// takes a protocol.
constexpr EFI_GUID kFileUser = EFI_GUID_INIT(0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
constexpr EFI_GUID kFileMaker = EFI_GUID_INIT(0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
constexpr EFI_GUID kFileFirst = EFI_GUID_INIT(0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
constexpr EFI_GUID kFileLast = EFI_GUID_INIT(0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4);

TEST(Dispatch, StartsInDependencyOrderAndReevaluatesAfterEachStart) {
  Scenario s;
  // Added ahead of the file it depends on, so starting in the given order would be wrong.
  s.Add("user", kFileUser, Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_END)}));
  s.Add("maker", kFileMaker, Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), {kA});
  const auto outcomes = s.Run();
  EXPECT_EQ(s.order, (std::vector<std::string>{"maker", "user"}));
  ASSERT_EQ(outcomes.size(), 2u);
  // Outcomes of started files come in the order of starting, so the user is second here although
  // it was added first.
  EXPECT_TRUE(outcomes[1].started);
  EXPECT_EQ(outcomes[1].why, "DXE_DEPEX PUSH " + GuidText(kA) + " END holds once maker had started");
}

TEST(Dispatch, FileWhoseExpressionNeverHoldsIsReportedWithWhatItWaitsFor) {
  Scenario s;
  s.Add("user", kFileUser, Expr({Op(EFI_DEP_PUSH, &kA), Op(EFI_DEP_PUSH, &kB), Op(EFI_DEP_AND), Op(EFI_DEP_END)}));
  s.Add("maker", kFileMaker, Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}), {kA});
  const auto outcomes = s.Run();
  EXPECT_EQ(s.order, (std::vector<std::string>{"maker"}));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[1].started);
  // rfind with position 0 tests how the text begins. The wait names kB alone, since the maker has
  // installed kA by then.
  EXPECT_EQ(outcomes[1].waits.rfind("waits for " + GuidText(kB) + " (DXE_DEPEX", 0), 0u) << outcomes[1].waits;
}

TEST(Dispatch, BeforeAndAfterStartNextToTheirFile) {
  Scenario s;
  // Names the maker as the file to follow and is added ahead of it, so its place comes from AFTER
  // and not from the order of adding.
  s.Add("last", kFileLast, Expr({Op(EFI_DEP_AFTER, &kFileMaker), Op(EFI_DEP_END)}));
  s.Add("maker", kFileMaker, Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}));
  s.Add("first", kFileFirst, Expr({Op(EFI_DEP_BEFORE, &kFileMaker), Op(EFI_DEP_END)}));
  // No file in the scenario is called kB, so this one keeps waiting for a file, not for a
  // protocol.
  s.Add("orphan", kFileUser, Expr({Op(EFI_DEP_AFTER, &kB), Op(EFI_DEP_END)}));
  const auto outcomes = s.Run();
  EXPECT_EQ(s.order, (std::vector<std::string>{"first", "maker", "last"}));
  ASSERT_EQ(outcomes.size(), 4u);
  // The three started files fill the first places, so the one left waiting is the last.
  EXPECT_EQ(outcomes[3].waits.rfind("waits for file " + GuidText(kB) + " to be dispatched", 0), 0u);
}

TEST(Dispatch, ScheduleOnRequestAndRefusedFilesNeverStart) {
  Scenario s;
  // The expression after SOR is true, so the missing request is the one thing that holds this file
  // back.
  s.Add("asked", kFileUser, Expr({Op(EFI_DEP_SOR), Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}));
  // No END, so it is refused when parsed. One bad file must not keep the others from starting.
  s.Add("broken", kFileMaker, Expr({Op(EFI_DEP_TRUE)}));
  s.Add("plain", kFileFirst, Expr({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)}));
  const auto outcomes = s.Run();
  EXPECT_EQ(s.order, (std::vector<std::string>{"plain"}));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].waits.rfind("waits for a Schedule request", 0), 0u) << outcomes[1].waits;
  // The expression is one byte long, so the parser runs out at offset 1, and that is the place it
  // reports.
  EXPECT_EQ(outcomes[2].waits,
            "refused: DXE_DEPEX: dependency expression at byte 1: no END before the end of the section");
}

}  // namespace
}  // namespace zema
