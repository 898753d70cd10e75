#pragma once

// The tool families' bodies, by the exact name they serve (or a name prefix such as "os.git."),
// as the dispatcher routes admitted calls to them. Each family registers its own bodies from
// one `register_…(ToolBodies&)` function; the dispatcher knows no family.

#include "core/agent/tools/tool_context.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools {

// Runs one admitted call and answers its outcome; never throws.
using ToolBody = std::function<ToolOutcome(ToolCallPayload const& call, ToolContext& context)>;

// A skill script call resolved before approval: the command text the shell guard judges, and
// what the approval request shows.
struct ResolvedScript {
  std::string command_text;
  std::string skill;
  std::filesystem::path script_path;
};
using ScriptResolver =
    std::function<tl::expected<ResolvedScript, ToolOutcome>(ToolCallPayload const& call, ToolContext& context)>;

class ToolBodies {
 public:
  // Serves the exact name; a second registration of a name replaces the first.
  void add(std::string name, ToolBody body) { m_exact[std::move(name)] = std::move(body); }
  // Serves every name that starts with the prefix and has no exact body; the longest prefix wins.
  void add_prefix(std::string prefix, ToolBody body) { m_prefixes[std::move(prefix)] = std::move(body); }
  // The resolver admission runs for skill.run_script.
  void set_script_resolver(ScriptResolver resolver) { m_script_resolver = std::move(resolver); }

  // The body that serves the name, or nullptr.
  [[nodiscard]] ToolBody const* find(std::string_view name) const {
    if (auto it = m_exact.find(name); it != m_exact.end()) return &it->second;
    ToolBody const* best = nullptr;
    std::size_t best_length = 0;
    for (auto const& [prefix, body] : m_prefixes) {
      if (name.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
        best = &body;
        best_length = prefix.size();
      }
    }
    return best;
  }
  [[nodiscard]] ScriptResolver const* script_resolver() const {
    return m_script_resolver ? &m_script_resolver : nullptr;
  }

 private:
  std::map<std::string, ToolBody, std::less<>> m_exact;
  std::map<std::string, ToolBody, std::less<>> m_prefixes;
  ScriptResolver m_script_resolver;
};

}  // namespace qc::agent::tools
