// Parameterised cases that carry a `name`: each instance is named after it, and gtest prints the
// case as its name (the padding bytes of a case are nothing to show, nor to read under memcheck).
// A test file brings PrintTo into the unnamed namespace of its cases (using zema::testing::PrintTo),
// where gtest's lookup finds it.
#pragma once

#include <ostream>
#include <string>

namespace zema::testing {

inline constexpr auto ByName = [](const auto& info) { return std::string(info.param.name); };

template <typename CASE>
concept NamedCase = requires(const CASE& c) {
  c.name;
};

template <NamedCase CASE>
void PrintTo(const CASE& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace zema::testing
