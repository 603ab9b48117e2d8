// The handle database as a Graphviz graph: handles with the protocols on them, the drivers that
// manage controllers, the children they made, and the other open records, as edges.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zema {

class BootedPlatform;

enum class DotView {
  Handles,     // every handle and protocol, every open record (dh)
  DeviceTree,  // the controllers, their drivers and children only (devtree)
};

// The graph in dot's language. Handles are numbered as `dh` numbers them (node hN).
std::string DotGraph(BootedPlatform& machine, DotView view);
// `--dot FILE` of dh and devtree: the graph written to FILE; the reason when it is not.
std::optional<std::string> WriteDotCommand(BootedPlatform& machine, DotView view, std::string_view arguments);

}  // namespace zema
