#pragma once

// Probes the integrations run to learn what the machine has: whether a program is on the agent
// search path, the output of a short-lived child within a time limit, and npm's global prefix
// (asked once per process; an installation discards the kept answer).

#include "core/system/agents/agent_env.h"
#include "utils/process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agents {

// The first folder of the agent search path (else the program's PATH) holding `name` as an
// executable regular file. A name with a "/" or an empty name is never looked up.
[[nodiscard]] std::optional<std::filesystem::path> find_on_agent_path(AgentEnvironment const& env,
                                                                      std::string_view name);
[[nodiscard]] bool tool_on_path(AgentEnvironment const& env, std::string_view name);

struct TimedOutput {
  int exit_code = 0;
  std::string stdout_bytes;
};

// Runs the prepared child with stdin on /dev/null, stdout captured and stderr discarded, in a
// session of its own. Nothing when it could not start, was ended by a signal, or was still
// running at `timeout` (its whole process group is then killed).
[[nodiscard]] std::optional<TimedOutput> run_with_timeout(utils::SpawnOptions options, std::chrono::seconds timeout);

// `npm prefix -g` with the agent search path, 5 s at most: the first non-blank line of its
// output, trimmed. Kept for the process once asked, also when there was no answer.
[[nodiscard]] std::optional<std::filesystem::path> npm_global_prefix(AgentEnvironment const& env);
// Forgets the kept answer, so that the next lookup asks npm again.
void discard_npm_global_prefix();

}  // namespace qc::agents
