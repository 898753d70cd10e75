#pragma once

// The approval fingerprint, the one key under which "always allow" answers are remembered, and
// the canonical JSON text it hashes. Both are byte-stable: remembered fingerprints are stored in
// a file and must match the same call in a later run.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qc::agent::policy {

// The canonical text of a JSON value: no white space; object members sorted by the UTF-8 bytes
// of their keys; integers that fit 64 bits in decimal; every other number as the shortest
// 64-bit float text that reads back to the same value, always with a fraction or an exponent
// (1.5, 100.0, 1e300, 1e-7, 1.8446744073709552e19); strings with `\"`, `\\`, `\b`, `\f`,
// `\n`, `\r`, `\t`, `\u00xx` (lower-case hex) for the other controls, and everything else
// (the slash and non-ASCII characters included) as UTF-8.
[[nodiscard]] std::string canonical_json_text(nlohmann::ordered_json const& value);
[[nodiscard]] std::string canonical_json_text(nlohmann::json const& value);

// The text a string becomes inside the canonical form, quotes included.
[[nodiscard]] std::string canonical_json_string(std::string_view text);

// 64 lower-case hex digits of SHA-256 over
// `{"args":` + canonical_json_text(args) + `,"tool":` + the name as a JSON string + `}`.
[[nodiscard]] std::string approval_fingerprint(std::string_view tool, nlohmann::ordered_json const& args);

}  // namespace qc::agent::policy
