#pragma once

// A script that a skill ships in its `scripts` folder, started through a fixed interpreter chosen
// by its extension, never through a shell: the agent's arguments stay separate argument-vector
// entries. The chat code runner uses the command builder for its script runs.

#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qc::agent::tools {

struct ScriptCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(ScriptCommand const&, ScriptCommand const&) = default;
};

// By the extension after the file name's last dot (ASCII case ignored; a name whose only dot
// leads has none):
//   sh                 bash <script> <args>
//   ps1                pwsh -NoProfile -ExecutionPolicy Bypass -File <script> <args>
//   js, mjs, cjs, ts   <bun> <script> <args>   (bun: `bun_path` when it names a regular file, else "bun")
//   cmd, bat           cmd.exe /C <script> <args>
//   anything else      <script> <args>
[[nodiscard]] ScriptCommand build_skill_script_command(std::filesystem::path const& script,
                                                       std::vector<std::string> const& args,
                                                       std::optional<std::filesystem::path> const& bun_path);

// A resolved skill.run_script call.
struct SkillScriptCall {
  std::string skill;
  std::string script;
  std::filesystem::path skill_dir;
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_ms = 30000;     // within 1000..600000
  std::filesystem::path script_path{};  // canonical, inside the skill's scripts folder
};

inline constexpr std::uint64_t kSkillScriptDefaultTimeoutMs = 30000;
inline constexpr std::uint64_t kSkillScriptMinTimeoutMs = 1000;
inline constexpr std::uint64_t kSkillScriptMaxTimeoutMs = 600000;

// Reads {skill, script, args?, timeout_ms? | timeoutMs?}, finds the skill in `skills` and the
// script among its declared ones, and resolves it inside the skill's own `scripts` folder (which
// must not be a link leading elsewhere). Every failure is the call's error text.
[[nodiscard]] tl::expected<SkillScriptCall, std::string> parse_skill_script_args(
    Json const& call_args, SkillScriptTable const& skills, std::optional<std::filesystem::path> const& bun_path);

// The 16000 bytes that stdout and stderr may give together.
inline constexpr std::size_t kSkillScriptOutputLimit = 16000;

// The tool body: the call resolved against the context's skill table, the script run in the
// skill's folder under its time limit and the run's cancellation, and its output answered as
// "# <skill>/<script>\n<summary>" by the command-output rule.
[[nodiscard]] ToolOutcome run_skill_script(ToolCallPayload const& call, ToolContext& context);

// skill.run_script and the resolver that admission runs before asking for approval.
void register_skill_script_tool(ToolBodies& bodies);

}  // namespace qc::agent::tools
