/*
 * Runs a chat's command or script and reports its output, either directly on the host or, for a
 * thread with a secure environment, inside the sandbox helper. A JSON request is read into a
 * record, chat_exec_run checks it, prepares the work folder, registers the call, picks the program
 * and builds a launch, and the result goes back as JSON. The table of running calls is shared
 * state: a run enters itself there, chat_exec_cancel signals it through that entry, and the entry
 * goes when the run ends. The environment snapshot is shared too, and is replaced when the
 * helper's refusal leads to a different probe result.
 */
#include "core/chat_exec/runner.h"

#include "core/agent/tools/skill_script_command.h"
#include "core/secure_env/secure_env.h"
#include "core/state/app_state.h"
#include "core/threads/thread_store.h"
#include "utils/beneath.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace qc::chat_exec {

namespace fs = std::filesystem;
namespace tools = agent::tools;
using OJson = nlohmann::ordered_json;

// --- Records ------------------------------------------------------------------------------

tl::expected<ChatExecRequest, std::string> read_chat_exec_request(OJson const& j) {
  // Fields are checked in a fixed order and the first fault ends the reading, so the caller gets
  // one error at a time. Unknown fields are ignored.
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected an object"));
  ChatExecRequest r;
  // For required fields: a null counts as a wrong type here, whereas the optional fields below
  // treat null like an absent field.
  auto text = [&](char const* key, std::string& out) -> tl::expected<void, std::string> {
    auto it = j.find(key);
    if (it == j.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto ok = text("callId", r.callId); !ok) return tl::make_unexpected(ok.error());
  if (auto ok = text("threadId", r.threadId); !ok) return tl::make_unexpected(ok.error());
  std::string kind;
  if (auto ok = text("kind", kind); !ok) return tl::make_unexpected(ok.error());
  if (kind == "command")
    r.kind = ChatExecKind::Command;
  else if (kind == "script")
    r.kind = ChatExecKind::Script;
  else
    return tl::make_unexpected(fmt::format("unknown variant `{}` for field `kind`", kind));
  // A script without a language passes here and is refused later by chat_exec_run, since a command
  // needs none.
  if (auto it = j.find("language"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return tl::make_unexpected(std::string("invalid type for field `language`"));
    r.language = language_from_name(it->get<std::string>());
    if (!r.language)
      return tl::make_unexpected(fmt::format("unknown variant `{}` for field `language`", it->get<std::string>()));
  }
  if (auto ok = text("source", r.source); !ok) return tl::make_unexpected(ok.error());
  if (auto it = j.find("timeoutSeconds"); it != j.end() && !it->is_null()) {
    // The JSON library keeps signed and unsigned integers apart, so a 5 stored as signed is
    // accepted by the second test. -1, 1.5 and "5" are refused. The range is not checked here,
    // because run_time_limit brings it into bounds.
    if (!it->is_number_unsigned()) {
      bool const non_negative_integer = it->is_number_integer() && it->get<std::int64_t>() >= 0;
      if (!non_negative_integer) return tl::make_unexpected(std::string("invalid type for field `timeoutSeconds`"));
    }
    r.timeoutSeconds = it->get<std::uint64_t>();
  }
  return r;
}

OJson chat_exec_result_json(ChatExecResult const& r) {
  OJson j;
  // Optional values are written as explicit nulls, so the key is there in every result and "no
  // exit code" stays distinct from 0.
  j["exitCode"] = r.exitCode ? OJson(*r.exitCode) : OJson(nullptr);
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["truncated"] = r.truncated;
  j["timedOut"] = r.timedOut;
  j["cancelled"] = r.cancelled;
  j["sandbox"] = r.sandbox;
  j["workdir"] = r.workdir;
  j["durationMs"] = r.durationMs;
  j["hint"] = r.hint ? OJson(*r.hint) : OJson(nullptr);
  return j;
}

OJson chat_exec_status_json(ChatExecEnvironment const& e) {
  OJson languages = OJson::array();
  for (ChatExecLanguage l : e.languages) languages.push_back(language_name(l));
  OJson folders = OJson::array();
  // A path may hold bytes that are not UTF-8, and dumping such a string would throw, hence the
  // lossy conversion.
  for (UserFolder const& f : e.user_folders)
    folders.push_back(OJson{{"kind", f.kind}, {"path", utils::to_utf8_lossy(f.path.string())}});
  OJson j;
  j["supported"] = e.supported;
  j["os"] = e.os;
  j["shell"] = e.shell;
  j["languages"] = languages;
  j["sandbox"] = {{"kind", e.sandbox.kind}, {"reason", e.sandbox.reason ? OJson(*e.sandbox.reason) : OJson(nullptr)}};
  j["userFolders"] = folders;
  return j;
}

// Keeps temporary files, Python packages and Bun's files in the chat's own folder. PIP_TARGET and
// PYTHONPATH name the same folder, so a package installed by one run can be imported by the next.
// prepare_work_folder must create the folders under these same names.
EnvList chat_exec_child_environment(fs::path const& work_folder) {
  std::string const tmp = (work_folder / ".tmp").string();
  std::string const packages = (work_folder / ".packages").string();
  return {{"TMPDIR", tmp},
          {"TMP", tmp},
          {"TEMP", tmp},
          {"PIP_TARGET", packages},
          {"PYTHONPATH", packages},
          {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
          {"PYTHONUTF8", "1"},
          {"PYTHONIOENCODING", "utf-8"},
          {"MPLBACKEND", "Agg"},
          {"BUN_INSTALL", (work_folder / ".bun").string()},
          {"NO_COLOR", "1"},
          {"TERM", "dumb"}};
}

// --- Pure rules ---------------------------------------------------------------------------

namespace {

// A slash is not a word character, so "/usr/bin/python3" splits into "usr", "bin" and "python3",
// and the last one is recognised.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "python3.12" and "python3.12.exe" match. "python3." has nothing after its eight characters, and
// "python3.12.1" has a second dot where just digits may stand, so both fail.
bool word_needs_python(std::string_view word) {
  if (word.ends_with(".exe")) word.remove_suffix(4);
  if (word == "python" || word == "python3" || word == "pip" || word == "pip3") return true;
  if (!word.starts_with("python3.") || word.size() == 8) return false;
  return std::all_of(word.begin() + 8, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Looks at whole words anywhere in the text, not at what the shell would really start: "cd a &&
// pip install x" answers true, and so does "echo python", while "mypython" does not.
bool command_needs_python(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size()) {
    if (!is_word_char(command[i])) {
      ++i;
      continue;
    }
    std::size_t const start = i;
    while (i < command.size() && is_word_char(command[i])) ++i;
    if (word_needs_python(command.substr(start, i - start))) return true;
  }
  return false;
}

// The first rule that fits wins. For a secure run a message about blocked access comes before the
// network hint. That last hint is given on no evidence from the output, which is why its wording
// is conditional.
std::optional<std::string> failure_hint(std::string_view os, bool secure, bool network, std::string_view output) {
  auto has = [&](std::string_view s) { return output.find(s) != std::string_view::npos; };
  if (!secure) {
    if (os == "macos" && has("Operation not permitted"))
      return std::string(
          "macOS blocked access to a protected location. If the user declined the system prompt for that folder, they "
          "can allow Quorix Chat in System Settings \u2192 Privacy & Security \u2192 Files and Folders, then run it "
          "again.");
    return std::nullopt;
  }
  if (has("Access is denied") || has("Access to the path") || has("Permission denied") || has("[WinError 5]") ||
      has("Read-only file system") ||
      has("\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 \u0434\u043e\u0441\u0442\u0443\u043f\u0435"))
    return std::string(
        "This chat belongs to a secure environment project: commands reach only this chat's folder and the project's "
        "folders (read-only ones cannot be changed); every other location is blocked on purpose.");
  if (!network)
    return std::string(
        "This chat belongs to a secure environment project with the network turned off: commands cannot reach the "
        "internet. If the failure looks like a network error, tell the user that instead of retrying.");
  return std::nullopt;
}

// No value gives 120, 0 gives 1 and 9000 gives 600. The upper bound also keeps the later
// conversion to milliseconds far from overflow.
std::uint64_t run_time_limit(std::optional<std::uint64_t> seconds) {
  if (!seconds) return 120;
  return std::clamp<std::uint64_t>(*seconds, 1, 600);
}

// --- The run ------------------------------------------------------------------------------

namespace {

// Counted in bytes, as the kernel's limit on an argument is, while the check against
// kMaxSourceChars counts code points.
constexpr std::size_t kMaxInlineCommandBytes = 100000;
// The names must agree with the paths in chat_exec_child_environment. ".quorix" has to stay in the
// list, because prepare_work_folder takes the descriptor it returns from that entry.
constexpr std::string_view kSubfolders[] = {".tmp", ".packages", ".bun", ".quorix"};

// An error, such as a missing path or a denied one, counts as no directory, so the caller leaves
// the folder out instead of failing the run.
bool names_directory(fs::path const& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The work folder and its four folders, each opened without following a link, so that a link
// planted in their place (by an earlier run's code) is refused rather than followed.
tl::expected<utils::UniqueFd, std::string> prepare_work_folder(fs::path const& data_folder, fs::path const& work) {
  // Computed from the path texts alone, without touching the disk, so that no link is resolved
  // before open_folder_beneath walks the parts.
  fs::path const relative = work.lexically_relative(data_folder);
  auto fail = [](fs::path const& p, std::string const& error) {
    return tl::make_unexpected(fmt::format("Could not create '{}': {}", p.string(), error));
  };
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return fail(data_folder, utils::os_error(ec).message);
  // Opened on its own before the subfolders, so that a failure on the way names the work folder
  // and not ".tmp".
  auto folder = utils::open_folder_beneath(data_folder, relative, utils::MissingFolders::Create);
  if (!folder) return fail(work, folder.error().message);
  utils::UniqueFd scripts;
  for (std::string_view name : kSubfolders) {
    auto sub = utils::open_folder_beneath(data_folder, relative / std::string(name), utils::MissingFolders::Create);
    if (!sub) return fail(work / std::string(name), sub.error().message);
    // Just this descriptor is kept for ScriptFile; the other folders are opened to create and
    // check them.
    if (name == ".quorix") scripts = std::move(*sub);
  }
  return scripts;
}

// Removes the call's entry when the run ends, whatever the outcome.
class CallRegistration {
 public:
  // Construct this only after the entry was inserted. The destructor erases by id, so an object
  // made for a refused duplicate would remove the entry of the call that is still running.
  CallRegistration(state::ChatExecState& state, std::string call_id) : m_state(state), m_call_id(std::move(call_id)) {}
  CallRegistration(CallRegistration const&) = delete;
  CallRegistration& operator=(CallRegistration const&) = delete;
  ~CallRegistration() {
    m_state.running_calls().with([&](auto& calls) { calls.erase(m_call_id); });
  }

 private:
  state::ChatExecState& m_state;  // the application's managed state, which outlives the run
  std::string m_call_id;
};

// The script file, written and later removed through the opened .quorix folder.
class ScriptFile {
 public:
  ScriptFile(int folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
  ScriptFile(ScriptFile const&) = delete;
  ScriptFile& operator=(ScriptFile const&) = delete;
  ~ScriptFile() {
    // Deletes only what this object created: when the name already existed, write fails before the
    // flag is set and the other file stays. Going through the descriptor keeps the deletion in the
    // folder that was opened, even if its path now leads elsewhere.
    if (m_written) (void)::unlinkat(m_folder, m_name.c_str(), 0);
  }
  tl::expected<void, std::string> write(std::string_view bytes) {
    // O_EXCL makes an existing name, a link included, an error instead of writing through it. The
    // mode lets just the owner read the script, and O_CLOEXEC keeps the descriptor out of started
    // programs.
    int const fd = ::openat(m_folder, m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return tl::make_unexpected(fmt::format("Could not write the script: {}", utils::last_os_error().message));
    utils::UniqueFd guard(fd);
    // Set before the first byte is written, so that a file left half written by an error is
    // removed too.
    m_written = true;
    // One write may take part of the data: if 4096 of 10000 bytes go out, the loop carries on with
    // the remaining 5904. An interrupted call is repeated, and a result of zero ends the loop as a
    // failure, since it could otherwise spin forever.
    while (!bytes.empty()) {
      ssize_t const n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return tl::make_unexpected(fmt::format("Could not write the script: {}", utils::last_os_error().message));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int m_folder;  // owned by the run, which outlives this object
  std::string m_name;
  bool m_written = false;
};

// Gives one folder or none. An executable known by its bare name has no parent path, so "bin"
// under the base prefix stands in for it.
std::vector<fs::path> python_folders(std::optional<PythonRuntime> const& python) {
  if (!python) return {};
  fs::path const parent = python->executable.parent_path();
  return {parent.empty() ? python->base_prefix / "bin" : parent};
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The folders a sandboxed run must never see: the home folder and the data folder, as their
// real paths (the configured ones when they cannot be resolved).
struct PrivateFolders {
  std::optional<fs::path> home;
  std::optional<fs::path> data;
};

// canonical needs an existing path. The fallback tidies "." and ".." in the text but follows no
// links.
fs::path real_path(fs::path const& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

PrivateFolders private_folders(std::optional<std::string> const& home, fs::path const& data_folder) {
  PrivateFolders out;
  // Without a HOME value the rules about the home folder drop out, while those about the data
  // folder still apply.
  if (home && !home->empty()) out.home = real_path(*home);
  out.data = real_path(data_folder);
  return out;
}

// Whether binding the folder would show a private folder: it is a root, the home folder or a
// folder holding it, or it holds the data folder or lies in it. Decided on the folder's real path,
// component by component, so that a link to the home folder counts as the home folder.
bool reveals_private(fs::path const& folder, PrivateFolders const& hidden) {
  // The two private folders are treated differently. With home "/home/u" and data "/home/u/d", the
  // folders "/home" and "/home/u" are refused, "/home/u/tools" is allowed, and "/home/u/d/x" is
  // refused because it lies inside the data folder.
  fs::path const real = real_path(folder);
  if (!real.has_relative_path()) return true;
  if (hidden.home && utils::path_is_inside(*hidden.home, real)) return true;
  return hidden.data && (utils::path_is_inside(*hidden.data, real) || utils::path_is_inside(real, *hidden.data));
}

// The folder to bind for an interpreter at its real path: the folder above its "bin" when that
// folder is the program's alone (not revealing a private folder, and not a folder directly in
// the home folder such as ~/.local), else its own folder; an error when neither may be shown.
tl::expected<fs::path, std::string> interpreter_folder(fs::path const& real_program, PrivateFolders const& hidden) {
  // "/opt/node/bin/node" gives "/opt/node", so libraries beside "bin" are visible too. With home
  // "/home/u", "/home/u/.local/bin/node" gives "/home/u/.local/bin", because the folder above sits
  // directly in the home folder. The argument must be a real path, as it is compared with the
  // resolved home folder.
  fs::path const own = real_program.parent_path();
  if (lower_ascii(own.filename().string()) == "bin") {
    fs::path const above = own.parent_path();
    bool const in_home = hidden.home && above.parent_path() == *hidden.home;
    if (!in_home && !reveals_private(above, hidden)) return above;
  }
  if (!reveals_private(own, hidden)) return own;
  return tl::make_unexpected(
      fmt::format("The sandbox cannot run {}: its folder {} is, or holds, the home folder or the app's data folder. "
                  "Nothing was run; install the interpreter in a folder of its own.",
                  real_program.string(), own.string()));
}

void reprobe_after_refusal(state::ChatExecState& state, ChatExecContext const& context, MxcReplyError const& reply) {
  QC_LOG_WARN(kChatExecCommandsTarget, "chat_exec: MXC refused a run ({}): {}", reply.code, reply.message);
  ProbeInputs probe{
      context.resource_folder,
      context.data_folder ? context.data_folder() : tl::expected<fs::path, std::string>(tl::unexpect, "no data folder"),
      context.host};
  // Probed before the mutex is taken, so that other users of the snapshot do not wait for it.
  SandboxProbeResult fresh = probe_windows_sandbox(probe);
  auto slot = state.member<EnvSnapshotSlot>();
  std::lock_guard const lock(slot->mutex);
  // Just the kind is compared: if it is unchanged, the old snapshot stays, even when the new probe
  // gives another reason.
  if (!slot->snapshot || slot->snapshot->sandbox.kind == fresh.status.kind) return;
  // The snapshot is copied and swapped, not changed in place, so a run that already holds the old
  // one keeps a consistent view until it ends.
  auto copy = std::make_shared<ChatExecEnvironment>(*slot->snapshot);
  copy->sandbox = std::move(fresh.status);
  copy->sandbox_program = std::move(fresh.program);
  slot->snapshot = std::move(copy);
}

}  // namespace

// Whatever stops the run from starting comes back as an error text. A program that ran and failed
// is a normal result with its exit code, output and perhaps a hint. The order of the steps
// matters: the checks on the request and the sandbox come before anything is created in the work
// folder.
tl::expected<ChatExecResult, std::string> chat_exec_run(state::ChatExecState& state, ChatExecContext const& context,
                                                        ChatExecRequest const& request) {
  // 1. The environment snapshot, 2. on a platform that can run commands.
  auto const env = resolve_chat_exec_environment(state, context);
  if (!env->supported) return tl::make_unexpected(std::string("Running commands is not available on this platform"));
  // 3. Something to run, 4. of a bounded length.
  if (utils::trim_whitespace(request.source).empty()) return tl::make_unexpected(std::string("Nothing to run"));
  bool const is_script = request.kind == ChatExecKind::Script;
  if (utils::count_code_points(request.source) > kMaxSourceChars)
    return tl::make_unexpected(
        fmt::format("The {} is longer than {} characters", is_script ? "script" : "command", kMaxSourceChars));
  // 5. The thread's secure environment.
  if (!context.data_folder) return tl::make_unexpected(std::string("The data folder is not known"));
  auto data_folder = context.data_folder();
  if (!data_folder) return tl::make_unexpected(data_folder.error());
  // Three outcomes: an error stops the run, so a failed lookup never turns into a direct run; an
  // empty value means an ordinary thread; a value means the run must be sandboxed.
  auto secure = secure_env::secure_environment_for_thread(*data_folder, request.threadId);
  if (!secure) return tl::make_unexpected(secure.error());
  // 6. A project thread runs only in a working sandbox.
  bool const sandboxed = secure->has_value();
  // Both halves are needed, since the launch below dereferences sandbox_program without another
  // test.
  if (sandboxed && (env->sandbox.kind != "mxc" || !env->sandbox_program))
    return tl::make_unexpected(fmt::format(
        "This chat belongs to a secure environment project. Its commands run only inside the Linux sandbox, which is "
        "not available here ({}). Nothing was run; tell the user instead of retrying.",
        env->sandbox.reason.value_or("this computer has no sandbox for commands")));
  // 7. The work folder and its four folders.
  auto work = threads::chat_exec_thread_folder(*data_folder, request.threadId);
  if (!work) return tl::make_unexpected(work.error());
  // Declared before the script object on purpose: locals are destroyed in reverse order, so the
  // descriptor is still open when ScriptFile removes its file.
  auto scripts_folder = prepare_work_folder(*data_folder, *work);
  if (!scripts_folder) return tl::make_unexpected(scripts_folder.error());
  // 8. The time limit.
  std::uint64_t const limit_s = run_time_limit(request.timeoutSeconds);
  // 9. The call, registered until the run ends.
  std::stop_token cancel;
  // The look-up and the insertion happen in one visit to the table, so two requests with the same
  // id cannot both get in. The stop token is copied out here because the entry is not to be
  // touched outside the visit.
  bool const registered = state.running_calls().with([&](auto& calls) {
    if (calls.contains(request.callId)) return false;
    state::RunningCall& call = calls[request.callId];
    call.thread_id = request.threadId;
    cancel = call.cancel.get_token();
    return true;
  });
  if (!registered) return tl::make_unexpected(fmt::format("Call {} is already running", request.callId));
  CallRegistration const registration(state, request.callId);

  // 10. The language, and Python when the code needs it.
  bool needs_python = false;
  if (is_script) {
    if (!request.language) return tl::make_unexpected(std::string("run_script needs a language"));
    needs_python = *request.language == ChatExecLanguage::Python;
  } else {
    needs_python = command_needs_python(request.source);
  }
  auto const python_slot = state.member<PythonRuntimeSlot>();
  std::optional<PythonRuntime> python;
  // Python is prepared only when the code needs it and "uv" is found. In the other cases a runtime
  // that an earlier run left in the slot is used, and there may be none: a command then goes on
  // without it, while a managed Python script is refused below.
  if (needs_python && find_program_in_dirs(env->tool_folders, "uv")) {
    auto prepared = ensure_python_runtime(*python_slot, *data_folder, env->tool_folders, cancel);
    if (!prepared) return tl::make_unexpected(prepared.error());
    python = std::move(*prepared);
  } else {
    std::lock_guard const lock(python_slot->mutex);
    python = python_slot->runtime;
  }

  // 11. The program and its arguments.
  std::string program;
  std::vector<std::string> args;
  std::optional<ScriptFile> script;
  Interpreter const* interpreter = nullptr;
  if (!is_script) {
    // Program arguments are C strings, so the shell would see the command cut off at the NUL and
    // run just its first part.
    if (request.source.find('\0') != std::string::npos)
      return tl::make_unexpected(std::string("The command contains a NUL character"));
    program = "/bin/sh";
    args = {"-c", request.source};
    // Linux takes no single argument over 128 KiB: a longer direct command is read by sh from a
    // file of its own, like a script (a sandboxed one is refused as too long anyway).
    if (!sandboxed && request.source.size() > kMaxInlineCommandBytes) {
      std::string const name = fmt::format("run-{}.sh", utils::uuid_v4());
      script.emplace(scripts_folder->get(), name);
      if (auto written = script->write(request.source); !written) return tl::make_unexpected(written.error());
      // Replaces "-c" and the text. The shell reads the file itself, so it needs no execute
      // permission.
      args = {(*work / ".quorix" / name).string()};
    }
  } else {
    ChatExecLanguage const language = *request.language;
    auto const runtime = env->runtimes.find(language);
    if (runtime == env->runtimes.end())
      return tl::make_unexpected(fmt::format("{} is not available on this computer", language_name(language)));
    std::string const name = fmt::format("run-{}.{}", utils::uuid_v4(), language_extension(language));
    fs::path const script_path = *work / ".quorix" / name;
    // The file is written before the kind of runtime is examined. The early return for a missing
    // Python still cleans up, through the object's destructor.
    script.emplace(scripts_folder->get(), name);
    if (auto written = script->write(request.source); !written) return tl::make_unexpected(written.error());
    if (std::holds_alternative<ManagedPython>(runtime->second)) {
      if (!python) return tl::make_unexpected(std::string("Python is not ready"));
      program = python->executable.string();
      // "-u" turns off Python's output buffering, so text printed before a time-out or a cancel is
      // not lost in the buffer.
      args = {"-u", script_path.string()};
    } else if (auto const* by_type = std::get_if<ByScriptType>(&runtime->second)) {
      tools::ScriptCommand command = tools::build_skill_script_command(script_path, {}, by_type->bun);
      program = std::move(command.program);
      args = std::move(command.args);
    } else {
      // Points into the snapshot, which env holds until the end of this function.
      interpreter = &std::get<Interpreter>(runtime->second);
      program = interpreter->program.string();
      args = interpreter->args;
      args.push_back(script_path.string());
    }
  }

  // 12. Python's folders go first on PATH.
  std::vector<fs::path> const py_folders = python_folders(python);
  std::vector<std::string> const host_entries =
      env->host_path ? split_path_list(*env->host_path) : std::vector<std::string>{};

  tools::ProcessLaunch launch;
  std::chrono::milliseconds limit = std::chrono::seconds(limit_s);
  fs::path cwd = *work;
  if (!sandboxed) {
    // 13. A direct run: the host's environment, the run's variables and PATH.
    launch.program = program;
    launch.args = std::move(args);
    launch.clear_env = true;
    // The run's own variables are added after the host's, so a name such as PATH can occur twice
    // in the list, with the run's value later.
    launch.env = context.host->variables();
    for (auto& v : chat_exec_child_environment(*work)) launch.env.push_back(std::move(v));
    // With Python in "/d/bin" and a host path of "/usr/bin:/bin" this gives
    // "/d/bin:/usr/bin:/bin". With neither, no PATH is added and the host's variable stands alone.
    if (!py_folders.empty() || env->host_path) {
      std::vector<std::string> parts;
      for (fs::path const& p : py_folders) parts.push_back(p.string());
      parts.insert(parts.end(), host_entries.begin(), host_entries.end());
      launch.env.emplace_back("PATH", fmt::format("{}", fmt::join(parts, ":")));
    }
    launch.cwd = *work;
  } else {
    // 14. A sandboxed run: the helper gets the folders the code may reach.
    secure_env::SecureEnvironment const& project = **secure;
    MxcLaunch mxc;
    mxc.container_id = "quorix-" + utils::uuid_v4();
    mxc.work_folder = *work;
    for (auto const& f : project.folders)
      if (f.canEdit && names_directory(f.path)) mxc.readwrite_candidates.emplace_back(f.path);
    // The first editable project folder becomes the current folder, so relative paths in the
    // command refer to the project. The work folder serves when there is none, and the result
    // reports whichever was chosen.
    cwd = mxc.readwrite_candidates.empty() ? *work : mxc.readwrite_candidates.front();
    mxc.cwd = cwd;
    // Every read-only folder but the project's own passes the same test: the sandbox never
    // shows the home folder, the data folder or a folder holding either.
    PrivateFolders const hidden = private_folders(context.host->get("HOME"), *data_folder);
    auto shown = [&hidden](std::vector<fs::path> const& folders) {
      std::vector<fs::path> out;
      for (fs::path const& f : folders)
        if (!reveals_private(f, hidden)) out.push_back(f);
      return out;
    };
    mxc.readonly_candidates = shown(sandbox_system_folders());
    std::vector<fs::path> const tool_folders = shown(env->tool_folders);
    mxc.readonly_candidates.insert(mxc.readonly_candidates.end(), tool_folders.begin(), tool_folders.end());
    if (python && !reveals_private(python->base_prefix, hidden)) mxc.readonly_candidates.push_back(python->base_prefix);
    if (interpreter) {
      // The real file: a link on PATH says nothing about where the interpreter's files are.
      fs::path const real_program = real_path(interpreter->program);
      // Other folders that fail the test are silently left out, but here the run stops, because
      // the interpreter could not start without its own files.
      auto folder = interpreter_folder(real_program, hidden);
      if (!folder) return tl::make_unexpected(folder.error());
      mxc.readonly_candidates.push_back(*folder);
      // The link's own folder may not be visible in the sandbox, so the command line has to name
      // the real file.
      program = real_program.string();
    }
    if (!is_script) {
      // A command is shell text already and goes in as it is; the "/bin/sh" and "-c" set earlier
      // serve just the direct run. A script's words are quoted one by one, so that a space in a
      // path does not split it.
      mxc.command_line = request.source;
    } else {
      std::vector<std::string> words{quote_posix_argument(program)};
      for (std::string const& a : args) words.push_back(quote_posix_argument(a));
      mxc.command_line = fmt::format("{}", fmt::join(words, " "));
    }
    std::vector<fs::path> path_folders;
    for (std::string const& e : host_entries) {
      fs::path const p(e);
      // A relative entry such as "." would change its meaning with the current folder. What passes
      // is used twice: on the sandbox's PATH and as a read-only folder, since a PATH entry is of
      // no use when its folder cannot be seen.
      if (!p.is_absolute() || !names_directory(p) || reveals_private(p, hidden)) continue;
      path_folders.push_back(p);
      mxc.readonly_candidates.push_back(p);
    }
    for (auto const& f : project.folders)
      if (!f.canEdit && names_directory(f.path)) mxc.readonly_candidates.emplace_back(f.path);
    // The order decides which program of a given name is found first: Python's folder, then the
    // tool folders, then the host's entries.
    std::vector<fs::path> extra = py_folders;
    extra.insert(extra.end(), tool_folders.begin(), tool_folders.end());
    extra.insert(extra.end(), path_folders.begin(), path_folders.end());
    mxc.env = sandbox_base_environment(*work, extra, *context.host);
    for (auto& v : chat_exec_child_environment(*work)) mxc.env.push_back(std::move(v));
    mxc.timeout_ms = limit_s * 1000;
    mxc.network = project.network;
    auto encoded = encode_mxc_config(build_mxc_config(mxc));
    if (!encoded) return tl::make_unexpected(encoded.error());
    launch = mxc_process_launch(*env->sandbox_program, *encoded, *context.host);
    // Gives the helper time to stop the command and report the time-out itself. For a limit of 120
    // seconds it is told 120000 ms, while the process around it may last 135 seconds.
    limit += std::chrono::seconds(15);
  }

  // 15. The run; the script file goes afterwards whatever happened.
  auto ran = tools::run_process(launch, limit, cancel);
  // Explicit, so that the script is gone before the result is put together, also when the run
  // itself failed.
  script.reset();
  if (!ran) return tl::make_unexpected(ran.error());

  ChatExecResult result;
  result.exitCode = ran->exit_code;
  result.stdout_text = std::move(ran->stdout_text);
  result.stderr_text = std::move(ran->stderr_text);
  result.truncated = ran->truncated;
  result.timedOut = ran->timed_out;
  result.cancelled = ran->cancelled;
  result.sandbox = sandboxed ? "mxc" : "none";
  result.workdir = utils::to_utf8_lossy(cwd.string());
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(ran->duration).count();
  // A negative duration would turn into a huge number in the unsigned cast.
  result.durationMs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // A missing exit code also differs from 0, so a run that ended without one counts as failed.
  bool const failed = result.exitCode != 0;

  // 16. The helper's reply of a failed sandboxed run.
  if (sandboxed && failed) {
    // Only looked at after a failure, so that a successful command which happens to print such a
    // line is not taken for a refusal.
    if (auto reply = parse_mxc_reply(result.stdout_text)) {
      std::string const code = normalize_reply_code(reply->code);
      // ran->timed_out knows just the longer outer limit, so a time-out enforced by the helper is
      // learned from its reply.
      if (code.find("timeout") != std::string::npos || code.find("timedout") != std::string::npos)
        result.timedOut = true;
      // These codes concern the sandbox and not the command. The new probe affects later runs;
      // this one keeps its result and is not repeated.
      if (code == "policyvalidation" || code == "malformedrequest" || code == "unsupportedcontainment" ||
          code == "backendunavailable")
        reprobe_after_refusal(state, context, *reply);
    }
  }
  // 17. The hint of a failed run.
  if (failed)
    result.hint = failure_hint(env->os, sandboxed, sandboxed && (*secure)->network,
                               result.stdout_text + "\n" + result.stderr_text);
  return result;
}

OJson chat_exec_status(state::ChatExecState& state, ChatExecContext const& context) {
  return chat_exec_status_json(*resolve_chat_exec_environment(state, context));
}

// Asks the run to stop and returns without waiting. The entry stays until the run removes it, so
// the same id is still refused in the meantime. False means that no such call is registered: it
// never started or has already ended.
bool chat_exec_cancel(state::ChatExecState& state, std::string const& call_id) {
  return state.running_calls().with([&](auto& calls) {
    auto it = calls.find(call_id);
    if (it == calls.end()) return false;
    it->second.cancel.request_stop();
    return true;
  });
}

}  // namespace qc::chat_exec
