#pragma once

// The one JSON string escape of the hand-written JSON writers (the approval fingerprint's
// canonical text and the agent session file), written as serde and nlohmann write it.

#include <string>

namespace qc::utils {

// Appends the escape of a byte that a JSON string must escape ('"', '\\' or a control character
// below 0x20): the short forms \b \f \n \r \t, else \u00XX in lower-case hex.
void append_json_escape(std::string& out, unsigned char c);

}  // namespace qc::utils
