// How a batch script is cut into commands.
#include <gtest/gtest.h>

#include "machine/batch.h"

namespace {

// Runs each script through SplitScript and compares the whole list of command texts and line
// numbers, so an extra, missing or reordered command fails too.
struct SplitCase {
  const char* script;
  std::vector<std::pair<std::string, std::size_t>> commands;  // text, line
};

class SplitScriptTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitScriptTest, CommandsAndLines) {
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const zema::ScriptCommand& command : zema::SplitScript(GetParam().script)) {
    got.emplace_back(command.text, command.line);
  }
  EXPECT_EQ(got, GetParam().commands);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SplitScriptTest,
    ::testing::Values(SplitCase{"images; dh", {{"images", 1}, {"dh", 1}}},
                      SplitCase{"  images  \n\n dmpstore\r\n", {{"images", 1}, {"dmpstore", 3}}},
                      SplitCase{"# a comment; dh\nforms # then; pcd", {{"forms", 2}}}, SplitCase{";;  ; \n;", {}},
                      SplitCase{"setup Down  Enter;reset", {{"setup Down  Enter", 1}, {"reset", 1}}},
                      SplitCase{"", {}}));

}  // namespace
