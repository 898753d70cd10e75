#pragma once

// DeepSeek Harness's patch list (a YAML sequence of patch mappings) split into patches that
// keep the text they were read with, YAML values as JSON under the core schema, and a block
// emitter for the patches and files that are written anew.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

using OrderedJson = nlohmann::ordered_json;

// The single document of `text` as JSON: plain scalars typed by the core schema (null, booleans,
// integers, floats), quoted ones strings; an empty text is null. The error is the parser's.
[[nodiscard]] tl::expected<OrderedJson, std::string> yaml_to_json(std::string_view text);

// Block-style YAML for a value, ending with a line feed; strings are plain when they read back
// as the same string, else double-quoted.
[[nodiscard]] std::string json_to_yaml(OrderedJson const& value);

struct DshPatch {
  OrderedJson value;
  std::optional<std::string> text;  // as read; none for a new or rewritten patch
  std::string trailing;             // blank and comment lines after it
  bool modified = false;
};

struct DshProfile {
  std::string prefix;
  std::vector<DshPatch> patches;
  bool rewrite_all = false;
};

// `path` only names the file in messages.
[[nodiscard]] tl::expected<DshProfile, std::string> split_dsh_profile(std::string_view text, std::string const& path);
[[nodiscard]] std::string dsh_profile_text(DshProfile const& profile);

[[nodiscard]] std::optional<std::size_t> find_dsh_patch(std::vector<DshPatch> const& patches, std::string_view id,
                                                        std::string_view name);
// The patch's mapping for editing (marked modified), or the refusal for a patch whose text
// holds YAML tags.
[[nodiscard]] tl::expected<OrderedJson*, std::string> edit_dsh_patch(DshProfile& profile, std::size_t index,
                                                                     std::string const& path);

// Whether a line that is not a comment holds a token starting with "!".
[[nodiscard]] bool has_yaml_tag(std::string_view text);

}  // namespace qc::agents
