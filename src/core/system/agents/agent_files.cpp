/*
 * Reads, compares, writes and removes the JSON configuration files that agent integrations edit.
 * read_json_file keeps three outcomes apart (an error, no file, a document), and
 * read_json_object_file narrows them to an object or an error. text_reads_as and
 * is_vacant_document answer questions about a document without touching the disk, and errors
 * travel as text that names the path.
 */
#include "core/system/agents/agent_files.h"

#include "utils/json5.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <algorithm>
#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

// The cap takes over at a context of 32768: 10000 gives 2500, while 200000 would give 50000 and is
// held at 8192.
std::uint32_t output_token_limit(std::uint32_t context_length) {
  return std::min<std::uint32_t>(context_length / 4, 8192);
}

std::string key_or(ConfigureArgs const& args, std::string_view placeholder) {
  if (args.api_key && !args.api_key->empty()) return *args.api_key;
  return std::string(placeholder);
}

std::optional<std::uint32_t> context_of(ConfigureArgs const& args) {
  if (args.context_length && *args.context_length != 0) return args.context_length;
  return std::nullopt;
}

// The outer level carries a read or parse failure, the inner one a missing file. Callers must test
// both before using the document, since an empty inner value is not an error.
tl::expected<std::optional<Json>, std::string> read_json_file(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(std::move(text).error());
  if (!*text) return std::optional<Json>{};
  std::string_view const body = strip_bom(**text);
  if (utils::trim_whitespace(body).empty()) return std::optional<Json>(Json::object());
  auto parsed = parse_json_text(body);
  if (!parsed)
    return tl::make_unexpected("Could not parse " + path.string() + ": " + parsed.error() +
                               ". Fix or remove the file and try again.");
  return std::optional<Json>(std::move(*parsed));
}

std::optional<std::string> user_file_text(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

bool text_reads_as(std::string_view text, Json const& document) {
  std::string_view const body = strip_bom(text);
  if (utils::trim_whitespace(body).empty()) return document == Json::object();
  // JSON5 reads every JSON and JSONC file the agents' readers accept.
  auto parsed = utils::parse_json5(body);
  return parsed && *parsed == document;
}

tl::expected<Json, std::string> read_json_object_file(fs::path const& path, std::string_view not_object_tail) {
  auto doc = read_json_file(path);
  if (!doc) return tl::make_unexpected(std::move(doc).error());
  if (!*doc) return Json::object();
  if (!(*doc)->is_object())
    return tl::make_unexpected(path.string() + " is not a JSON object" + std::string(not_object_tail));
  return std::move(**doc);
}

tl::expected<void, std::string> write_json_pretty(fs::path const& path, Json const& value) {
  return write_config_file_creating_parent(path, pretty_json(value));
}

tl::expected<void, std::string> remove_file_if_exists(fs::path const& path, std::string_view verb) {
  std::error_code ec;
  fs::remove(path, ec);
  // std::filesystem::remove reports a missing file through its return value and leaves ec clear,
  // so the error code decides alone here.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return tl::make_unexpected(std::string(verb) + " " + path.string() + ": " + utils::os_error(ec).message);
  return {};
}

namespace {
// Scalars, null and empty strings included, count as content: {"b":[]} passes, {"b":null} does
// not.
bool only_empty_containers(Json const& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](Json const& e) { return only_empty_containers(e); });
  if (v.is_object()) {
    for (auto const& [k, e] : v.items())
      if (!only_empty_containers(e)) return false;
    return true;
  }
  return false;
}
}  // namespace

bool is_vacant_document(Json const& value) {
  if (!value.is_object() && !value.is_array()) return false;
  if (value.is_object()) {
    for (auto const& [k, e] : value.items()) {
      // Only a string is skipped, and only at the top level; a "$schema" further down goes through
      // only_empty_containers and makes the document count as used.
      if (k == "$schema" && e.is_string()) continue;
      if (!only_empty_containers(e)) return false;
    }
    return true;
  }
  return only_empty_containers(value);
}

}  // namespace qc::agents
