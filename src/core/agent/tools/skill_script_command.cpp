/*
 * Turns a tool call into one run of a script that a skill ships, from JSON arguments to a summary
 * of its output. Parsing checks the call against the skill table, resolves the script on disk and
 * picks the interpreter. The tool body and the script resolver both go through that one parse, so
 * the same rules decide what is announced and what is run. During the run two sinks share a byte
 * counter and a stop source, and cancellation uses the same stop source. The wait can therefore
 * end by exit, deadline, output limit or cancellation, and the code after it tells these apart.
 */
#include "core/agent/tools/skill_script_command.h"

#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/process_watch_internal.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/process.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <system_error>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// other characters stay as they are.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text after the file name's last dot; none for a name without one or whose only dot leads.
std::string extension_of(fs::path const& script) {
  std::string const name = script.filename().string();
  std::size_t const dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower_ascii(name.substr(dot + 1));
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool names_regular_file(fs::path const& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Compares whole path components, so /a/scripts is not a prefix of /a/scripts2/x although the
// strings match that far. It follows no links and resolves no "..", so both paths must already be
// canonical. Equal paths count as a match too.
bool component_prefix(fs::path const& root, fs::path const& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

ScriptCommand build_skill_script_command(fs::path const& script, std::vector<std::string> const& args,
                                         std::optional<fs::path> const& bun_path) {
  std::string const path = script.string();
  std::string const ext = extension_of(script);
  // Puts the interpreter's own words and the script path before the caller's arguments. In the
  // other order the interpreter would read a caller's "-v" as an option of its own.
  auto with = [&](std::string program, std::vector<std::string> head) {
    head.insert(head.end(), args.begin(), args.end());
    return ScriptCommand{std::move(program), std::move(head)};
  };
  if (ext == "sh") return with("bash", {path});
  // PowerShell on Linux is the `pwsh` program.
  if (ext == "ps1") return with("pwsh", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path});
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "ts")
    return with(bun_path && names_regular_file(*bun_path) ? bun_path->string() : std::string("bun"), {path});
  if (ext == "cmd" || ext == "bat") return with("cmd.exe", {"/C", path});
  // The file itself is the program, so its path is not repeated among the arguments, and the
  // system must be able to execute it directly.
  return with(path, {});
}

// The first failing check decides the message. Checks on the JSON come first, then the skill
// table, then the disk, so an undeclared script name is never looked up in the file system.
tl::expected<SkillScriptCall, std::string> parse_skill_script_args(Json const& call_args,
                                                                   SkillScriptTable const& skills,
                                                                   std::optional<fs::path> const& bun_path) {
  // 1. The skill and the script names.
  auto skill = require_string_arg(call_args, "skill");
  if (!skill) return tl::make_unexpected(skill.error());
  auto script = require_string_arg(call_args, "script");
  if (!script) return tl::make_unexpected(script.error());

  // 2. The arguments, each a string.
  std::vector<std::string> args;
  if (auto it = call_args.find("args"); it != call_args.end() && !it->is_null()) {
    if (!it->is_array()) return tl::make_unexpected(std::string("`args` must be an array of strings"));
    for (Json const& element : *it) {
      if (!element.is_string()) return tl::make_unexpected(std::string("Every script arg must be a string"));
      args.push_back(element.get<std::string>());
    }
  }

  // 3. The time-out never fails the call.
  std::uint64_t timeout_ms = kSkillScriptDefaultTimeoutMs;
  auto timeout_it = call_args.find("timeout_ms");
  // The second spelling is read only when the first key is absent. A `timeout_ms` of null still
  // counts as present, so it hides `timeoutMs` and leaves the default.
  if (timeout_it == call_args.end()) timeout_it = call_args.find("timeoutMs");
  if (timeout_it != call_args.end() && (timeout_it->is_number_unsigned() || timeout_it->is_number_integer())) {
    // The sign is tested before the unsigned read, because -4 read as unsigned would be a huge
    // number and end up at the maximum. As it is, -4 keeps the default of 30000.
    if (timeout_it->is_number_unsigned() || timeout_it->get<std::int64_t>() >= 0) {
      std::uint64_t const v = timeout_it->get<std::uint64_t>();
      timeout_ms = std::min(std::max(v, kSkillScriptMinTimeoutMs), kSkillScriptMaxTimeoutMs);
    }
  }

  // 4. A usable skill.
  auto const entry_it = skills.find(*skill);
  // The test against end() must stay first, since the others dereference the iterator. One message
  // covers every reason, so the caller is not told which one applied.
  if (entry_it == skills.end() || !entry_it->second.enabled || !entry_it->second.compatible ||
      !entry_it->second.unavailable_reasons.empty())
    return tl::make_unexpected(fmt::format("Skill `{}` is missing, disabled, incompatible, or unavailable", *skill));
  SkillScriptEntry const& entry = entry_it->second;

  // 5. A declared script, by exact name.
  auto const& declared = entry.requires_scripts;
  // The comparison is case-sensitive and takes the name as a whole, so RUN.sh does not match a
  // declared run.sh.
  if (std::find(declared.begin(), declared.end(), *script) == declared.end()) {
    std::string const hint =
        declared.empty() ? std::string(
                               "This skill declares no bundled scripts. Use its declared tools instead; external CLI "
                               "commands must use `os.shell.run` with the executable in `cmd` and separate `args`.")
                         : fmt::format(
                               "Use an exact declared filename in `script` and pass command arguments through `args`. "
                               "Declared scripts: {}.",
                               fmt::join(declared, ", "));
    return tl::make_unexpected(
        fmt::format("Skill `{}` does not declare script `{}` in requires_scripts. {}", *skill, *script, hint));
  }

  // 6. The scripts folder, resolved, must sit directly in the skill's folder.
  std::error_code ec;
  // canonical() follows every link and needs the folder to exist, so a missing folder fails here
  // through `ec`.
  fs::path const scripts = fs::canonical(entry.folder / "scripts", ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not resolve skill scripts directory: {}", utils::os_error(ec).message));
  // The resolved parent is compared with the folder as the table holds it. That entry must
  // therefore be canonical and without a trailing separator, or even a proper skill would be
  // refused.
  if (scripts.parent_path() != entry.folder)
    return tl::make_unexpected(std::string("Skill scripts directory must not be a symlink or escape the skill root"));

  // 7. The script itself, resolved, must be a regular file inside it.
  fs::path const resolved = fs::canonical(scripts / *script, ec);
  if (ec) return tl::make_unexpected(fmt::format("Skill script not found: {}", utils::os_error(ec).message));
  struct stat st {};
  // The prefix test also accepts the folder itself, which a name such as "." gives, so equality is
  // refused separately. A subfolder passes both tests and fails as not being a regular file.
  if (!component_prefix(scripts, resolved) || resolved == scripts || ::lstat(resolved.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return tl::make_unexpected(std::string("Skill script path escapes scripts/ or is not a file"));

  // The command gets the resolved path, so what was checked is also what is started.
  ScriptCommand command = build_skill_script_command(resolved, args, bun_path);
  return SkillScriptCall{*skill,     *script, entry.folder, std::move(command.program), std::move(command.args),
                         timeout_ms, resolved};
}

namespace {

// One stream of the script, sharing with the other one the count of the bytes both gave: past
// kSkillScriptOutputLimit together it keeps no more and stops the wait.
class LimitedSink final : public detail::ChunkSink {
 public:
  // Keeps references only, so the counter and the stop source must outlive both sinks.
  LimitedSink(std::atomic<std::size_t>& total, std::stop_source& over) : m_total(total), m_over(over) {}
  void chunk(std::string_view bytes) override {
    // fetch_add returns the count before this chunk, which gives each sink its own share even if
    // both add at once. With 15990 bytes counted, a chunk of 30 keeps 10 and marks the sink
    // truncated. Reaching exactly 16000 does not.
    std::size_t const old = m_total.fetch_add(bytes.size());
    // The test also guards the subtraction, which is unsigned and would wrap once the count is
    // past the limit.
    if (old < kSkillScriptOutputLimit) m_bytes.append(bytes.substr(0, kSkillScriptOutputLimit - old));
    if (old + bytes.size() > kSkillScriptOutputLimit) {
      m_truncated = true;
      m_over.request_stop();
    }
  }
  [[nodiscard]] std::string const& bytes() const { return m_bytes; }
  [[nodiscard]] bool truncated() const { return m_truncated; }

 private:
  std::atomic<std::size_t>& m_total;
  std::stop_source& m_over;
  std::string m_bytes;
  bool m_truncated = false;
};

SkillScriptTable const& table_of(ToolContext const& context) {
  // The static empty table gives a reference that stays valid after the return. A context without
  // a table thus reports each skill as missing.
  static SkillScriptTable const none;
  return context.skill_scripts ? *context.skill_scripts : none;
}

}  // namespace

ToolOutcome run_skill_script(ToolCallPayload const& call, ToolContext& context) {
  auto parsed = parse_skill_script_args(call.args, table_of(context), context.bun_path);
  if (!parsed) return error_outcome(std::move(parsed).error());
  SkillScriptCall const& script = *parsed;

  utils::SpawnOptions options;
  options.argv.push_back(script.program);
  options.argv.insert(options.argv.end(), script.args.begin(), script.args.end());
  options.cwd = script.skill_dir;
  // A script that reads its input sees end of file at once instead of waiting for someone to type.
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  // A group of its own keeps the script and the children it starts apart from the agent's process
  // group.
  options.group = utils::ProcessGroup::New;
  // Taken before the spawn, so the time to start the interpreter counts toward the limit.
  auto const start = std::chrono::steady_clock::now();
  auto spawned = utils::spawn_process(options);
  if (!spawned)
    return error_outcome(fmt::format("Could not run interpreter `{}`: {}", script.program, spawned.error().message));
  utils::Child child = std::move(*spawned);
  // Covers the early return after a failed wait. The other paths release it, one after killing the
  // process tree and one after a normal exit.
  detail::KillOnDrop guard(child);
  pid_t const pid = child.pid();

  // The wait stops for the run's cancellation or for output past the limit.
  std::stop_source stop;
  // If the run is already cancelled, the callback fires during this construction and the wait
  // starts out stopped. It is declared after `stop`, so it is destroyed first and cannot run on a
  // dead stop source.
  std::stop_callback const forward(context.cancel, [&stop] { stop.request_stop(); });
  std::atomic<std::size_t> total{0};
  LimitedSink out(total, stop);
  LimitedSink err(total, stop);
  auto const deadline = start + std::chrono::milliseconds(script.timeout_ms);
  auto waited = detail::wait_for_child(child, deadline, stop.get_token(), out, err, detail::ReadUntil::Exit);
  if (!waited)
    return error_outcome(
        fmt::format("Could not wait for interpreter `{}`: {}", script.program, waited.error().message));
  if (waited->end != detail::WaitEnd::Exited) {
    kill_process_tree(pid, child);
    guard.release();
    // Checked before the reason for the end, because the output limit and cancellation stop the
    // wait through the same source. Without this order a script that wrote too much would be
    // reported as cancelled.
    if (out.truncated() || err.truncated())
      return error_outcome(fmt::format("Skill script exceeded the {}-byte output limit", kSkillScriptOutputLimit));
    if (waited->end == detail::WaitEnd::TimedOut)
      return error_outcome(fmt::format("Skill script timed out after {}ms", script.timeout_ms));
    return {ToolOutcomeStatus::Cancelled, "Skill script cancelled", {}};
  }
  guard.release();
  // The script has exited, but its pipes may still hold bytes. These go through the same sinks and
  // can pass the limit too, so the truncation test is repeated below.
  detail::drain_streams(child, out, err, kReaderGrace);
  if (out.truncated() || err.truncated())
    return error_outcome(fmt::format("Skill script exceeded the {}-byte output limit", kSkillScriptOutputLimit));
  ToolOutcome outcome = command_output_outcome(ProcessOutput{exit_code_of(waited->status), out.bytes(), err.bytes()});
  // The heading goes on failures as well, so a script that printed "hi" gives "# pdf/run.sh" and
  // then "hi" on the next line.
  outcome.summary = fmt::format("# {}/{}\n{}", script.skill, script.script, outcome.summary);
  return outcome;
}

void register_skill_script_tool(ToolBodies& bodies) {
  bodies.add("skill.run_script", run_skill_script);
  bodies.set_script_resolver(
      [](ToolCallPayload const& call, ToolContext& context) -> tl::expected<ResolvedScript, ToolOutcome> {
        // Goes through the same parse as the run, so a call that is refused there gets the same
        // error here before anything starts.
        auto parsed = parse_skill_script_args(call.args, table_of(context), context.bun_path);
        if (!parsed) return tl::make_unexpected(error_outcome(std::move(parsed).error()));
        // A single line for reading, such as "bash /s/run.sh -v"; the run itself takes its
        // arguments as a list.
        std::string text = parsed->program;
        for (std::string const& arg : parsed->args) text += " " + arg;
        return ResolvedScript{std::move(text), parsed->skill, parsed->script_path};
      });
}

}  // namespace qc::agent::tools
