/*
 * Turns JSON values into one fixed text and hashes it with SHA-256, so a call gives the same key
 * whatever order its object members came in. The public functions hand one output string to the
 * helpers, which only append to it: append_value walks the value recursively and passes strings
 * and keys to append_string and floats to append_float. Any change to an emitted byte changes the
 * fingerprints that contain it.
 */
#include "core/agent/policy/fingerprint.h"

#include "utils/digest.h"
#include "utils/json_escape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace qc::agent::policy {

namespace {

// The shortest round-trip digits of a finite double, written as the float printer of the
// original fingerprints wrote them: plain decimals while the decimal point lies within the
// first 16 places (or up to 5 zeros after it), an exponent otherwise.
void append_float(std::string& out, double value) {
  // The longest shortest-form double takes 24 characters, as in -1.7976931348623157e+308, so 64
  // leaves ample room.
  std::array<char, 64> buffer{};
  auto const [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), ec == std::errc() ? static_cast<std::size_t>(end - buffer.data()) : 0);
  if (text.empty()) return;
  // The sign goes out first and the rest works on the magnitude, so negative zero becomes -0.0.
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t const e_at = text.find('e');
  std::string digits;
  for (char const c : text.substr(0, e_at))
    if (c != '.') digits += c;
  // atoi accepts the sign and the padding zero that to_chars writes, so "+02" gives 2.
  int const exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  int const length = static_cast<int>(digits.size());
  // For 1.5 the digits are "15" and the exponent 0, so k is -1 and the point comes after kk = 1
  // digit.
  int const k = exponent - (length - 1);  // value = digits x 10^k
  int const kk = length + k;              // position of the decimal point
  if (digits == "0") {
    out += "0.0";
  } else if (k >= 0 && kk <= 16) {
    // 100 has digits "1" and k = 2, giving 100.0. 1e16 has kk = 17 and takes the exponent form
    // instead.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so kk is less than the digit count and at least one digit follows the
    // point.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1e-5 has kk = -4 and becomes 0.00001; 1e-6 has kk = -5 and falls through to the exponent
    // form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk - 1 equals the parsed exponent, now without plus sign or padding: 1e-7, not 1e-07.
    out += std::to_string(kk - 1);
  }
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char const c : text) {
    // Where char is signed, bytes of non-ASCII characters are negative and would pass the test for
    // controls without this cast.
    auto const byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\')
      utils::append_json_escape(out, byte);
    else
      out += c;
  }
  out += '"';
}

template <class Json>
void append_value(std::string& out, Json const& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers print alike, so 5 has one text however it is stored, while a
      // float 5 prints as 5.0 and differs.
      out += std::to_string(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_float(out, value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_string(out, value.template get_ref<std::string const&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (auto const& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // Holds views and pointers into the value, so sorting copies no member. ordered_json keeps
      // insertion order, so without the sort {"b":1,"a":2} and {"a":2,"b":1} would hash
      // differently.
      std::vector<std::pair<std::string_view, Json const*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      // std::string_view compares as unsigned bytes, which is the order of the UTF-8 bytes.
      std::stable_sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (auto const& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_value(out, *member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string canonical_json_text(nlohmann::ordered_json const& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string canonical_json_text(nlohmann::json const& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string canonical_json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string approval_fingerprint(std::string_view tool, nlohmann::ordered_json const& args) {
  // "args" sorts before "tool", so this hand-built text equals the canonical text of an object
  // with both members, without copying the arguments into one. Tool t with empty arguments gives
  // {"args":{},"tool":"t"}.
  std::string text = "{\"args\":";
  append_value(text, args);
  text += ",\"tool\":";
  append_string(text, tool);
  text += '}';
  return utils::sha256_hex(text);
}

}  // namespace qc::agent::policy
