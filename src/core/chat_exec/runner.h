#pragma once

// Running a chat's code block: a one-line command (`/bin/sh -c <source>`) or a script file in the
// thread's own work folder `<data folder>/agent-workspace/chat/<threadId>`. A thread of a project
// with a secure environment runs it only inside the sandbox helper; other threads run it as a
// plain child. Runs are registered in ChatExecState under their call id, so that they can be
// cancelled (also by the thread's deletion).

#include "core/chat_exec/runtimes.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::state {
class ChatExecState;
}

namespace qc::chat_exec {

inline constexpr std::size_t kMaxSourceChars = 200000;

enum class ChatExecKind : std::uint8_t { Command, Script };

struct ChatExecRequest {
  std::string callId;
  std::string threadId;
  ChatExecKind kind = ChatExecKind::Command;
  std::optional<ChatExecLanguage> language;
  std::string source;
  std::optional<std::uint64_t> timeoutSeconds;
};

// camelCase keys, unknown keys ignored. Errors: "missing field `<key>`", "invalid type for field
// `<key>`", "unknown variant `<text>` for field `<key>`".
[[nodiscard]] tl::expected<ChatExecRequest, std::string> read_chat_exec_request(nlohmann::ordered_json const& j);

struct ChatExecResult {
  std::optional<std::int32_t> exitCode;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timedOut = false;
  bool cancelled = false;
  std::string sandbox = "none";
  std::string workdir;
  std::uint64_t durationMs = 0;
  std::optional<std::string> hint;
};
[[nodiscard]] nlohmann::ordered_json chat_exec_result_json(ChatExecResult const& result);

// The public part of the snapshot: supported, os, shell, languages, sandbox, userFolders.
[[nodiscard]] nlohmann::ordered_json chat_exec_status_json(ChatExecEnvironment const& environment);

// The twelve variables every run gets (temporary folder, Python packages, bun, no colours).
[[nodiscard]] EnvList chat_exec_child_environment(std::filesystem::path const& work_folder);

// A command needs Python when one of its words (runs of letters, digits, "-", "." and "_"),
// without a trailing ".exe", is python, python3, pip, pip3 or python3.<digits>.
[[nodiscard]] bool command_needs_python(std::string_view command);

// The explanation added to a failed run's output (stdout + "\n" + stderr).
[[nodiscard]] std::optional<std::string> failure_hint(std::string_view os, bool secure, bool network,
                                                      std::string_view output);

// The time limit in seconds: 120 when absent, at least 1, at most 600.
[[nodiscard]] std::uint64_t run_time_limit(std::optional<std::uint64_t> seconds);

[[nodiscard]] tl::expected<ChatExecResult, std::string> chat_exec_run(state::ChatExecState& state,
                                                                      ChatExecContext const& context,
                                                                      ChatExecRequest const& request);

[[nodiscard]] nlohmann::ordered_json chat_exec_status(state::ChatExecState& state, ChatExecContext const& context);

// Signals the run of that call id; false when none runs. Does not wait for it to stop.
[[nodiscard]] bool chat_exec_cancel(state::ChatExecState& state, std::string const& call_id);

}  // namespace qc::chat_exec
