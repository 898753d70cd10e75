#pragma once

// Text of a child program's console output.

#include <string>
#include <string_view>

namespace qc::utils {

// Valid UTF-8 is taken as it is; anything else is decoded as UTF-8 with each ill-formed
// sequence replaced by U+FFFD (Linux consoles speak UTF-8; there is no separate console code
// page). Never fails.
[[nodiscard]] std::string decode_console_output(std::string_view bytes);

}  // namespace qc::utils
