// UTF-16 text (the firmware's strings) for the host's messages, reports and files.
#pragma once

#include <string>
#include <string_view>

namespace zema {

// UTF-16 text as UTF-8 (for messages and test output); each code unit on its own.
std::string Utf8(std::u16string_view text);

}  // namespace zema
