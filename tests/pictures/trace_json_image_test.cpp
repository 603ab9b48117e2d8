// The call trace as Chrome trace events, from boots of the shipped images: the file parses, each
// track is one image (named by thread_name metadata) whose begin/end events nest and keep time
// order, the calls carry their decoded arguments and results, and the boot's phases are spans.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/memcheck.h"
#include "tests/pictures/picture_run.h"
#include "tests/pictures/trace_events.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zema::testing::ExpectBalancedTracks;
using zema::testing::Tracks;

class TraceJsonTest : public zema::testing::PictureRunTest {
 protected:
  void SetUp() override {
    PictureRunTest::SetUp();
    file = folder / "trace.json";
  }

  // Runs the batch with the events written to `file`, and reads them back.
  json Run(const std::string& script, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--trace-json", file.string()});
    const auto run = Batch(script, more);
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(file);
    json parsed = json::parse(in, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << file << " is not JSON";
    EXPECT_TRUE(parsed.contains("traceEvents"));
    return parsed.is_discarded() ? json::array() : parsed["traceEvents"];
  }

  // The names of the phase track's spans, in the order they began.
  static std::vector<std::string> Phases(const json& events) {
    int phaseTrack = -1;
    for (const auto& [tid, name] : Tracks(events)) {
      if (name == "boot phases") phaseTrack = tid;
    }
    std::vector<std::string> begun;
    for (const json& event : events) {
      if (event["ph"] == "B" && event["tid"] == phaseTrack) begun.push_back(event["name"]);
    }
    return begun;
  }

  fs::path file;
};

TEST_F(TraceJsonTest, BootSetupAndResumeAsTracksAndPhases) {
  // Memcheck does not deliver the instruction trap's faults that a resume needs: no s3 there.
  const bool resume = !zema::testing::UnderMemcheck();
  const json events = Run(resume ? "setup Down; s3" : "setup Down");
  ASSERT_FALSE(events.empty());
  ExpectBalancedTracks(events);
  // One track per image: the resume module is one, whether it runs at boot or in the resume.
  std::multiset<std::string> names;
  for (const auto& [tid, name] : Tracks(events)) names.insert(name);
  for (const char* image :
       {"s3_resume_module", "pcd_driver", "platform_settings_driver", "vlan_config_driver", "health_manager_driver"}) {
    EXPECT_EQ(names.count(image), 1u) << image;
  }
  EXPECT_EQ(names.count("s3_resume_module.efi"), 0u);
  // The phases in the order the boot goes through them, the images' entries inside theirs.
  const std::vector<std::string> phases = Phases(events);
  const std::vector<std::string> expected = {"pre-memory",
                                             "s3_resume_module.efi S3ResumeEntry",
                                             "driver entries",
                                             "pcd_driver.efi ImageEntry",
                                             "platform_settings_driver.efi ImageEntry",
                                             "vlan_config_driver.efi ImageEntry",
                                             "health_manager_driver.efi ImageEntry",
                                             "connect",
                                             "setup",
                                             "sleep",
                                             "resume"};
  EXPECT_EQ(phases, std::vector(expected.begin(), expected.end() - (resume ? 0 : 2)));
}

// The console reads the boot's resolution from the PCD service: the call into the PCD image has
// its decoded token number, its result, and the calls it made inside it.
TEST_F(TraceJsonTest, CallsCarryDecodedArgumentsResultsAndNesting) {
  const json events = Run("setup");
  std::map<int, std::string> tracks = Tracks(events);
  bool found = false;
  for (std::size_t i = 0; i < events.size() && !found; ++i) {
    const json& begin = events[i];
    if (begin["ph"] != "B" || begin["name"] != "Pcd.Get32" || begin["args"].value("TokenNumber", "") != "40") continue;
    found = true;
    EXPECT_EQ(tracks[begin["tid"]], "pcd_driver");
    // Its end on the same track, with the service calls the member made in between.
    std::size_t nested = 0;
    std::size_t depth = 0;
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      const json& event = events[j];
      if (event["tid"] != begin["tid"]) continue;
      if (event["ph"] == "B") {
        depth++;
        nested++;
        continue;
      }
      if (depth > 0) {
        depth--;
        continue;
      }
      EXPECT_EQ(event["name"], "Pcd.Get32");
      EXPECT_EQ(event["args"]["result"], "800");
      break;
    }
    EXPECT_GT(nested, 0u) << "the member's own service calls are not inside it";
  }
  EXPECT_TRUE(found) << "no Pcd.Get32(TokenNumber=40) begin event";
  // An image's service call: the GUID it asks for by name, and the answer at its end.
  bool located = false;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const json& begin = events[i];
    if (begin["ph"] == "B" && begin["name"] == "LocateProtocol" &&
        begin["args"].value("Protocol", "") == "EFI_HII_DATABASE_PROTOCOL_GUID" && tracks[begin["tid"]] != "platform") {
      const json& end = events[i + 1];  // LocateProtocol calls nothing
      EXPECT_EQ(end["ph"], "E");
      EXPECT_EQ(end["args"]["result"], "EFI_SUCCESS");
      EXPECT_TRUE(end["args"].contains("Interface")) << end.dump();
      located = true;
    }
  }
  EXPECT_TRUE(located);
}

TEST_F(TraceJsonTest, FilterOfTraceSelectsTheEvents) {
  const json events = Run("setup", {"--trace", "pcd_driver"});
  ExpectBalancedTracks(events);
  for (const auto& [tid, name] : Tracks(events)) {
    EXPECT_TRUE(name == "pcd_driver" || name == "boot phases") << name;
  }
  EXPECT_FALSE(Phases(events).empty());
}

TEST_F(TraceJsonTest, UnwritableFileIsRefused) {
  const auto run = Batch("images", {"--trace-json", (folder / "no-such" / "t.json").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open the trace event file"), std::string::npos) << run.err;
}

}  // namespace
