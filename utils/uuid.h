#pragma once

// Random (version 4) UUIDs.

#include <string>

namespace qc::utils {

// A new random UUID in lower-case hyphenated form, "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" with
// V one of 8, 9, a, b (RFC 9562 variant), drawn from the secure generator.
[[nodiscard]] std::string uuid_v4();

}  // namespace qc::utils
