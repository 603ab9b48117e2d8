// Routines of a mapped image found by name in its debug copy's symbol table: the address is the
// mapped code's own, the names a person writes resolve, and a copy that no longer holds the
// image's code, a missing copy, data and unknown names are refused with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "emulator/loader/pe_loader.h"
#include "emulator/loader/symbolizer.h"
#include "tests/loader/pe_files.h"

namespace zema {
namespace {

// Each image's entry symbol: Routine must land on the mapped entry point the loader computed
// from the header, which shows the symbol's section and offset are read right.
struct EntryCase {
  const char* image;
  const char* entry;
};
constexpr EntryCase kEntries[] = {
    {"pcd_driver.efi", "ImageEntry"},
    {"vlan_config_driver.efi", "ImageEntry"},
    {"health_manager_driver.efi", "ImageEntry"},
    {"platform_settings_driver.efi", "ImageEntry"},
    {"s3_resume_module.efi", "S3ResumeEntry"},
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.image; }

class RoutineEntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(RoutineEntryTest, EntrySymbolIsTheMappedEntryPoint) {
  const auto loaded = PeImage::LoadFile(test::FirmwarePath(GetParam().image));
  ASSERT_TRUE(loaded) << loaded.Message();
  const auto& image = *loaded;
  std::string error;
  ASSERT_FALSE(image->DebugCopy().empty()) << "no debug copy: build the images";
  const auto entry = image->Routine(GetParam().entry);
  ASSERT_TRUE(entry) << entry.Message();
  EXPECT_EQ(*entry, image->EntryPoint());
}

INSTANTIATE_TEST_SUITE_P(Images, RoutineEntryTest, testing::ValuesIn(kEntries), [](const auto& info) {
  const std::string image = info.param.image;
  return image.substr(0, image.find('.'));
});

class RoutineNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto loaded = PeImage::LoadFile(test::FirmwarePath("vlan_config_driver.efi"));
    ASSERT_TRUE(loaded) << loaded.Message();
    image = *std::move(loaded);
  }
  void* Find(const char* name) {
    const auto found = image->Routine(name);
    error = found.Message();
    return found ? *found : nullptr;
  }
  std::unique_ptr<PeImage> image;
  std::string error;
};

TEST_F(RoutineNamesTest, PlainNamesFindDecoratedRoutinesOfBothScopes) {
  // Global namespace: the plain name and the decorated one are the same routine.
  void* plain = Find("MemCopy");
  ASSERT_NE(plain, nullptr) << error;
  EXPECT_EQ(Find("?MemCopy@@YAPEAXPEAXPEBX_K@Z"), plain) << error;
  EXPECT_TRUE(image->Contains(plain));
  // A file's anonymous namespace (the driver's binding Start).
  void* start = Find("VlanStart");
  EXPECT_NE(start, nullptr) << error;
  EXPECT_NE(start, plain);
}

TEST_F(RoutineNamesTest, UnknownNamesPrefixesAndDataAreRefused) {
  struct Case {
    const char* name;
    const char* why;
  };
  const Case kCases[] = {
      {"NoSuchRoutine", "no routine 'NoSuchRoutine'"},
      {"MemCop", "no routine 'MemCop'"},  // a prefix of a routine's name names nothing
      {"", "no routine ''"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(c.name), nullptr);
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST_F(RoutineNamesTest, DataSymbolsAreNotRoutines) {
  // ModuleBootServices is a variable of the support library in every driver image.
  EXPECT_EQ(Find("ModuleBootServices"), nullptr);
  EXPECT_NE(error.find("no routine"), std::string::npos) << error;
}

// Debug copies in a folder of the test's own, so that they can go missing or change.
class RoutineCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("zema-routine-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    SetDebugFolders({folder});
  }
  void TearDown() override {
    SetDebugFolders({test::FirmwarePath("debug"), std::filesystem::path(ZEMA_FIXTURE_DIR) / "debug"});
    std::filesystem::remove_all(folder);
  }
  std::unique_ptr<PeImage> Load() {
    auto loaded = PeImage::LoadFile(test::FirmwarePath("pcd_driver.efi"));
    EXPECT_TRUE(loaded) << loaded.Message();
    return loaded ? *std::move(loaded) : nullptr;
  }
  std::filesystem::path folder;
  std::string error;
};

TEST_F(RoutineCopyTest, WithoutADebugCopyNothingIsFound) {
  const auto image = Load();
  ASSERT_NE(image, nullptr);
  const auto found = image->Routine("MemCopy");
  EXPECT_FALSE(found);
  EXPECT_NE(found.Message().find("no debug copy"), std::string::npos) << found.Message();
}

TEST_F(RoutineCopyTest, ACopyRebuiltWithOtherCodeAfterMappingIsRefused) {
  std::filesystem::copy_file(test::FirmwarePath("debug/pcd_driver.efi"), folder / "pcd_driver.efi");
  const auto image = Load();
  ASSERT_NE(image, nullptr);
  const auto before = image->Routine("MemCopy");
  ASSERT_TRUE(before) << before.Message();
  ASSERT_NE(*before, nullptr);
  // Its symbols would now place another module's routines.
  std::filesystem::copy_file(test::FirmwarePath("debug/vlan_config_driver.efi"), folder / "pcd_driver.efi",
                             std::filesystem::copy_options::overwrite_existing);
  const auto after = image->Routine("MemCopy");
  EXPECT_FALSE(after);
  EXPECT_NE(after.Message().find("no longer holds this image's code"), std::string::npos) << after.Message();
}

}  // namespace
}  // namespace zema
