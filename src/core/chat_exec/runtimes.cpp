/*
 * Works out what can run chat code on this machine and prepares the Python it uses.
 * resolve_chat_exec_environment builds one snapshot under its slot's lock: tool folders first,
 * then PATH, and from these two the runtime table, followed by the sandbox probe and the user
 * folders. Python is entered in that table as soon as uv is found, without running it. The slow
 * part is left to ensure_python_runtime, which drives uv through run_uv and keeps its result in a
 * slot with a lock of its own.
 */
#include "core/chat_exec/runtimes.h"

#include "core/state/app_state.h"
#include "platform/known_folders/user_dirs.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>

namespace qc::chat_exec {

namespace fs = std::filesystem;
namespace tools = agent::tools;

namespace {

struct LanguageInfo {
  ChatExecLanguage language;
  std::string_view name;
  std::string_view extension;
};
// The rows must stand in the order of ChatExecLanguage, because language_name and
// language_extension use the enum value as the index: Shell is 3 and so reads the fourth row. A
// language added to the enum needs its row at the same position, or names shift or the read goes
// past the end.
constexpr LanguageInfo kLanguages[] = {
    {ChatExecLanguage::Python, "python", "py"},
    {ChatExecLanguage::Javascript, "javascript", "js"},
    {ChatExecLanguage::Typescript, "typescript", "ts"},
    {ChatExecLanguage::Shell, "shell", "sh"},
    {ChatExecLanguage::Powershell, "powershell", "ps1"},
    {ChatExecLanguage::Ruby, "ruby", "rb"},
    {ChatExecLanguage::Perl, "perl", "pl"},
    {ChatExecLanguage::Php, "php", "php"},
    {ChatExecLanguage::Lua, "lua", "lua"},
    {ChatExecLanguage::R, "r", "R"},
};

}  // namespace

std::string_view language_name(ChatExecLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)].name;
}

std::string_view language_extension(ChatExecLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)].extension;
}

// The comparison is exact, so "r" is found while "R" and "Python" give nullopt.
std::optional<ChatExecLanguage> language_from_name(std::string_view name) {
  for (LanguageInfo const& info : kLanguages)
    if (info.name == name) return info.language;
  return std::nullopt;
}

std::vector<std::string> split_path_list(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start may equal the size after a trailing ":"; substr is still valid there and gives an empty
  // part. "/bin::/usr/bin:" has parts at 0, 5, 6 and 15, of which those at 5 and 15 are empty,
  // leaving /bin and /usr/bin.
  while (start <= path.size()) {
    std::size_t const end = path.find(':', start);
    std::string_view const part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> find_program_in_dirs(std::vector<fs::path> const& folders, std::string_view name) {
  for (fs::path const& folder : folders) {
    fs::path const candidate = folder / std::string(name);
    struct stat st {};
    // lstat looks at the entry itself, so a link fails S_ISREG whatever it points to, and the
    // search goes on in the next folder.
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name, std::vector<std::string> const& entries) {
  for (std::string const& entry : entries) {
    if (entry.empty() || entry.front() != '/') continue;  // a relative entry would depend on the current folder
    fs::path const candidate = fs::path(entry) / std::string(name);
    struct stat st {};
    // stat follows links, so a dangling link fails here and the next entry is tried. One execute
    // bit of owner, group or others is enough: mode 0700 passes, 0644 does not.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
      return candidate;
  }
  return std::nullopt;
}

// The order of the names outranks the order of PATH: for lua and luajit, a lua in the last entry
// beats a luajit in the first. The args are stored unchanged beside the program found.
std::optional<Interpreter> find_first_on_path(std::vector<std::string> const& names,
                                              std::vector<std::string> const& args,
                                              std::vector<std::string> const& entries) {
  for (std::string const& name : names)
    if (auto found = find_on_path(name, entries)) return Interpreter{*found, args};
  return std::nullopt;
}

// A language without a usable program gets no key at all, so callers tell availability by looking
// it up. The searches look at files and start nothing.
std::map<ChatExecLanguage, ChatExecRuntime> find_runtimes(std::vector<fs::path> const& tool_folders,
                                                          std::vector<std::string> const& path_entries) {
  using L = ChatExecLanguage;
  // Sorted by enum value, which is what puts build_environment's language list in the fixed order,
  // whatever the order of the inserts below.
  std::map<L, ChatExecRuntime> runtimes;
  auto put = [&](L language, std::optional<Interpreter> found) {
    if (found) runtimes.emplace(language, std::move(*found));
  };
  // Python depends on uv in a tool folder alone; a python on PATH is not considered.
  if (find_program_in_dirs(tool_folders, "uv")) runtimes.emplace(L::Python, ManagedPython{});
  std::optional<fs::path> bun = find_program_in_dirs(tool_folders, "bun");
  // A bun in the tool folders goes before one on PATH.
  if (!bun) bun = find_on_path("bun", path_entries);
  std::optional<Interpreter> const deno = find_first_on_path({"deno"}, {"run", "--allow-all", "--quiet"}, path_entries);
  if (bun) {
    runtimes.emplace(L::Javascript, ByScriptType{bun});
    runtimes.emplace(L::Typescript, ByScriptType{bun});
  } else {
    // Without bun, deno serves both languages and node is a fallback for JavaScript alone. On a
    // machine with just node, Javascript becomes an Interpreter without arguments and Typescript
    // stays out of the table.
    put(L::Javascript, deno ? deno : find_first_on_path({"node"}, {}, path_entries));
    put(L::Typescript, deno);
  }
  // Entered without any search, so the table is never empty.
  runtimes.emplace(L::Shell, ByScriptType{});
  // PowerShell exists on Linux only as `pwsh`.
  if (find_on_path("pwsh", path_entries)) runtimes.emplace(L::Powershell, ByScriptType{});
  put(L::Ruby, find_first_on_path({"ruby"}, {}, path_entries));
  put(L::Perl, find_first_on_path({"perl"}, {}, path_entries));
  put(L::Php, find_first_on_path({"php"}, {}, path_entries));
  put(L::Lua, find_first_on_path({"lua", "luajit"}, {}, path_entries));
  put(L::R, find_first_on_path({"Rscript"}, {}, path_entries));
  return runtimes;
}

namespace {

std::shared_ptr<ChatExecEnvironment const> build_environment(ChatExecContext const& context) {
  auto env = std::make_shared<ChatExecEnvironment>();
  // 2. Tool folders: the program's own folder, then the resource folder's bin.
  std::vector<fs::path> candidates;
  if (context.executable_folder) candidates.push_back(*context.executable_folder);
  if (context.resource_folder) candidates.push_back(*context.resource_folder / "resources" / "bin");
  for (fs::path const& c : candidates) {
    std::error_code ec;
    // With the error code a missing or unreadable folder counts as no directory instead of
    // throwing.
    if (!fs::is_directory(c, ec)) continue;
    // There are at most two candidates, so comparing with the last one kept is enough to drop a
    // duplicate.
    if (!env->tool_folders.empty() && env->tool_folders.back() == c) continue;
    env->tool_folders.push_back(c);
  }
  // 3. The host's PATH now.
  env->host_path = context.host->get("PATH");
  std::vector<std::string> const entries =
      env->host_path ? split_path_list(*env->host_path) : std::vector<std::string>{};
  // 4. Runtimes.
  env->runtimes = find_runtimes(env->tool_folders, entries);
  // 5. The sandbox.
  ProbeInputs probe{
      context.resource_folder,
      context.data_folder ? context.data_folder() : tl::expected<fs::path, std::string>(tl::unexpect, "no data folder"),
      context.host};
  // An unset data_folder was turned into an error value above, because calling an empty
  // std::function throws. The probe receives that error as one of its inputs.
  SandboxProbeResult result = probe_windows_sandbox(probe);
  env->sandbox = std::move(result.status);
  env->sandbox_program = std::move(result.program);
  // 6. User folders that exist.
  using platform::UserDir;
  for (auto [which, kind] : {std::pair{UserDir::Desktop, "desktop"}, std::pair{UserDir::Documents, "documents"},
                             std::pair{UserDir::Downloads, "downloads"}}) {
    auto folder = platform::user_dir(*context.host, which);
    std::error_code ec;
    // Two layers are unwrapped, the lookup's result and the path inside it, before the folder is
    // tested on disk.
    if (folder && *folder && fs::is_directory(**folder, ec)) env->user_folders.push_back({kind, **folder});
  }
  // 7. Languages in the language order.
  for (auto const& [language, runtime] : env->runtimes) env->languages.push_back(language);
  return env;
}

}  // namespace

// The context counts on the first call only; later calls get the stored snapshot even if PATH or
// the installed programs have changed since. The snapshot is const and shared, so callers can read
// it after the lock is released.
std::shared_ptr<ChatExecEnvironment const> resolve_chat_exec_environment(state::ChatExecState& state,
                                                                         ChatExecContext const& context) {
  auto slot = state.member<EnvSnapshotSlot>();
  std::lock_guard const lock(slot->mutex);
  if (!slot->snapshot) slot->snapshot = build_environment(context);
  return slot->snapshot;
}

// On success the output is returned as uv printed it, line end included, so callers trim it.
// Cancellation and timeout are tested before the exit code, so that a run stopped for either
// reason is not reported as a failure of uv itself.
tl::expected<std::string, UvError> run_uv(fs::path const& uv, std::vector<std::string> const& args,
                                          fs::path const& cache_folder, std::chrono::seconds limit,
                                          std::stop_token cancel) {
  tools::ProcessLaunch launch{uv, args};
  launch.env = {{"UV_CACHE_DIR", cache_folder.string()}, {"UV_NO_PROGRESS", "1"}};
  auto ran = tools::run_process(launch, limit, std::move(cancel));
  if (!ran) {
    // Keeps just the cause after the first "`: " of the launch error; the mark is three characters
    // long, hence the + 3. A text without it is kept whole.
    std::size_t const colon = ran.error().find("`: ");
    std::string const cause = colon == std::string::npos ? ran.error() : ran.error().substr(colon + 3);
    return tl::make_unexpected(UvError{UvErrorKind::NotStarted, "could not run uv: " + cause});
  }
  if (ran->cancelled) return tl::make_unexpected(UvError{UvErrorKind::Cancelled, "cancelled"});
  if (ran->timed_out)
    return tl::make_unexpected(UvError{UvErrorKind::TimedOut, fmt::format("uv timed out after {}s", limit.count())});
  if (ran->exit_code != 0)
    return tl::make_unexpected(UvError{UvErrorKind::Failed, std::string(utils::trim_whitespace(ran->stderr_text))});
  return std::move(ran->stdout_text);
}

namespace {

bool names_regular_file(fs::path const& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Cancelled is kept apart from No because No makes ensure_python_runtime start an install.
enum class Found : std::uint8_t { Yes, No, Cancelled };

// Asks uv for a 3.12 that uv itself manages, leaving system interpreters out. A timeout, a failed
// start or a failing exit code all count as No, and executable is written only on Yes.
Found find_python(fs::path const& uv, fs::path const& cache, std::stop_token cancel, fs::path& executable) {
  auto out = run_uv(uv, {"python", "find", "--no-project", "--python-preference", "only-managed", "3.12"}, cache,
                    std::chrono::seconds(60), std::move(cancel));
  if (!out) return out.error().kind == UvErrorKind::Cancelled ? Found::Cancelled : Found::No;
  fs::path const path(std::string(utils::trim_whitespace(*out)));
  // Output alone is not enough: the path has to name a file that is there now.
  if (path.empty() || !names_regular_file(path)) return Found::No;
  executable = path;
  return Found::Yes;
}

}  // namespace

// The lock is held through all steps, whose limits add up to 60 + 900 + 60 + 30 = 1050 seconds at
// most. A caller that waited for a successful preparation then gets the stored runtime at once.
// The slot is written only after the last step, so a failed or cancelled attempt stores nothing
// and the next call starts again.
tl::expected<PythonRuntime, std::string> ensure_python_runtime(PythonRuntimeSlot& slot, fs::path const& data_folder,
                                                               std::vector<fs::path> const& tool_folders,
                                                               std::stop_token cancel) {
  // 1. One preparation at a time.
  std::lock_guard const lock(slot.mutex);
  // 2. The stored runtime while its program still is a file.
  if (slot.runtime && names_regular_file(slot.runtime->executable)) return *slot.runtime;
  // 3. uv among the tool folders.
  std::optional<fs::path> const uv = find_program_in_dirs(tool_folders, "uv");
  if (!uv) return tl::make_unexpected(std::string("Python needs the bundled uv, which this build does not include"));
  fs::path const cache = data_folder / ".uvx";
  // 4. Find, 5. else install and find again.
  fs::path executable;
  Found found = find_python(*uv, cache, cancel, executable);
  if (found == Found::Cancelled) return tl::make_unexpected(std::string("Cancelled"));
  if (found == Found::No) {
    auto installed = run_uv(*uv, {"python", "install", "3.12"}, cache, std::chrono::seconds(900), cancel);
    if (!installed)
      return tl::make_unexpected(fmt::format("Could not install Python {}: {}", "3.12", installed.error().text));
    // The install's own output is not read; a second search supplies the path and confirms that
    // the file exists.
    found = find_python(*uv, cache, cancel, executable);
    if (found == Found::Cancelled) return tl::make_unexpected(std::string("Cancelled"));
    if (found == Found::No) return tl::make_unexpected(fmt::format("Python {} is missing after its install", "3.12"));
  }
  // 6. The interpreter's base prefix.
  tools::ProcessLaunch probe{executable, {"-c", "import sys; print(sys.base_prefix)"}};
  auto ran = tools::run_process(probe, std::chrono::seconds(30), cancel);
  if (!ran) {
    std::size_t const colon = ran.error().find("`: ");
    return tl::make_unexpected(fmt::format("Could not run Python: {}",
                                           colon == std::string::npos ? ran.error() : ran.error().substr(colon + 3)));
  }
  if (ran->cancelled) return tl::make_unexpected(std::string("Cancelled"));
  if (ran->timed_out) return tl::make_unexpected(std::string("Python did not start in time"));
  if (ran->exit_code != 0)
    return tl::make_unexpected(fmt::format("Python failed to start: {}", utils::trim_whitespace(ran->stderr_text)));
  fs::path prefix(std::string(utils::trim_whitespace(ran->stdout_text)));
  std::error_code ec;
  // Resolves links in the prefix; if that fails, for instance because the folder does not exist,
  // the printed path is kept.
  if (fs::path canonical = fs::canonical(prefix, ec); !ec) prefix = canonical;
  // 7. Stored for the next runs.
  slot.runtime = PythonRuntime{executable, prefix};
  // Returns a copy, made while the lock is still held.
  return *slot.runtime;
}

}  // namespace qc::chat_exec
