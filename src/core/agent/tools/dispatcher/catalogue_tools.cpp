/*
 * Answers four tools from turn state and derives filtered lists from the catalogue and the skills.
 * The tool bodies check their argument first and report a bad one as an error outcome;
 * register_catalogue_tools ties them to their names. A viewed rare tool travels from run_tool_view
 * into the turn's shared loaded_tools list, and loaded_tool_names picks from such a list the names
 * that still resolve. The list builders keep no state and preserve the order of their input.
 */
#include "core/agent/tools/dispatcher/catalogue_tools.h"

#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/prompt/prompt_tail.h"
#include "core/agent/prompt/tool_call_grammar.h"
#include "core/agent/tools/tool_args.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agent::tools {

namespace {

std::string unknown_tool(std::string_view name) { return fmt::format("Unknown tool: {}", name); }

// An absent set disables nothing, so callers need no special case for a turn without one.
bool is_disabled(std::optional<ToolNameSet> const& disabled, std::string_view name) {
  return disabled && disabled->contains(name);
}

}  // namespace

ToolOutcome run_tool_view(ToolCallPayload const& call, ToolContext& context) {
  // 1. The name.
  auto name = require_string_arg(call.args, "name");
  if (!name) return error_outcome(std::move(name).error());
  std::string descriptor;
  // Stays null on the MCP path; step 5 uses that to choose between the two answer forms.
  runtime::ToolSpec const* spec = nullptr;
  if (name->starts_with("mcp.")) {
    // 2. An MCP tool of this turn.
    prompt::McpCatalogEntry const* entry =
        context.mcp_registry != nullptr ? context.mcp_registry->find(*name) : nullptr;
    // A missing registry and a name the registry lacks give the same answer.
    if (entry == nullptr) return error_outcome(unknown_tool(*name));
    // The replace handler keeps invalid UTF-8 in a schema from making dump throw; the indent of -1
    // keeps the schema on one line.
    descriptor =
        fmt::format("{} {}\n{}", entry->name, entry->input_schema.dump(-1, ' ', false, Json::error_handler_t::replace),
                    entry->description.value_or(""));
  } else {
    // 3. A built-in tool; a common one already shows in full.
    spec = runtime::find_tool_spec(*name);
    if (spec == nullptr) return error_outcome(unknown_tool(*name));
    // Returns before the list is touched, so viewing a common tool never pushes a rare one out.
    if (!spec->loadable)
      return ok_outcome(fmt::format("Tool `{}` already has its full schema in the stable tool catalog", *name));
  }
  // 4. The loaded-tools list, most recent last, at most 8.
  bool was_loaded = false;
  {
    LoadedTools& loaded = *context.loaded_tools;
    // Search, erase and append must share one lock: two views of the same new name could otherwise
    // both miss it and add it twice.
    std::lock_guard const lock(loaded.mutex);
    auto it = std::find(loaded.names.begin(), loaded.names.end(), *name);
    // Kept as a bool because the changes below invalidate the iterator and the answer is worded
    // after the lock is released.
    was_loaded = it != loaded.names.end();
    if (was_loaded) loaded.names.erase(it);
    // Erasing first turns a repeat into a move to the end: viewing a in [a, b, c] gives [b, c, a].
    // A ninth distinct name drops the front one.
    loaded.names.push_back(*name);
    while (loaded.names.size() > LoadedTools::kMaxNames) loaded.names.erase(loaded.names.begin());
  }
  std::string_view const status = was_loaded ? "already loaded; refreshed LRU position" : "loaded";
  // 5. The answer.
  if (spec != nullptr)
    return ok_outcome(fmt::format("{}: {} {}\n{}", status, spec->name, spec->signature, spec->description));
  return ok_outcome(fmt::format("{}: {}", status, descriptor));
}

ToolOutcome run_skill_view(ToolCallPayload const& call, ToolContext& context) {
  auto name = require_string_arg(call.args, "name");
  if (!name) return error_outcome(std::move(name).error());
  // A turn without a handler answers as if the skill were unavailable; the name has been checked
  // by then, so an empty one gets the argument error either way.
  if (!context.apply_skill_view)
    return error_outcome(fmt::format("Skill `{}` is missing, disabled, incompatible, or unavailable", *name));
  return context.apply_skill_view(*name);
}

// The called name picks the argument key, and every name but `reply` reads `summary`. A text of
// blanks passes; an empty one does not.
ToolOutcome run_terminal_tool(ToolCallPayload const& call, ToolContext&) {
  auto text = require_string_arg(call.args, call.tool == "reply" ? "text" : "summary");
  if (!text) return error_outcome(std::move(text).error());
  return ok_outcome(std::move(*text));
}

void register_catalogue_tools(ToolBodies& bodies) {
  bodies.add("tool.view", run_tool_view);
  bodies.add("skill.view", run_skill_view);
  bodies.add("reply", run_terminal_tool);
  bodies.add("finish", run_terminal_tool);
}

std::string skill_runtime_contract(std::span<std::string const> script_names) {
  // Joining no names would leave the sentence below with an empty list, hence the separate text.
  if (script_names.empty())
    return "## Runtime execution contract\nThis skill declares no bundled scripts. Never call `skill.run_script` for "
           "it. Use its declared tools directly; external CLI commands use `os.shell.run` with the executable in "
           "`cmd` and command-line tokens in the separate `args` array.";
  std::string names;
  for (std::string const& name : script_names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt::format(
      "## Runtime execution contract\n`skill.run_script.script` must be exactly one of these bundled filenames: {}. "
      "Put command-line arguments in the separate `args` array; never put a command line in `script`.",
      names);
}

// The pointers refer to the catalogue's own rows, which is why the loop must bind by reference.
std::vector<ToolSpec const*> enabled_tool_entries(std::optional<ToolNameSet> const& disabled) {
  std::vector<ToolSpec const*> out;
  for (ToolSpec const& spec : runtime::kToolCatalogue)
    if (!is_disabled(disabled, spec.name)) out.push_back(&spec);
  return out;
}

std::vector<ToolSpec const*> flagged_entries() {
  std::vector<ToolSpec const*> out;
  for (ToolSpec const& spec : runtime::kToolCatalogue)
    if (spec.loadable) out.push_back(&spec);
  return out;
}

std::vector<ToolSpec const*> unflagged_entries() {
  std::vector<ToolSpec const*> out;
  for (ToolSpec const& spec : runtime::kToolCatalogue)
    if (!spec.loadable) out.push_back(&spec);
  return out;
}

// The disabled set applies to `first` alone, and duplicates stay: [a, b] with b disabled, then [b,
// c], gives [a, b, c].
std::vector<std::string> enabled_tool_names(std::span<std::string const> first,
                                            std::optional<ToolNameSet> const& disabled,
                                            std::span<std::string const> second) {
  std::vector<std::string> out;
  for (std::string const& name : first)
    if (!is_disabled(disabled, name)) out.push_back(name);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::vector<std::string> tools_without_skill_tools(std::span<std::string const> names, bool has_skills) {
  std::vector<std::string> out;
  for (std::string const& name : names)
    if (has_skills || (name != "skill.view" && name != "skill.run_script")) out.push_back(name);
  return out;
}

// Common catalogue tools are left out; `second` is neither filtered nor deduplicated.
std::vector<std::string> grammar_tool_literals(std::optional<ToolNameSet> const& disabled,
                                               std::span<std::string const> second) {
  std::vector<std::string> out;
  for (ToolSpec const& spec : runtime::kToolCatalogue)
    if (spec.loadable && !is_disabled(disabled, spec.name)) out.push_back(prompt::gbnf_json_name_literal(spec.name));
  for (std::string const& name : second) out.push_back(prompt::gbnf_json_name_literal(name));
  return out;
}

// Without a registry every "mcp." name drops out, and so does a catalogue name that is not
// loadable. The survivors keep their recency order.
std::vector<std::string> loaded_tool_names(std::span<std::string const> loaded,
                                           prompt::McpToolRegistry const* registry) {
  std::vector<std::string> out;
  for (std::string const& name : loaded) {
    if (name.starts_with("mcp.")) {
      if (registry != nullptr && registry->find(name) != nullptr) out.push_back(name);
    } else if (ToolSpec const* spec = runtime::find_tool_spec(name); spec != nullptr && spec->loadable) {
      out.push_back(name);
    }
  }
  return out;
}

// The pointers refer into `skills`, so they must not outlive it or the entries they name.
std::vector<runtime::SkillEntry const*> active_skills(runtime::SkillsCatalogue const& skills) {
  std::vector<runtime::SkillEntry const*> out;
  for (auto const& [name, entry] : skills.skills)
    if (entry.enabled && entry.compatible && entry.unavailable_reasons.empty()) out.push_back(&entry);
  return out;
}

// Follows the order of `selected` and skips unknown names. Whether a skill is enabled or
// compatible is not checked here; active_skills does that.
std::vector<SkillWithContract> skills_with_contract(runtime::SkillsCatalogue const& skills,
                                                    std::span<std::string const> selected) {
  std::vector<SkillWithContract> out;
  for (std::string const& name : selected) {
    auto it = skills.skills.find(name);
    if (it == skills.skills.end()) continue;
    runtime::SkillEntry const& entry = it->second;
    // The contract comes first so that the cut to the length limit takes the end of the body, not
    // the rules.
    std::string const text =
        fmt::format("{}\n\n{}", skill_runtime_contract(entry.manifest.requires_scripts), entry.body);
    out.push_back({entry.manifest.name, entry.manifest.version, prompt::truncate_chars_16000(text)});
  }
  return out;
}

}  // namespace qc::agent::tools
