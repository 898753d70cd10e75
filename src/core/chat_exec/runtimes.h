#pragma once

// Which interpreter runs each chat language on this machine, where the application's own tool
// programs (uv, bun) lie, whether the sandbox works and which user folders exist: computed once
// into the environment snapshot. Also the uv-managed Python 3.12 that chat code uses, prepared on
// first need.

#include "core/chat_exec/mxc.h"

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::state {
class ChatExecState;
}

namespace qc::chat_exec {

// In this order in every list.
enum class ChatExecLanguage : std::uint8_t {
  Python,
  Javascript,
  Typescript,
  Shell,
  Powershell,
  Ruby,
  Perl,
  Php,
  Lua,
  R,
};
inline constexpr std::array kAllLanguages = {
    ChatExecLanguage::Python,     ChatExecLanguage::Javascript, ChatExecLanguage::Typescript, ChatExecLanguage::Shell,
    ChatExecLanguage::Powershell, ChatExecLanguage::Ruby,       ChatExecLanguage::Perl,       ChatExecLanguage::Php,
    ChatExecLanguage::Lua,        ChatExecLanguage::R};

// "python", …, "r".
[[nodiscard]] std::string_view language_name(ChatExecLanguage language);
[[nodiscard]] std::optional<ChatExecLanguage> language_from_name(std::string_view name);
// The script file's extension: py, js, ts, sh, ps1, rb, pl, php, lua, R.
[[nodiscard]] std::string_view language_extension(ChatExecLanguage language);

struct ManagedPython {
  friend bool operator==(ManagedPython const&, ManagedPython const&) = default;
};
// The program follows from the script's extension; bun for JavaScript and TypeScript.
struct ByScriptType {
  std::optional<std::filesystem::path> bun;
  friend bool operator==(ByScriptType const&, ByScriptType const&) = default;
};
struct Interpreter {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(Interpreter const&, Interpreter const&) = default;
};
using ChatExecRuntime = std::variant<ManagedPython, ByScriptType, Interpreter>;

struct UserFolder {
  std::string kind;  // "desktop", "documents", "downloads"
  std::filesystem::path path;
};

struct ChatExecEnvironment {
  bool supported = true;
  std::string os = "linux";
  std::string shell = "sh";
  std::vector<std::filesystem::path> tool_folders;
  std::optional<std::string> host_path;
  std::map<ChatExecLanguage, ChatExecRuntime> runtimes;
  std::vector<ChatExecLanguage> languages;
  SandboxStatus sandbox;
  std::optional<std::filesystem::path> sandbox_program;
  std::vector<UserFolder> user_folders;
};

struct PythonRuntime {
  std::filesystem::path executable;
  std::filesystem::path base_prefix;
};

// The runner's caches, members of ChatExecState. Each lock is held while its content is computed
// (the probe, the Python preparation), so that it is computed once; the commands that wait for it
// run on the blocking pool.
struct EnvSnapshotSlot {
  static constexpr std::string_view state_member = "chat exec environment snapshot";
  std::mutex mutex;
  std::shared_ptr<ChatExecEnvironment const> snapshot;  // guarded by mutex
};
struct PythonRuntimeSlot {
  static constexpr std::string_view state_member = "chat exec python runtime";
  std::mutex mutex;
  std::optional<PythonRuntime> runtime;  // guarded by mutex
};

// What the snapshot is computed from.
struct ChatExecContext {
  platform::Environment const* host = &platform::process_environment();
  std::optional<std::filesystem::path> executable_folder;
  std::optional<std::filesystem::path> resource_folder;
  std::function<tl::expected<std::filesystem::path, std::string>()> data_folder;
};

// The PATH entries, split at ":" (empty entries dropped).
[[nodiscard]] std::vector<std::string> split_path_list(std::string_view path);

// The first `<folder>/<name>` that is a regular file (not a link) of non-zero size.
[[nodiscard]] std::optional<std::filesystem::path> find_program_in_dirs(
    std::vector<std::filesystem::path> const& folders, std::string_view name);
// The first `<entry>/<name>` under an absolute entry that exists (links followed), is no folder
// and can be executed by someone.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                                std::vector<std::string> const& entries);
[[nodiscard]] std::optional<Interpreter> find_first_on_path(std::vector<std::string> const& names,
                                                            std::vector<std::string> const& args,
                                                            std::vector<std::string> const& entries);

// The runtime table of one snapshot.
[[nodiscard]] std::map<ChatExecLanguage, ChatExecRuntime> find_runtimes(
    std::vector<std::filesystem::path> const& tool_folders, std::vector<std::string> const& path_entries);

// Computed on the first call and kept; never fails.
[[nodiscard]] std::shared_ptr<ChatExecEnvironment const> resolve_chat_exec_environment(state::ChatExecState& state,
                                                                                       ChatExecContext const& context);

enum class UvErrorKind : std::uint8_t { Cancelled, TimedOut, NotStarted, Failed };
struct UvError {
  UvErrorKind kind;
  std::string text;  // "cancelled", "uv timed out after <n>s", "could not run uv: <error>", uv's stderr
};
[[nodiscard]] tl::expected<std::string, UvError> run_uv(std::filesystem::path const& uv,
                                                        std::vector<std::string> const& args,
                                                        std::filesystem::path const& cache_folder,
                                                        std::chrono::seconds limit, std::stop_token cancel);

// The stored Python while its executable is a file; else uv finds (and when needed installs) 3.12.
[[nodiscard]] tl::expected<PythonRuntime, std::string> ensure_python_runtime(
    PythonRuntimeSlot& slot, std::filesystem::path const& data_folder,
    std::vector<std::filesystem::path> const& tool_folders, std::stop_token cancel);

}  // namespace qc::chat_exec
