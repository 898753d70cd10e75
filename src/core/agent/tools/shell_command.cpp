/*
 * Turns a tool call's JSON into a child process and the child's exit and output into a
 * `ToolOutcome`. The arguments are parsed, run directly or through `/bin/sh -c`, and the child is
 * started in its own process group with stdin at `/dev/null`. `wait_for_child` feeds both pipes
 * into `ShownOutput` objects, which keep only what can be shown, so memory does not grow with the
 * output. A guard kills the child's tree on early returns and is released once the child has
 * exited.
 */
#include "core/agent/tools/shell_command.h"

#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/process_watch_internal.h"
#include "core/agent/tools/tool_args.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agent::tools {

using namespace std::chrono;

// A missing or null `args` means no arguments, while one element that is not a string rejects the
// whole call.
tl::expected<ShellCommandArgs, ToolOutcome> parse_shell_command_args(Json const& args) {
  auto cmd = require_string_arg(args, "cmd");
  if (!cmd) return tl::make_unexpected(error_outcome(std::move(cmd).error()));
  ShellCommandArgs out{std::move(*cmd), {}};
  auto it = args.find("args");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return tl::make_unexpected(error_outcome("`args` must be an array of strings"));
  for (Json const& element : *it) {
    if (!element.is_string()) return tl::make_unexpected(error_outcome("Every `args` value must be a string"));
    out.args.push_back(element.get<std::string>());
  }
  return out;
}

// Quotes, `*` and `~` do not count, so a single-word command with the argument `*` runs directly
// and receives the star literally.
bool needs_shell(std::string_view text) { return text.find_first_of("|&;<>`$") != std::string_view::npos; }

std::string shell_command_text(ShellCommandArgs const& command) {
  std::string text = command.cmd;
  for (std::string const& arg : command.args) {
    text += ' ';
    text += arg;
  }
  return text;
}

CommandInvocation plan_shell_invocation(ShellCommandArgs const& command) {
  bool shell = needs_shell(command.cmd);
  // One argument with a shell character sends the whole line through the shell, unquoted: `echo`
  // with `a`, `|`, `tr`, `a`, `z` becomes a real pipeline and prints `z`. Other arguments on such
  // a line are then split and expanded by the shell too.
  for (std::string const& arg : command.args) shell = shell || needs_shell(arg);
  // `ls -l` without `args` is a command line and needs the shell to split it. Once `args` is
  // present, `cmd` is taken whole as the program, spaces included.
  if (!shell && command.args.empty() && utils::split_whitespace(command.cmd).size() > 1) shell = true;
  if (shell) return {std::string(kShellProgram), {"-c", shell_command_text(command)}};
  return {command.cmd, command.args};
}

std::string exit_status_text(std::int32_t code) {
  // The cast gives the two's complement digits: -1 prints as `0xffffffff`, where formatting the
  // signed value would print a minus sign.
  if (code < 0) return fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

std::string command_output_text(std::string_view bytes) {
  std::string const text = utils::to_utf8_lossy(bytes);
  // Decoding comes first so that the limit counts characters, not bytes; trimming comes before the
  // cut so that surrounding blanks use up none of it.
  return truncate_chars(utils::trim_whitespace(text), 16000);
}

ToolOutcome command_output_outcome_from_texts(std::int32_t exit_code, std::string stdout_text,
                                              std::string stderr_text) {
  Json details = Json::object();
  details["exitCode"] = exit_code;
  // Only one stream is ever shown: stderr is dropped on success, stdout on failure.
  if (exit_code == 0)
    return {ToolOutcomeStatus::Ok, stdout_text.empty() ? "Command completed" : std::move(stdout_text),
            std::move(details)};
  return {
      ToolOutcomeStatus::Error,
      stderr_text.empty() ? fmt::format("Command exited with {}", exit_status_text(exit_code)) : std::move(stderr_text),
      std::move(details)};
}

ToolOutcome command_output_outcome(ProcessOutput const& output) {
  return command_output_outcome_from_texts(output.exit_code, command_output_text(output.stdout_bytes),
                                           command_output_text(output.stderr_bytes));
}

// --- ShownOutput ------------------------------------------------------------------------

namespace {
// Must equal the limit in `command_output_text`, or the streamed text would differ from the text
// made from the whole output.
constexpr std::size_t kShownLimit = 16000;
}

void ShownOutput::append(std::string_view bytes) {
  // The result is settled once text beyond the limit was seen, so later bytes are dropped while
  // the caller keeps emptying the pipe.
  if (m_more) return;
  if (!m_pending.empty()) {
    m_pending.append(bytes);
    // A character may be spread over several reads, so the joined bytes are checked for an
    // incomplete end again. For example, `C3` at the end of one chunk waits here until `A9`
    // arrives, and both are then decoded as one `é`.
    std::string data = std::exchange(m_pending, {});
    std::size_t const cut = detail::incomplete_utf8_suffix(data);
    m_pending = data.substr(data.size() - cut);
    take(std::string_view(data).substr(0, data.size() - cut));
    return;
  }
  std::size_t const cut = detail::incomplete_utf8_suffix(bytes);
  take(bytes.substr(0, bytes.size() - cut));
  m_pending.assign(bytes.substr(bytes.size() - cut));
}

void ShownOutput::take(std::string_view complete) {
  std::size_t pos = 0;
  while (pos < complete.size() && !m_more) {
    auto const byte = static_cast<unsigned char>(complete[pos]);
    // ASCII needs no decoding; most output is ASCII.
    if (byte < 0x80) {
      bool const space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      ++pos;
      // Leading white space is neither kept nor counted, which has the effect of trimming before
      // the cut.
      if (!m_started && space) continue;
      m_started = true;
      if (m_kept_chars < kShownLimit) {
        m_kept += static_cast<char>(byte);
        // White space past the limit does not set `m_more`: 16000 letters followed by blank lines
        // are complete, not truncated.
        ++m_kept_chars;
      } else if (!space) {
        m_more = true;
      }
      continue;
    }
    std::size_t const start = pos;
    char32_t const c = utils::decode_utf8(complete, pos);
    bool const space = utils::is_unicode_whitespace(c);
    if (!m_started && space) continue;
    m_started = true;
    if (m_kept_chars < kShownLimit) {
      // An ill-formed sequence becomes U+FFFD, as the lossy decoding of the whole would make it.
      bool const replaced = c == U'\uFFFD' && complete.substr(start, pos - start) != utils::kReplacementCharacter;
      // A U+FFFD that the program really printed has the same three bytes as the replacement and
      // is copied as it stands; only ill-formed bytes are substituted.
      if (replaced) {
        m_kept += utils::kReplacementCharacter;
      } else {
        m_kept += complete.substr(start, pos - start);
      }
      // Counts one per character, whatever its length in bytes.
      ++m_kept_chars;
    } else if (!space) {
      m_more = true;
    }
  }
}

std::string ShownOutput::finish() {
  // Bytes still pending at the end of the stream can no longer be completed, so they are decoded
  // as they are and count towards the limit.
  if (!m_pending.empty()) take(std::exchange(m_pending, {}));
  // When cut, white space at the end of the kept part stays, because more text followed it in the
  // stream.
  if (m_more) return m_kept + "\n[truncated]";
  return std::string(utils::trim_whitespace_end(m_kept));
}

milliseconds shell_timeout(Json const& args) {
  if (args.is_object()) {
    if (auto it = args.find("timeoutMs"); it != args.end()) {
      // A value of 500 becomes 1000 and 700000 becomes 600000; a value `json_unsigned` does not
      // accept falls through to the default.
      if (auto const value = json_unsigned(*it))
        return milliseconds(std::clamp<std::uint64_t>(*value, kShellMinTimeout.count(), kShellMaxTimeout.count()));
    }
  }
  return kShellDefaultTimeout;
}

namespace {

class ShownSink final : public detail::ChunkSink {
 public:
  void chunk(std::string_view bytes) override { shown.append(bytes); }
  ShownOutput shown;
};

}  // namespace

ToolOutcome run_shell_command(ToolCallPayload const& call, ToolContext& context) {
  // 1. The command.
  auto command = parse_shell_command_args(call.args);
  if (!command) return std::move(command).error();
  // 2. The child's working folder.
  std::filesystem::path cwd = context.working_folder;
  // A `cwd` that is not a string is ignored rather than reported, and the context's working folder
  // is used.
  if (auto it = call.args.find("cwd"); it != call.args.end() && it->is_string())
    cwd = resolve_tool_path(context.working_folder, it->get_ref<std::string const&>());
  // 3. The time limit.
  milliseconds const limit = shell_timeout(call.args);
  // 4. Direct or through the shell.
  CommandInvocation const plan = plan_shell_invocation(*command);
  // 5. Start it in a group of its own, reading /dev/null.
  utils::SpawnOptions options;
  options.argv.push_back(plan.program);
  options.argv.insert(options.argv.end(), plan.arguments.begin(), plan.arguments.end());
  if (!cwd.empty()) options.cwd = cwd;
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  // With its own group, the shell and the members of a pipeline can be killed together without
  // touching this program's group.
  options.group = utils::ProcessGroup::New;
  // Taken before the spawn, so the time needed to start counts against the limit.
  auto const start = steady_clock::now();
  auto spawned = utils::spawn_process(options);
  if (!spawned) return error_outcome(fmt::format("Could not run command: {}", spawned.error().message));
  utils::Child child = std::move(*spawned);
  // Declared after `child`, so it is destroyed first, while the child it points to still exists.
  // It covers the return on a failed wait below.
  detail::KillOnDrop guard(child);
  // 6. The first of cancellation, the time limit, and the exit with both streams at their end.
  ShownSink out;
  ShownSink err;
  // Waiting for the streams as well means that a background process holding a pipe open keeps the
  // call going until the time limit, even after the shell itself has exited.
  auto waited =
      detail::wait_for_child(child, start + limit, context.cancel, out, err, detail::ReadUntil::ExitAndStreams);
  if (!waited) return error_outcome(fmt::format("Could not run command: {}", waited.error().message));
  switch (waited->end) {
    case detail::WaitEnd::Cancelled:
      // The wait leaves the child running when cancelled or timed out, so the tree has to be
      // killed here. Output collected so far is not part of either outcome.
      kill_process_tree(child.pid(), child);
      return {ToolOutcomeStatus::Cancelled, "Shell command cancelled", std::nullopt};
    case detail::WaitEnd::TimedOut:
      kill_process_tree(child.pid(), child);
      return error_outcome(fmt::format("Shell command timed out after {}ms", limit.count()));
    case detail::WaitEnd::Exited:
      break;
  }
  // The child has exited and was reaped by the wait, so nothing is left for the guard to kill.
  guard.release();
  return command_output_outcome_from_texts(exit_code_of(waited->status), out.shown.finish(), err.shown.finish());
}

ToolOutcome run_program_to_outcome(std::vector<std::string> argv, std::filesystem::path const& cwd,
                                   std::vector<std::pair<std::string, std::string>> env,
                                   std::string_view start_error_prefix) {
  utils::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  if (!cwd.empty()) options.cwd = cwd;
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  options.group = utils::ProcessGroup::New;
  auto spawned = utils::spawn_process(options);
  if (!spawned) return error_outcome(fmt::format("{}{}", start_error_prefix, spawned.error().message));
  utils::Child child = std::move(*spawned);
  detail::KillOnDrop guard(child);
  ShownSink out;
  ShownSink err;
  // The farthest deadline and an empty stop token leave the exit with both streams ended as the
  // only normal end, so `waited->end` needs no check.
  auto waited = detail::wait_for_child(child, steady_clock::time_point::max(), std::stop_token(), out, err,
                                       detail::ReadUntil::ExitAndStreams);
  // The caller's prefix also introduces a failure of the wait, not just a failed start.
  if (!waited) return error_outcome(fmt::format("{}{}", start_error_prefix, waited.error().message));
  guard.release();
  return command_output_outcome_from_texts(exit_code_of(waited->status), out.shown.finish(), err.shown.finish());
}

void register_shell_tool(ToolBodies& bodies) { bodies.add("os.shell.run", run_shell_command); }

}  // namespace qc::agent::tools
