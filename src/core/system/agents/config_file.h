#pragma once

// Reading and replacing other programs' configuration files, and addressing values inside a
// JSON document by key path.
//
// Every writer replaces the file whole and durably: the bytes go to a temporary file beside the
// target (opened without following links, so a link planted at its predictable name is never
// written through), are flushed to disk, and the temporary file is renamed over the target;
// then the folder is flushed. The target's mode bits are kept (a new file gets 0600, as these
// files hold keys). A symbolic link is followed: the file it points to is replaced and the
// link stays. A file with several hard links is replaced like any other, so a writer that dies
// midway never leaves it torn: the target's name gets the new file, its other names keep the old
// content. On failure the old file stays and the temporary file is removed; the temporary file of
// a writer that was killed (".<name>.quorix-tmp-<pid>", its process gone) is removed by the next
// write of that target.

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

using Json = nlohmann::json;

// Absent (no file), the text, or "<path> is not valid UTF-8. Fix or remove the file and try
// again." / "Could not read <path>: <error>".
[[nodiscard]] tl::expected<std::optional<std::string>, std::string> read_config_text(std::filesystem::path const& path);

// Temporary file ".<name>.quorix-tmp-<pid>"; the folder must exist. "Failed to write <target>: <error>".
[[nodiscard]] tl::expected<void, std::string> write_config_file(std::filesystem::path const& path,
                                                                std::string_view bytes);
// The same, creating the missing folders first ("Failed to create <folder>: <error>").
[[nodiscard]] tl::expected<void, std::string> write_config_file_creating_parent(std::filesystem::path const& path,
                                                                                std::string_view bytes);
// Temporary file ".<name>.quorix-chat-tmp"; creates the folder ("Could not create <folder>:
// <error>"); "Could not follow the link <path>: <error>"; "Could not write <target>: <error>".
[[nodiscard]] tl::expected<void, std::string> write_file_replacing(std::filesystem::path const& path,
                                                                   std::string_view bytes);
// With the mode bits the caller gives (else the target's, else 0600).
[[nodiscard]] tl::expected<void, std::string> write_file_replacing_with_attributes(std::filesystem::path const& path,
                                                                                   std::string_view bytes,
                                                                                   std::optional<mode_t> mode);
// As write_config_file, giving the result the permission bits `mode`.
[[nodiscard]] tl::expected<void, std::string> write_config_file_with_mode(std::filesystem::path const& path,
                                                                          std::string_view bytes, mode_t mode);
// As write_config_file_creating_parent, always with mode 0600 (backups may hold keys).
[[nodiscard]] tl::expected<void, std::string> write_secret_file_creating_parent(std::filesystem::path const& path,
                                                                                std::string_view bytes);

// Test and benchmark aid: while set, the size of every durable write is appended to `sink`
// (nullptr stops it). Not for concurrent use.
void record_durable_writes_for_testing(std::vector<std::size_t>* sink);

// --- JSON ------------------------------------------------------------------------------------

// Pretty form: two-space indentation, members sorted, one final line feed.
[[nodiscard]] std::string pretty_json(Json const& value);

// Strict JSON (a repeated key keeps the last value, nesting bounded). The error gives the line
// and column and the kind of fault, never the text found there.
[[nodiscard]] tl::expected<Json, std::string> parse_json_text(std::string_view text);

// Drops one leading U+FEFF.
[[nodiscard]] std::string_view strip_bom(std::string_view text);

// --- key paths --------------------------------------------------------------------------------

// Segments: a string names an object member; {"id": <text>} selects an array element.
using JsonKeyPath = std::vector<Json>;

[[nodiscard]] JsonKeyPath json_key_path(std::vector<std::string> const& keys);
[[nodiscard]] JsonKeyPath env_key_path(std::string_view name);
[[nodiscard]] Json id_selector(std::string_view id);
[[nodiscard]] bool path_ends_with_id_selector(JsonKeyPath const& path);

[[nodiscard]] Json const* json_value_at_path(Json const& value, JsonKeyPath const& path);
// Creates the containers on the way; each created container's path is added to `created` once.
void set_value_at_path(Json& value, JsonKeyPath const& path, Json new_value, std::vector<JsonKeyPath>& created);
// A selector as last segment removes every matching element; emptied containers stay.
void remove_value_at_path(Json& value, JsonKeyPath const& path);

// --- YAML -------------------------------------------------------------------------------------

// Exactly one document.
[[nodiscard]] tl::expected<YAML::Node, std::string> parse_yaml_documents(std::string_view text);
[[nodiscard]] tl::expected<std::string, std::string> to_yaml_string(YAML::Node const& value);

struct YamlListEntry {
  YAML::Node value;
  std::optional<std::string> text;  // as read, when it came from the file
  bool modified = false;
  std::string trailing;  // text that followed it
};
struct YamlListDocument {
  std::string prefix;
  std::vector<YamlListEntry> entries;
  bool rewrite_all = false;
};
[[nodiscard]] tl::expected<std::string, std::string> yaml_list_to_text(YamlListDocument const& document);

}  // namespace qc::agents
