#pragma once

// The decoder constraints of a step: a GBNF grammar (llama.cpp's notation) that admits exactly
// the calls a turn may make, each tool with its own argument shape, and the `json_schema`
// response format for clients that take a schema in place of a grammar. Names from outside (MCP
// tools, skills) reach the grammar only through the literal helpers.

#include "core/agent/runtime/skills_catalogue.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

struct GrammarToolRow {
  std::string_view tool;
  std::string_view stem;           // rule names are "<stem>-call" and "<stem>-args"
  std::string_view argument_rule;  // GBNF, verbatim
};

inline constexpr std::size_t kGrammarToolCount = 46;
extern std::array<GrammarToolRow, kGrammarToolCount> const kGrammarToolTable;

inline constexpr std::size_t kSchemaToolCount = 48;
extern std::array<std::string_view, kSchemaToolCount> const kSchemaToolNames;

using DisabledTools = std::set<std::string, std::less<>>;

// The names of the skills that are enabled, compatible and without an unavailability reason, in
// the map's name order.
[[nodiscard]] std::vector<std::string> active_skill_names(runtime::SkillsCatalogue const& catalogue);

struct ToolCallGrammarInputs {
  std::vector<std::string> active_skills{};   // active_skill_names
  bool channel_mode = false;                  // thought-channel markers
  bool think = false;                         // the turn's reasoning setting is on
  std::vector<std::string> mcp_tool_names{};  // registry order
  DisabledTools disabled_tools{};
};

// The grammar text; every rule is one line ending with a line feed.
[[nodiscard]] std::string build_tool_call_grammar(ToolCallGrammarInputs const& inputs);

// The `json_schema` response format.
[[nodiscard]] nlohmann::ordered_json build_tool_call_schema(std::span<std::string const> active_skills,
                                                            DisabledTools const& disabled_tools,
                                                            std::span<std::string const> mcp_tool_names);

// The name as a JSON string, written as a GBNF literal that matches exactly that JSON text.
[[nodiscard]] std::string gbnf_json_name_literal(std::string_view name);
// The text as a GBNF literal that matches exactly the text.
[[nodiscard]] std::string gbnf_text_literal(std::string_view text);
// One character inside "[^" and "]".
[[nodiscard]] std::string gbnf_class_char(char c);

}  // namespace qc::agent::prompt
