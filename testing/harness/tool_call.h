#pragma once

// The harness's tool mode: one agent tool call through the real dispatcher, in a working folder
// of its own, with gates that answer as told and report what they were asked, one JSON object a
// line:
//
//   {"kind":"folder_access_requested","request":{...}}   a folder outside the roots was asked for
//   {"kind":"approval_requested","request":{...}}        the call asked for approval
//   {"kind":"outcome","outcome":{"status":...,"summary":...,"details":...}}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qc::harness {

enum class ApprovalScript { AllowOnce, AlwaysAllow, Deny };
enum class FolderScript { Allow, Deny };

struct ToolCallOptions {
  std::string tool;
  std::string arguments = "{}";  // JSON text
  ApprovalScript approve = ApprovalScript::Deny;
  FolderScript folder = FolderScript::Deny;
  std::filesystem::path working_folder;  // must exist
  // Loopback stub servers the web tools may reach: each name resolves to 127.0.0.1 and that
  // port, which the URL guard then lets through (nothing else on loopback, nothing off it).
  std::vector<std::pair<std::string, std::uint16_t>> web_stubs{};
  // The data folder whose skills skill.run_script may run; none: the call has no skills.
  std::optional<std::filesystem::path> skills_data_folder{};
  // The thread collection of the document tools: the vector store's folder and its name.
  std::optional<std::pair<std::filesystem::path, std::string>> collection{};
  // A running embedding server, mirrored as the "sentence-transformer-mini" session the
  // document search asks.
  std::optional<std::uint16_t> embedding_port{};
};

struct ToolCallRun {
  std::vector<std::string> lines;  // the outcome's last
  bool ok = false;                 // the outcome's status is "ok"
};

// Runs the call; invalid JSON arguments give an error outcome.
[[nodiscard]] ToolCallRun run_tool_call(ToolCallOptions const& options);

// qc-harness tool [--approve allow_once|always_allow|deny] [--folder allow|deny] [--cwd <dir>]
//   [--web-stub <name>=<port>]... [--skills <data folder>] [--collection <db folder>=<name>]
//   [--embedding-port <port>] <name> [<json>]; `keep` keeps the temporary working folder. Exit
//   status 0 for an ok outcome, 1 for any other outcome, 2 for a usage error.
[[nodiscard]] int tool_main(std::vector<std::string> const& args, bool keep);

}  // namespace qc::harness
