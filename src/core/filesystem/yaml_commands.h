#pragma once

// read_yaml and write_yaml: YAML files as JSON values, allowed only in the data folder or in the
// core's managed-models root (see model_roots.h), and the conversions they use.
//
// Reading takes exactly one document. Plain scalars follow the YAML 1.2 core schema (null, true
// and false, integers in decimal, 0o octal and 0x hexadecimal, floats; .inf and .nan have no JSON
// form and read as null); quoted scalars and !!str are texts. Mapping keys are texts. A document
// whose aliases expand past kMaxYamlNodes nodes, or that nests deeper than kMaxYamlDepth, is
// refused.
//
// Writing gives one block-style document, object members in the order they came; a text that
// would read back as something else is written quoted.

#include "core/filesystem/model_roots.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qc::filesystem {

inline constexpr std::size_t kMaxYamlDepth = 256;
inline constexpr std::size_t kMaxYamlNodes = 1'000'000;

[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> yaml_to_json(std::string_view text);
[[nodiscard]] tl::expected<std::string, std::string> json_to_yaml(nlohmann::ordered_json const& value);

struct YamlContext {
  std::filesystem::path data_folder;
  state::CoreModelRoot* model_root = nullptr;  // the managed state; not owned
  CoreControlGet* core = nullptr;              // the core link, or none; not owned
};

[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> read_yaml(YamlContext const& context,
                                                                          std::string_view path);
[[nodiscard]] tl::expected<void, std::string> write_yaml(YamlContext const& context, nlohmann::ordered_json const& data,
                                                         std::string_view save_path);

}  // namespace qc::filesystem
