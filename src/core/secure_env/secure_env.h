#pragma once

// The secure environments of projects, kept in `<data folder>/secure-environments.json`:
//
//   {
//     "version": 1,
//     "projects": {                      ascending byte order of the project ids
//       "<project id>": {
//         "folders": [{"path": "/abs/folder", "canEdit": true}, ...],   the user's order
//         "network": false,
//         "allowedMcpServers": ["filesystem", ...]
//       }
//     }
//   }
//
// Paths and server names are stored exactly as the user gave them; checks canonicalise or trim
// copies only. Nothing is cached: every call reads the file afresh, and a change is written whole
// through a temporary file, so readers see the old or the new content. A damaged or newer file is
// never overwritten. The file work runs on the caller's (blocking) thread.

#include "core/agent/policy/replace_through_temp.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::secure_env {

inline constexpr std::uint32_t kSecureEnvironmentsVersion = 1;
inline constexpr std::size_t kMaxProjectIdBytes = 128;
inline constexpr std::size_t kMaxFolders = 32;
inline constexpr std::size_t kMaxServers = 64;
inline constexpr std::size_t kMaxServerNameBytes = 256;
inline constexpr std::size_t kMaxNesting = 128;

struct SecureFolder {
  std::string path;
  bool canEdit = false;
  friend bool operator==(SecureFolder const&, SecureFolder const&) = default;
};

struct SecureEnvironment {
  std::vector<SecureFolder> folders;
  bool network = false;
  std::vector<std::string> allowedMcpServers;
  friend bool operator==(SecureEnvironment const&, SecureEnvironment const&) = default;
};

using ProjectEnvironments = std::map<std::string, SecureEnvironment>;  // byte order of the ids

struct SecureEnvironmentsFile {
  std::uint32_t version = kSecureEnvironmentsVersion;
  ProjectEnvironments projects;
  friend bool operator==(SecureEnvironmentsFile const&, SecureEnvironmentsFile const&) = default;
};

// The process-wide lock of the file's writers, as a member of the application state.
struct SecureEnvironmentsLock {
  static constexpr std::string_view state_member = "secure environments lock";
  std::mutex mutex;
};

// <data folder>/secure-environments.json
[[nodiscard]] std::filesystem::path secure_environments_path(std::filesystem::path const& data_folder);

// One record from JSON (the command's argument): `folders` required, each with `path` and
// `canEdit`; `network` false and `allowedMcpServers` empty when absent; unknown keys ignored. The
// error is the reader's reason ("missing field `folders`", "invalid type for field `network`...").
[[nodiscard]] tl::expected<SecureEnvironment, std::string> read_secure_environment(nlohmann::ordered_json const& j);
[[nodiscard]] nlohmann::ordered_json secure_environment_json(SecureEnvironment const& environment);
// The `projects` map as the list command answers it.
[[nodiscard]] nlohmann::ordered_json projects_json(ProjectEnvironments const& projects);

// The file's text (two-space indent, no final newline) and its reader. Reader errors: "The secure
// environments file is damaged: <reason>" (not JSON, nested deeper than 128, a field given twice in
// one record, a missing or mistyped field, text after the value; a project id given twice keeps
// its last entry), "Unsupported secure environments version: <n>".
[[nodiscard]] std::string serialize_secure_environments(SecureEnvironmentsFile const& file);
[[nodiscard]] tl::expected<SecureEnvironmentsFile, std::string> parse_secure_environments(std::string_view text);

// The whole file; a missing one is empty (and is not created). Errors: "Could not read the secure
// environments: <error>" and the reader's.
[[nodiscard]] tl::expected<SecureEnvironmentsFile, std::string> read_secure_environments(
    std::filesystem::path const& data_folder);

// Checks the id and the environment (folders canonicalised for the checks), then, under `lock`,
// stores it under the project id, replacing the old entry whole; an absent environment removes the
// entry (an absent entry writes nothing). The first failed check is answered and nothing is read
// or written: "Invalid project id", "A project can have at most 32 folders", "Invalid list of
// allowed MCP servers", "Not an absolute folder path: <path>", "Folder not found: <path>", "Not a
// folder: <path>", "A whole drive cannot be a project folder: <path>", "The app's own data folder
// cannot be part of a project: <path>", "Folder added twice: <path>" (each with the path as
// given); then the reading errors, the operating system's text when the data folder cannot be
// created, "Could not save the secure environment: <error>".
[[nodiscard]] tl::expected<void, std::string> secure_env_set(SecureEnvironmentsLock& lock,
                                                             std::filesystem::path const& data_folder,
                                                             std::string_view project_id,
                                                             std::optional<SecureEnvironment> const& environment,
                                                             agent::policy::ReplaceStepHook const& hook = {});

// The projects map of the file (no lock: the file is only ever replaced whole).
[[nodiscard]] tl::expected<ProjectEnvironments, std::string> secure_env_list(std::filesystem::path const& data_folder);

// The environment of the thread's project ("/metadata/project/id" of its thread.json, a text), or
// nothing: no thread.json, no project, or a project without an entry. Errors: "threadId must be a
// safe single path component" (checked before any file is read), "Could not read the thread:
// <error>", the reading errors of the file.
[[nodiscard]] tl::expected<std::optional<SecureEnvironment>, std::string> secure_environment_for_thread(
    std::filesystem::path const& data_folder, std::string_view thread_id);

}  // namespace qc::secure_env
