// The backing file: round trips across a reopen, the written format, writes that fail half-way,
// a stale temporary file, and files that must be refused and left as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>

#include "emulator/core/variable_store.h"
#include "tests/variables/variable_test_util.h"

namespace zema::test {
namespace {

namespace fs = std::filesystem;

// Drives VariableStore against real files: a test writes through one store, then opens the same
// path with another or reads the raw text to see what reached the disk. Failure tests arm a fault
// for one file write and compare the file, the variables in memory and the remaining space before
// and after it. Refusal tests assemble JSON text with Header and Entry, and expect the constructor
// to throw and leave that text alone. The fixture creates the folder but not the file, so each
// test decides what a store finds when it opens.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed write,
// with the failure recorded.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Appending with += keeps the folder and extends the name: "variables.json" becomes
// "variables.json.tmp". Using / would make a child path instead. Tests use the result both as a
// full name and as the prefix of longer temporary names.
fs::path TempFile(const fs::path& file) {
  fs::path temp = file;
  temp += ".tmp";
  return temp;
}

// The temporary files beside `file` that a write made and left (every write names its own).
std::vector<std::string> LeftTemps(const fs::path& file) {
  std::vector<std::string> temps;
  // directory_iterator throws on a missing folder, so that case answers with an empty list.
  if (!fs::exists(file.parent_path())) return temps;
  for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    // A prefix match catches the bare ".tmp" name and also names such as
    // "variables.json.tmp.a1B2c3". Directory order is unspecified, so a caller that expects
    // several names must not rely on their order.
    if (name.starts_with(TempFile(file).filename().string())) temps.push_back(name);
  }
  return temps;
}

// A folder of its own per test, removed afterwards.
class VariableFileTest : public testing::Test {
 protected:
  VariableFileTest() {
    // The process id keeps parallel test processes apart, and the counter keeps fixtures within
    // one process apart.
    static std::atomic<int> serial{0};
    folder_ =
        fs::temp_directory_path() / ("zema-variables-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    // Process ids are reused, so a folder of the same name may remain from an earlier run that
    // ended without cleaning up.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_ = folder_ / "variables.json";
  }
  ~VariableFileTest() override {
    // The overload with an error code does not report a failed removal by throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  // Absent when a test starts; a store or WriteText creates it.
  fs::path file_;
};

TEST_F(VariableFileTest, ReopenKeepsNonVolatileExactlyAndDropsVolatile) {
  // All 256 byte values go through the file, so a value lost or altered in the hex text shows up
  // in the comparison below.
  Bytes everyByte(256);
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<std::uint8_t>(i);
  // Units UTF-8 could not carry alone (a lone surrogate) must come back as they were.
  const std::u16string odd = {u'G', u'r', 0x00FC, 0x4E2D, 0xD800, u'x', 0xFFFF};
  UINT64 remaining = 0;
  {
    // The inner scope destroys this store before the second one opens, so the values read later
    // can come only from the file.
    VariableStore store(file_);
    ASSERT_EQ(Write(store, u"Boot", kVendor, NV | BS | RT, everyByte), EFI_SUCCESS);
    ASSERT_EQ(Write(store, u"Temp", kVendor, BS, {1}), EFI_SUCCESS);
    ASSERT_EQ(Write(store, odd, kOther, NV | BS, {2}), EFI_SUCCESS);
    ASSERT_EQ(Write(store, u"Boot", kOther, NV | BS, {3}), EFI_SUCCESS);
    ASSERT_EQ(Write(store, u"Grown", kVendor, NV | BS, {4}), EFI_SUCCESS);
    // The append joins {4} and {5, 6} into {4, 5, 6}. AW asks for the operation and is not kept:
    // the reopened entry has NV | BS alone.
    ASSERT_EQ(Write(store, u"Grown", kVendor, NV | BS | AW, {5, 6}), EFI_SUCCESS);
    ASSERT_EQ(Write(store, u"Gone", kVendor, NV | BS, {7}), EFI_SUCCESS);
    // No attributes and no data delete the variable, which must then be absent from the file too.
    ASSERT_EQ(Write(store, u"Gone", kVendor, 0, {}), EFI_SUCCESS);
    remaining = Remaining(store, NV | BS);
  }
  VariableStore store(file_);
  // Four remain: Boot under each of two GUIDs, the oddly named one, and Grown. Temp was volatile
  // and Gone was deleted.
  EXPECT_EQ(store.Count(), 4u);
  EXPECT_EQ(Read(store, u"Boot", kVendor), (Stored{NV | BS | RT, everyByte}));
  EXPECT_EQ(Read(store, odd, kOther), (Stored{NV | BS, {2}}));
  EXPECT_EQ(Read(store, u"Boot", kOther), (Stored{NV | BS, {3}}));
  EXPECT_EQ(Read(store, u"Grown", kVendor), (Stored{NV | BS, {4, 5, 6}}));
  EXPECT_EQ(Read(store, u"Temp", kVendor), std::nullopt);
  EXPECT_EQ(Read(store, u"Gone", kVendor), std::nullopt);
  // The space accounted for on loading must match the running total kept through the append and
  // the deletion.
  EXPECT_EQ(Remaining(store, NV | BS), remaining);
  // The walk order survives too: the order of creation, which sorting by name or GUID would not give.
  EXPECT_THAT(Walk(store), testing::ElementsAre(IsVariable(u"Boot", kVendor), IsVariable(odd, kOther),
                                                IsVariable(u"Boot", kOther), IsVariable(u"Grown", kVendor)));
}

TEST_F(VariableFileTest, WrittenFormat) {
  {
    VariableStore store(file_);
    ASSERT_EQ(Write(store, u"Lang", EFI_GLOBAL_VARIABLE, NV | BS | RT, {0x65, 0x6E, 0xFF}), EFI_SUCCESS);
  }
  auto root = nlohmann::json::parse(ReadText(file_));
  EXPECT_EQ(root["format"], "zema-variables");
  EXPECT_EQ(root["version"], 1);
  ASSERT_EQ(root["variables"].size(), 1u);
  const auto& entry = root["variables"][0];
  // Each UTF-16 unit takes four hex digits, high byte first: 'L' is 004C, 'a' 0061, 'n' 006E and
  // 'g' 0067.
  EXPECT_EQ(entry["name"], "004C0061006E0067");
  EXPECT_EQ(entry["guid"], "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(entry["attributes"], NV | BS | RT);
  // Data goes two digits to a byte, in memory order, with no separators and in upper case.
  EXPECT_EQ(entry["data"], "656EFF");
}

TEST_F(VariableFileTest, HandWrittenFileInEitherCaseLoads) {
  // Both cases are mixed within one string as well as between fields. Attributes 3 is NV | BS, and
  // "0aFf" decodes to the bytes 0A and FF.
  WriteText(file_, R"({"format": "zema-variables", "version": 1, "variables": [
    {"name": "004c0061006E0067", "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "attributes": 3, "data": "0aFf"}]})");
  VariableStore store(file_);
  EXPECT_EQ(Read(store, u"Lang", EFI_GLOBAL_VARIABLE), (Stored{NV | BS, {0x0A, 0xFF}}));
}

TEST_F(VariableFileTest, MissingFileIsEmptyAndAppearsAtFirstNonVolatileWrite) {
  // Neither "a" nor "b" exists, so the first non-volatile write has to create the folders as well
  // as the file.
  const fs::path nested = folder_ / "a" / "b" / "variables.json";
  VariableStore store(nested);
  EXPECT_EQ(store.Count(), 0u);
  ASSERT_EQ(Write(store, u"Temp", kVendor, BS | RT, {1}), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(nested));
  ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {2}), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_THAT(LeftTemps(nested), testing::IsEmpty());
  // Deleting the last one still rewrites the file.
  ASSERT_EQ(Write(store, u"Kept", kVendor, 0, {}), EFI_SUCCESS);
  // A second store reads the disk; had the deletion changed memory only, it would still count one.
  EXPECT_EQ(VariableStore(nested).Count(), 0u);
}

TEST_F(VariableFileTest, VolatileWritesNeverTouchTheFile) {
  VariableStore store(file_);
  ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {1}), EFI_SUCCESS);
  const std::string before = ReadText(file_);
  // Armed here, the failure can only be met by a write that reaches the file.
  store.FailNextFileWrite(VariableStore::FileStep::Create);
  EXPECT_EQ(Write(store, u"Temp", kVendor, BS, {2}), EFI_SUCCESS);
  EXPECT_EQ(Write(store, u"Temp", kVendor, BS | AW, {3}), EFI_SUCCESS);
  EXPECT_EQ(Write(store, u"Temp", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(ReadText(file_), before);
  // The armed failure is still waiting, which proves that the three volatile operations above did
  // not use it up. Without this line they would also pass if arming had no effect.
  EXPECT_EQ(Write(store, u"Kept", kVendor, NV | BS, {4}), EFI_DEVICE_ERROR);
}

// A change of each kind meeting a failure at each step of the file write.
enum class Change { Create, Replace, Append, Delete };

// Combines four changes with four steps into 16 cases, each with a fresh folder from the base
// fixture.
class FailedWriteTest : public VariableFileTest,
                        public testing::WithParamInterface<std::tuple<Change, VariableStore::FileStep>> {};

// Expects a store that holds "Kept" and lacks "Fresh". The same call must be repeatable after a
// failure: since nothing was changed, the second attempt is again the same kind of change.
EFI_STATUS MakeChange(VariableStore& store, Change change) {
  switch (change) {
    case Change::Create:
      return Write(store, u"Fresh", kVendor, NV | BS, {9});
    case Change::Replace:
      return Write(store, u"Kept", kVendor, NV | BS, {9, 9});
    case Change::Append:
      return Write(store, u"Kept", kVendor, NV | BS | AW, {9});
    case Change::Delete:
      return Write(store, u"Kept", kVendor, 0, {});
  }
  // Reached only for a value outside the enumeration; EFI_ABORTED is neither of the results the
  // test expects, so it fails there.
  return EFI_ABORTED;
}

TEST_P(FailedWriteTest, OldFileAndMemoryStayAsTheyWere) {
  auto [change, step] = GetParam();
  VariableStore store(file_);
  ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Write(store, u"Other", kVendor, NV | BS, {3}), EFI_SUCCESS);
  const std::string before = ReadText(file_);
  const UINT64 remaining = Remaining(store, NV | BS);

  // Arm this after the two setup writes, because the next file write consumes it.
  store.FailNextFileWrite(step);
  EXPECT_EQ(MakeChange(store, change), EFI_DEVICE_ERROR);
  // The message names the write's own temporary file, whose path starts with this prefix; an exact
  // comparison would miss the suffix.
  EXPECT_THAT(store.LastFileError(), testing::HasSubstr(TempFile(file_).string()));
  EXPECT_EQ(ReadText(file_), before);
  EXPECT_THAT(LeftTemps(file_), testing::IsEmpty());
  // From here memory is checked: the count, the old value, the absence of the new variable and the
  // remaining space. A store that changed its map before the file write and did not undo it would
  // fail one of these.
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(Read(store, u"Kept", kVendor), (Stored{NV | BS, {1, 2}}));
  EXPECT_EQ(Read(store, u"Fresh", kVendor), std::nullopt);
  EXPECT_EQ(Remaining(store, NV | BS), remaining);
  // A separate store shows that the old file still parses, beyond having the same bytes.
  EXPECT_EQ(VariableStore(file_).Count(), 2u);

  // The failure was one write only; the same change now goes through and is kept.
  ASSERT_EQ(MakeChange(store, change), EFI_SUCCESS);
  // A successful write must clear the error text left by the failed one.
  EXPECT_EQ(store.LastFileError(), "");
  VariableStore reopened(file_);
  // Comparing the reopened store with the live one serves all four changes without an expected
  // value for each: after Delete both sides are nullopt, after Append both hold {1, 2, 9}.
  EXPECT_EQ(Read(reopened, u"Kept", kVendor), Read(store, u"Kept", kVendor));
  EXPECT_EQ(Read(reopened, u"Fresh", kVendor), Read(store, u"Fresh", kVendor));
  EXPECT_EQ(Read(reopened, u"Other", kVendor), (Stored{NV | BS, {3}}));
}

// The enumerators serve as array indexes, so both lists must keep the order of their enums.
// Change::Append is 2 and picks "Append", giving names such as "AppendFailsAtSync". A new
// enumerator needs an entry here, or the index runs past the array.
std::string FailedWriteName(const testing::TestParamInfo<FailedWriteTest::ParamType>& info) {
  static const char* const kChanges[] = {"Create", "Replace", "Append", "Delete"};
  static const char* const kSteps[] = {"Create", "Write", "Sync", "Rename"};
  return std::string(kChanges[int(std::get<0>(info.param))]) + "FailsAt" + kSteps[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedWriteTest,
    testing::Combine(testing::Values(Change::Create, Change::Replace, Change::Append, Change::Delete),
                     testing::Values(VariableStore::FileStep::Create, VariableStore::FileStep::Write,
                                     VariableStore::FileStep::Sync, VariableStore::FileStep::Rename)),
    FailedWriteName);

TEST_F(VariableFileTest, StaleTempFileOfACrashIsIgnoredAndLeftAlone) {
  {
    VariableStore store(file_);
    ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {1}), EFI_SUCCESS);
  }
  // What a crash half-way through the next write leaves behind; another writer's name for it.
  const std::string whole = ReadText(file_);
  // Half of the JSON text cannot parse, so the store opening below shows that it did not take the
  // temporary file for the real one.
  const std::string half = whole.substr(0, whole.size() / 2);
  WriteText(TempFile(file_), half);
  VariableStore store(file_);
  EXPECT_EQ(Read(store, u"Kept", kVendor), (Stored{NV | BS, {1}}));
  ASSERT_EQ(Write(store, u"Next", kVendor, NV | BS, {2}), EFI_SUCCESS);
  // A store touches no temporary file but its own (the run's lock clears crashed ones).
  EXPECT_EQ(ReadText(TempFile(file_)), half);
  // Exactly one name remains, the stale one: the write of "Next" left no temporary file of its
  // own.
  EXPECT_THAT(LeftTemps(file_), testing::ElementsAre(TempFile(file_).filename().string()));
  EXPECT_EQ(VariableStore(file_).Count(), 2u);
}

// A link placed where a temporary file would go is never written through.
TEST_F(VariableFileTest, LinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = folder_ / "victim";
  WriteText(victim, "untouched");
  // A write that opened this fixed name for output would follow the link and overwrite the victim.
  fs::create_symlink(victim, TempFile(file_));
  VariableStore store(file_);
  ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(ReadText(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(TempFile(file_)));
  EXPECT_EQ(Read(VariableStore(file_), u"Kept", kVendor), (Stored{NV | BS, {1}}));
}

// A write replaces the file with one of the same mode and owner.
TEST_F(VariableFileTest, WritesKeepModeAndOwner) {
  // Mode 0444 is the telling case: the file cannot be opened for writing by an ordinary owner, yet
  // a replacement by rename needs write permission on the folder only.
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0444), fs::perms(0640)}) {
    {
      VariableStore store(file_);
      ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {1}), EFI_SUCCESS);
    }
    fs::permissions(file_, mode);
    const bool root = ::geteuid() == 0;
    // Only a privileged run can give a file to another owner; it must keep that owner too.
    if (root) ASSERT_EQ(::chown(file_.c_str(), 4321, 4322), 0);
    // Opened after the mode and owner were changed, so the write below has to carry over what is
    // on the disk now, not what the first store created.
    VariableStore store(file_);
    ASSERT_EQ(Write(store, u"Kept", kVendor, NV | BS, {2}), EFI_SUCCESS);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    // The mask drops the file type bits of st_mode and leaves the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(after.st_mode & 07777, static_cast<unsigned>(mode)) << std::oct << static_cast<unsigned>(mode);
    if (root) {
      EXPECT_EQ(after.st_uid, 4321u);
      EXPECT_EQ(after.st_gid, 4322u);
    }
    // The next mode must start from a newly created file, not from one with the previous mode and
    // owner.
    fs::remove(file_);
  }
}

// A store named through a link writes its target and keeps the link.
TEST_F(VariableFileTest, LinkedFileIsWrittenThroughToItsTarget) {
  const fs::path target = folder_ / "real" / "variables.json";
  fs::create_directories(target.parent_path());
  {
    VariableStore store(target);
    ASSERT_EQ(Write(store, u"Old", kVendor, NV | BS, {1}), EFI_SUCCESS);
  }
  // A relative target is resolved from the folder of the link, not from the working directory, so
  // a store that reads the link text as it stands would look in the wrong place.
  fs::create_symlink(fs::path("real") / "variables.json", file_);  // relative, as people make them
  {
    VariableStore store(file_);
    EXPECT_EQ(Read(store, u"Old", kVendor), (Stored{NV | BS, {1}}));
    ASSERT_EQ(Write(store, u"New", kVendor, NV | BS, {2}), EFI_SUCCESS);
  }
  // Renaming a new file onto the link's own path would turn it into a regular file and leave the
  // target with the old contents.
  EXPECT_TRUE(fs::is_symlink(file_));
  // Opening the target by its own name shows that both the old and the new variable ended up
  // there.
  VariableStore target_store(target);
  EXPECT_EQ(Read(target_store, u"New", kVendor), (Stored{NV | BS, {2}}));
  EXPECT_EQ(Read(target_store, u"Old", kVendor), (Stored{NV | BS, {1}}));
  EXPECT_THAT(LeftTemps(target), testing::IsEmpty());
}

TEST_F(VariableFileTest, LinkLoopIsRefused) {
  // The two links point at each other, so following them never reaches a file; the constructor has
  // to give up with its own error type.
  fs::create_symlink(folder_ / "b", file_);
  fs::create_symlink(file_, folder_ / "b");
  EXPECT_THROW(VariableStore{file_}, VariableFileError);
}

// Declared early because the next test needs it before the other text builders are defined.
std::string Header(const std::string& variables);

// A file larger than any store is refused before it is read (a sparse file costs no disk).
TEST_F(VariableFileTest, OversizedFileIsRefusedUnread) {
  WriteText(file_, Header("[]"));
  // The text starts as a valid empty store and is extended with zero bytes to one byte past the
  // limit, the smallest size that must be refused.
  fs::resize_file(file_, VariableStore::kMaxFileSize + 1);
  try {
    VariableStore store(file_);
    ADD_FAILURE() << "opened";
  } catch (const VariableFileError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(file_.string()));
    EXPECT_THAT(e.what(),
                testing::HasSubstr("more than the " + std::to_string(VariableStore::kMaxFileSize) + " allowed"));
  }
  // The refusal must not truncate or replace the file.
  EXPECT_EQ(fs::file_size(file_), VariableStore::kMaxFileSize + 1);
}

// A file to refuse, and a piece of what the error must say.
struct BadFile {
  // Becomes the test's name, so it must be unique and use only characters that a test name allows.
  const char* label;
  std::string text;
  // Only a fragment of the message, so the wording around it may change without breaking the case.
  std::string says;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case;
// otherwise it would dump the object's raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }

// The argument is pasted in as raw JSON, brackets included, which lets a case pass something other
// than a proper list of entries.
std::string Header(const std::string& variables) {
  return R"({"format": "zema-variables", "version": 1, "variables": )" + variables + "}";
}

// A valid entry with members replaced or added; an empty value drops the member.
std::string Entry(const std::map<std::string, std::string>& changes = {}) {
  // A vector keeps the members in this order. Values are raw JSON, so strings carry their own
  // quotes; the defaults describe "Boot" with attributes 7 and the bytes 01 02.
  std::vector<std::pair<std::string, std::string>> members = {
      {"name", R"("0042006F006F0074")"},
      {"guid", R"("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")"},
      {"attributes", "7"},
      {"data", R"("0102")"},
  };
  for (const auto& change : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == change.first; });
    if (it == members.end()) {
      // A key that is not among the defaults is added at the end, which is how the unknown key
      // "extra" gets in.
      members.push_back(change);
    } else {
      it->second = change.second;
    }
  }
  std::string text;
  for (const auto& [key, value] : members) {
    // The first member written brings the opening brace and later ones a comma, so at least one
    // must keep a value. Since the value is pasted unchecked, the text "01", "data": "02" given
    // for data yields the key twice.
    if (!value.empty()) text += (text.empty() ? "{\"" : ", \"") + key + "\": " + value;
  }
  return text + "}";
}

std::string Entry(const std::string& key, const std::string& value) { return Entry({{key, value}}); }

std::string Repeated(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

std::vector<BadFile> BadFiles() {
  // The name's 10 bytes are four UTF-16 units and a terminator, 5 * 2. This data fills a variable
  // exactly, and the TooLarge case adds one more byte, "00", to cross the limit.
  const std::string largest = Repeated("00", VariableStore::kMaxVariableSize - 10);  // "Boot" is 10 bytes
  // "V00".."V16", each of the largest size (8 name bytes): the seventeenth does not fit.
  const std::string filler = '"' + Repeated("00", VariableStore::kMaxVariableSize - 8) + '"';
  std::string full;
  for (int i = 0; i <= 16; ++i) {
    // Builds the hex of 'V' and two decimal digits, a digit d being 003d: for i = 16 the name is
    // 0056 0031 0036, "V16". Distinct names keep the duplicate check from refusing the list first.
    std::string name = std::string("\"0056003") + char('0' + i / 10) + "003" + char('0' + i % 10) + '"';
    full += (i ? "," : "") + Entry({{"name", name}, {"data", filler}});
  }
  // Entry indexes and character positions in the messages count from 0, so "01x2" fails at
  // character 2. Among the attributes, 6 lacks NV, 5 has RT without BS, and 67 is 64 + 3, the
  // append bit on a valid set. 4294967299 is 2^32 + 3: cut to 32 bits it would become a valid 3,
  // so the range must be checked before narrowing.
  return {
      {"Empty", "", "is not valid JSON"},
      {"Truncated", R"({"format": "zema-variables", "vers)", "is not valid JSON"},
      // A number no type holds is refused like any other bad JSON, not thrown past the store.
      {"NumberOverflow", R"({"format": "zema-variables", "version": 1e999, "variables": []})", "is not valid JSON"},
      {"TopLevelArray", "[]", "top level is not an object"},
      {"NoFormat", R"({"version": 1, "variables": []})", "format is not"},
      {"OtherFormat", R"({"format": "other", "version": 1, "variables": []})", "format is not"},
      {"NextVersion", R"({"format": "zema-variables", "version": 2, "variables": []})", "unknown version 2"},
      {"VersionAsText", R"({"format": "zema-variables", "version": "1", "variables": []})", "unknown version"},
      {"NoVariables", R"({"format": "zema-variables", "version": 1})", "\"variables\" is not an array"},
      {"EntryNotObject", Header("[5]"), "entry 0 is not an object"},
      {"UnknownKey", Header("[" + Entry("extra", "1") + "]"), "entry 0 has unknown key \"extra\""},
      {"NoData", Header("[" + Entry("data", "") + "]"), "entry 0 lacks \"data\""},
      {"DataOddDigits", Header("[" + Entry("data", R"("010")") + "]"), "entry 0: data has 3 hex digits"},
      {"DataNotHex", Header("[" + Entry() + "," + Entry("data", R"("01x2")") + "]"),
       "entry 1: data character 2 is not a hex digit"},
      {"DataEmpty", Header("[" + Entry("data", R"("")") + "]"), "entry 0: data is empty"},
      {"DataNotText", Header("[" + Entry("data", "[1, 2]") + "]"), "entry 0: data is not a string"},
      {"GuidShort", Header("[" + Entry("guid", R"("8BE4DF61-93CA-11D2-AA0D-00E098032B8")") + "]"), "entry 0: guid"},
      {"GuidDashMoved", Header("[" + Entry("guid", R"("8BE4DF6-193CA-11D2-AA0D-00E098032B8C")") + "]"),
       "entry 0: guid"},
      {"GuidNotHex", Header("[" + Entry("guid", R"("8BE4DF61-93CA-11D2-AA0D-00E098032B8G")") + "]"), "entry 0: guid"},
      {"GuidBraced", Header("[" + Entry("guid", R"("{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}")") + "]"), "entry 0: guid"},
      {"NameOddDigits", Header("[" + Entry("name", R"("004")") + "]"), "entry 0: name has 3 hex digits"},
      {"NameEmpty", Header("[" + Entry("name", R"("")") + "]"), "entry 0: name is empty"},
      {"NameNullUnit", Header("[" + Entry("name", R"("00420000")") + "]"), "entry 0: name has a null unit at unit 1"},
      {"NameTooLong",
       Header("[" + Entry("name", '"' + Repeated("0041", VariableStore::kMaxNameLength + 1) + '"') + "]"),
       "entry 0: name is longer than the limit"},
      {"Volatile", Header("[" + Entry("attributes", "6") + "]"), "entry 0: attributes 6 are not"},
      {"RuntimeWithoutBootService", Header("[" + Entry("attributes", "5") + "]"), "entry 0: attributes 5 are not"},
      {"AppendWrite", Header("[" + Entry("attributes", "67") + "]"), "entry 0: attributes 67 are not"},
      {"AttributesBeyond32Bits", Header("[" + Entry("attributes", "4294967299") + "]"),
       "entry 0: attributes 4294967299 are not"},
      {"AttributesNegative", Header("[" + Entry("attributes", "-1") + "]"),
       "entry 0: attributes is not an unsigned number"},
      {"Duplicate", Header("[" + Entry() + "," + Entry("attributes", "3") + "]"),
       "entry 1 has the same name and GUID as entry 0"},
      {"DuplicateFarApart",
       Header("[" + Entry() + "," + Entry("name", R"("0041")") + "," + Entry("name", R"("0042")") + "," +
              Entry("attributes", "3") + "]"),
       "entry 3 has the same name and GUID as entry 0"},
      // A key given twice would let the later one replace the stored variables unseen.
      {"VariablesKeyTwice",
       R"({"format": "zema-variables", "version": 1, "variables": [)" + Entry() + R"(], "variables": []})",
       "key \"variables\" appears twice"},
      {"EntryKeyTwice", Header("[" + Entry("data", R"("01", "data": "02")") + "]"), "key \"data\" appears twice"},
      {"HugeData", Header("[" + Entry("data", '"' + Repeated("00", 4 * VariableStore::kMaxVariableSize) + '"') + "]"),
       "entry 0 is larger than a variable"},
      {"TooLarge", Header("[" + Entry("data", '"' + largest + "00\"") + "]"), "entry 0 is larger than a variable"},
      {"PastStorage", Header("[" + full + "]"), "entry 16 takes the variables past the storage size"},
  };
}

// Takes one BadFile per test, and the base fixture gives each its own folder.
class BadFileTest : public VariableFileTest, public testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, RefusedNamingFileAndFaultAndLeftUntouched) {
  const BadFile& c = GetParam();
  WriteText(file_, c.text);
  try {
    VariableStore store(file_);
    // Reached only when the constructor accepts the file; without it, a store that opened would
    // let the test pass with no check of the message.
    ADD_FAILURE() << "opened";
  } catch (const VariableFileError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(file_.string()));
    EXPECT_THAT(e.what(), testing::HasSubstr(c.says));
  }
  // Byte equality shows that a refused file is neither repaired nor reset to an empty store.
  EXPECT_EQ(ReadText(file_), c.text);
  EXPECT_FALSE(fs::exists(TempFile(file_)));
}

// The label alone names each case, so two rows with the same label would clash.
INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest, testing::ValuesIn(BadFiles()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(VariableFileTest, LargestValidEntriesLoad) {
  // The edges of the refusals above: the largest name and the largest variable are accepted.
  const std::string name = '"' + Repeated("0041", VariableStore::kMaxNameLength) + '"';
  // Together with the 10 bytes of "Boot" this reaches kMaxVariableSize exactly, one byte less than
  // the TooLarge case.
  const std::string data = '"' + Repeated("00", VariableStore::kMaxVariableSize - 10) + '"';
  // The limits are tried in separate entries: the first has the longest name with two data bytes,
  // the second a short name with the most data.
  WriteText(file_, Header("[" + Entry("name", name) + "," + Entry("data", data) + "]"));
  VariableStore store(file_);
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(Read(store, u"Boot", EFI_GLOBAL_VARIABLE),
            (Stored{NV | BS | RT, Bytes(VariableStore::kMaxVariableSize - 10)}));
}

TEST_F(VariableFileTest, UnreadablePathIsRefused) {
  // A directory at the file's path is refused whoever runs the test, whereas removing read
  // permission would not stop a privileged user.
  fs::create_directories(file_);
  try {
    VariableStore store(file_);
    ADD_FAILURE() << "opened";
  } catch (const VariableFileError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(file_.string()));
    EXPECT_THAT(e.what(), testing::HasSubstr("is not a regular file"));
  }
  EXPECT_TRUE(fs::is_directory(file_));
}

}  // namespace
}  // namespace zema::test
