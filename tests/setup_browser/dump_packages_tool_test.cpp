// dump-packages given a shipped image: it boots the platform from the image's folder and prints
// the package lists that image registered, and only those.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun DumpPackages(const std::string& file) {
  ToolRun run;
  const std::string command = std::string(ZEMA_DUMP_PACKAGES) + " '" + file + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return run;
}

struct ImageCase {
  const char* image;
  int status;
  std::vector<std::string> inOrder;  // each after the one before
  std::vector<std::string> absent;
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.image; }

class DumpPackagesToolTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DumpPackagesToolTest, PrintsTheListsTheImageRegisters) {
  const ImageCase& c = GetParam();
  const ToolRun run = DumpPackages(std::string(ZEMA_FIRMWARE_DIR) + "/" + c.image);
  EXPECT_EQ(run.status, c.status) << run.out;
  std::size_t at = 0;
  for (const std::string& text : c.inOrder) {
    const std::size_t found = run.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "\"" << text << "\" after offset " << at << " in\n" << run.out;
    at = found + text.size();
  }
  for (const std::string& text : c.absent) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Images, DumpPackagesToolTest,
    ::testing::Values(
        // One list per network controller, each told apart by its MAC.
        ImageCase{"vlan_config_driver.efi",
                  0,
                  {"== package list 1 of vlan_config_driver", "formset D79DF6B0-EF44-43BD-9797-43E93BCF5FA8",
                   "(MAC:525400123456)", "== package list 2 of vlan_config_driver", "(MAC:525400123457)"},
                  {"Driver Health Manager", "ZEMA Platform Configuration", "package list 3"}},
        ImageCase{"platform_settings_driver.efi",
                  0,
                  {"== package list 1 of platform_settings_driver", "\"ZEMA Platform Configuration\"",
                   "Preferred Resolution at Next Boot"},
                  {"VLAN Configuration", "package list 2"}},
        ImageCase{"health_manager_driver.efi",
                  0,
                  {"== package list 1 of health_manager_driver", "\"Driver Health Manager\""},
                  {"VLAN Configuration"}},
        ImageCase{"pcd_driver.efi", 1, {"pcd_driver registers no package list on the emulated platform"}, {"=="}}),
    [](const auto& info) {
      std::string name = info.param.image;
      return name.substr(0, name.find('.'));
    });

// Alone in a folder the image still boots on the platform (what is missing is named); under a
// name the platform does not boot it is refused.
TEST(DumpPackagesTool, AnImageAloneBootsAndOneThePlatformDoesNotStartIsRefused) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "dump-packages-lone";
  std::filesystem::create_directories(folder);
  for (const char* name : {"vlan_config_driver.efi", "renamed.efi"}) {
    std::filesystem::copy_file(std::string(ZEMA_FIRMWARE_DIR) + "/vlan_config_driver.efi", folder / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  const ToolRun alone = DumpPackages((folder / "vlan_config_driver.efi").string());
  const ToolRun renamed = DumpPackages((folder / "renamed.efi").string());
  std::filesystem::remove_all(folder);
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_NE(alone.out.find("pcd_driver.efi not loaded"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("== package list 2 of vlan_config_driver"), std::string::npos) << alone.out;
  EXPECT_EQ(renamed.status, 1) << renamed.out;
  EXPECT_NE(renamed.out.find("renamed.efi: not started by the platform booted from"), std::string::npos) << renamed.out;
  EXPECT_EQ(renamed.out.find("=="), std::string::npos) << renamed.out;
}

}  // namespace
