// The handle database of the machine booted from the shipped images, as `dh --dot` and
// `devtree --dot` write it: Graphviz's dot reads each file (its JSON output is read back here)
// and the graph holds the VLAN driver managing each network controller and the child it made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/pictures/picture_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// dot's layout of the file as JSON; a file dot refuses fails the test.
json Layout(const fs::path& file) {
  const std::string command = std::string(ZEMA_DOT) + " -Tjson '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char chunk[4096];
  for (std::size_t got; pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    text.append(chunk, got);
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  EXPECT_EQ(status, 0) << "dot refused " << file << ":\n" << text;
  json parsed = json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return parsed.is_discarded() ? json::object() : parsed;
}

struct Graph {
  std::vector<std::string> labels;  // by node index
  struct Edge {
    std::size_t tail, head;
    std::string label;
  };
  std::vector<Edge> edges;

  explicit Graph(const json& layout) {
    for (const json& node : layout.value("objects", json::array())) labels.push_back(node.value("label", ""));
    for (const json& edge : layout.value("edges", json::array())) {
      edges.push_back({edge["tail"].get<std::size_t>(), edge["head"].get<std::size_t>(), edge.value("label", "")});
    }
  }
  // The one node whose label has the text.
  std::optional<std::size_t> Node(const std::string& text) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].find(text) == std::string::npos) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  }
  std::vector<const Edge*> From(std::size_t tail, const std::string& text) const {
    std::vector<const Edge*> out;
    for (const Edge& edge : edges) {
      if (edge.tail == tail && edge.label.find(text) != std::string::npos) out.push_back(&edge);
    }
    return out;
  }
};

class DotGraphTest : public zema::testing::PictureRunTest {
 protected:
  // The graph that `command --dot FILE` writes, as dot lays it out; a run that fails fails the test.
  Graph Drawn(const std::string& command) {
    const fs::path file = folder / (command + ".dot");
    const auto run = Batch(command + " --dot " + file.string());
    EXPECT_EQ(run.status, 0) << run.err;
    return Graph(Layout(file));
  }

  // Each network controller: managed by the VLAN driver, with one child below its device path.
  static void ExpectVlanTree(const Graph& graph) {
    const std::optional<std::size_t> driver = graph.Node("(image vlan_config_driver.efi)");
    ASSERT_TRUE(driver) << "no single node of the VLAN driver";
    for (const char* controller : {"(network controller 1)", "(network controller 2)"}) {
      const std::optional<std::size_t> node = graph.Node(controller);
      ASSERT_TRUE(node) << controller;
      bool managed = false;
      for (const Graph::Edge* edge : graph.From(*driver, "manages:")) {
        managed = managed || (edge->head == *node && edge->label.find("BY_DRIVER") != std::string::npos);
      }
      EXPECT_TRUE(managed) << "no edge from the VLAN driver to " << controller;
      const std::vector<const Graph::Edge*> children = graph.From(*node, "child:");
      ASSERT_EQ(children.size(), 1u) << controller;
      EXPECT_NE(children[0]->label.find("BY_CHILD_CONTROLLER"), std::string::npos);
      // The child's path extends the controller's: the MAC node of one shows in the other.
      const std::string& parent = graph.labels[*node];
      const std::string mac = parent.substr(parent.find("MAC("), 16);
      EXPECT_NE(graph.labels[children[0]->head].find(mac), std::string::npos) << graph.labels[children[0]->head];
    }
  }
};

TEST_F(DotGraphTest, DeviceTreeHasDriversControllersAndChildren) {
  const Graph graph = Drawn("devtree");
  ExpectVlanTree(graph);
  // The tree leaves out the handles that are neither devices nor drivers of one.
  EXPECT_FALSE(graph.Node("(image pcd_driver.efi)")) << "the PCD driver manages nothing";
}

TEST_F(DotGraphTest, HandleGraphHasProtocolsAndEveryOpenRecord) {
  const Graph graph = Drawn("dh");
  ExpectVlanTree(graph);
  // Every handle, with its protocols as fields of its record.
  const std::optional<std::size_t> pcd = graph.Node("(image pcd_driver.efi)");
  ASSERT_TRUE(pcd);
  EXPECT_NE(graph.labels[*pcd].find("|EFI_LOADED_IMAGE_PROTOCOL|"), std::string::npos) << graph.labels[*pcd];
  // Opens that are not the driver model's: the VLAN driver reads its controllers' device paths.
  const std::optional<std::size_t> driver = graph.Node("(image vlan_config_driver.efi)");
  ASSERT_TRUE(driver);
  EXPECT_FALSE(graph.From(*driver, "EFI_DEVICE_PATH_PROTOCOL GET_PROTOCOL").empty());
  // The numbering is dh's: handle h1 of the text listing is node "h1" of the graph.
  const auto listing = Batch("dh");
  const std::size_t first = listing.out.find("\nh1 (");
  ASSERT_NE(first, std::string::npos) << listing.out;
  const std::string name = listing.out.substr(first + 1, listing.out.find('\n', first + 1) - first - 1);
  EXPECT_TRUE(graph.Node(name + "\\n") || graph.Node(name + "|")) << name;
}

TEST_F(DotGraphTest, DotNeedsAFile) {
  for (const char* script : {"devtree --dot", "dh --dot", "dh --dots x"}) {
    const auto run = Batch(script);
    EXPECT_EQ(run.status, 1) << script;
    EXPECT_NE(run.err.find("expected --dot FILE"), std::string::npos) << script << ": " << run.err;
  }
  const auto unwritable = Batch("dh --dot " + (folder / "none" / "x.dot").string());
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

}  // namespace
