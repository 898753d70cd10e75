/*
 * Parses a call's argument text into ordered JSON and puts the command's name in front of the
 * parser's own message on failure.
 */
#include "platform/shell/payload.h"

#include "utils/json_strict.h"

#include <fmt/format.h>

namespace qc::shell {

tl::expected<Json, std::string> parse_call_arguments(std::string_view command, std::string_view body) {
  if (body.empty()) return Json::object();
  auto doc = utils::parse_json_ordered(body);
  if (!doc) return tl::make_unexpected(fmt::format("invalid args for command `{}`: {}", command, doc.error().message));
  return std::move(*doc);
}

}  // namespace qc::shell
