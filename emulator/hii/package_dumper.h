// A package list as text, for a developer to see what a module registers: each formset as an
// indented tree with prompts and help resolved from the list's string packages, then every
// language's strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/base/error.h"

namespace zema {

// An Error when the list cannot be split into packages; a forms or string package
// that cannot be read is shown as such, with the reason, and the rest is still printed.
// `language` picks the texts the forms show (the first language when the list lacks it).
Result<std::string> DumpPackageList(const std::uint8_t* data, std::size_t size, const std::string& language = "en-US");

}  // namespace zema
