/*
 * Runs one host step with raised rights through pkexec and turns what happened into a result for
 * the caller. The outer function starts the twin program with a request file, reports the start
 * through the emitter, and waits. A declined or unavailable start returns at once; otherwise the
 * result file decides the outcome. The child's output is discarded, so that file is the only
 * detailed report, and the exit status serves just to word the message when no result can be
 * parsed.
 */
#include "core/host_steps/elevator.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/process.h"

#include <fmt/format.h>

namespace qc::host_steps {

namespace {

using Json = nlohmann::json;

// These two codes are read as pkexec's own answer, so the program it runs must not use 126 or 127
// for results of its own.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::string trimmed(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto const e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// An absent member and one of another type both read as empty, so a malformed result never throws
// here.
std::string text_member(Json const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Blocks until the child ends. Unavailable covers both a pkexec that cannot be started and one
// that refuses authorization.
ElevatedStart PkexecElevator::run_elevated(std::filesystem::path const& program, std::vector<std::string> const& args,
                                           std::function<void()> const& started) {
  utils::SpawnOptions options;
  options.argv.push_back(m_pkexec);
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = utils::Stdio::Null;
  options.stderr_mode = utils::Stdio::Null;
  auto child = utils::spawn_process(options);
  if (!child) {
    QC_LOG_INFO(kCommandsTarget, "[host-step] cannot start {}: {}", m_pkexec, child.error().message);
    return {ElevatedStart::Kind::Unavailable, std::nullopt, std::nullopt};
  }
  // Called after the spawn but before the wait, so the start is also reported for a run that the
  // user then dismisses.
  if (started) started();
  auto status = child->wait();
  if (!status) {
    QC_LOG_WARN(kHostStepWindowsTarget, "[host-step] could not read the executor's exit code: {}", status.error().code);
    // Still counts as run, with neither code nor signal: the step may have done its work, so the
    // caller goes on to the result file.
    return {ElevatedStart::Kind::Ran, std::nullopt, std::nullopt};
  }
  if (status->code == kPkexecDismissed) return {ElevatedStart::Kind::Declined, std::nullopt, std::nullopt};
  if (status->code == kPkexecNotAuthorized) return {ElevatedStart::Kind::Unavailable, std::nullopt, std::nullopt};
  return {ElevatedStart::Kind::Ran, status->code, status->signal};
}

std::vector<std::string> twin_arguments(std::filesystem::path const& request_file) {
  return {"host-step", "exec", request_file.string()};
}

HostStepFinished read_host_step_result(std::optional<std::string> const& result_text, std::string_view exit_text) {
  std::optional<Json> parsed;
  if (result_text) {
    try {
      parsed = Json::parse(*result_text);
    } catch (Json::parse_error const&) {
      parsed.reset();
    }
  }
  if (!parsed) {
    // An elevated start captures no error output, so the text ends with ": ".
    return {"failed", fmt::format("the privileged step exited with {} and wrote no result: ", exit_text)};
  }
  // Valid JSON of another shape, such as a list, is a failure with no text.
  if (!parsed->is_object()) return {"failed", ""};

  HostStepFinished out;
  auto outcome = parsed->find("outcome");
  std::string const o = outcome != parsed->end() && outcome->is_string() ? outcome->get<std::string>() : "";
  // Only the two known outcomes pass through; a missing, misspelt or new one becomes failed.
  out.outcome = o == "completed" || o == "reboot-required" ? o : "failed";
  std::string const log_tail = text_member(*parsed, "log_tail");
  out.text = log_tail;

  auto steps = parsed->find("steps");
  if (steps == parsed->end() || !steps->is_array()) return out;
  // Only the first failed step shapes the text. With id "disk", exit code 5 and stderr " full "
  // the text is "disk failed (exit 5): full", then a new line and the log tail. The outcome stays
  // as set above.
  for (auto const& step : *steps) {
    if (!step.is_object()) continue;
    auto status = step.find("status");
    if (status == step.end() || !status->is_string() || status->get<std::string>() != "failed") continue;
    auto id = step.find("id");
    std::string text = id != step.end() && id->is_string() ? id->get<std::string>() : "a step";
    text += " failed";
    auto code = step.find("exit_code");
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // read in its own type and keeps its full range.
    if (code != step.end() && code->is_number_integer()) {
      text += code->is_number_unsigned() ? fmt::format(" (exit {})", code->get<std::uint64_t>())
                                         : fmt::format(" (exit {})", code->get<std::int64_t>());
    }
    text += ": ";
    std::string const err = trimmed(text_member(step, "stderr"));
    text += !err.empty() ? err : trimmed(text_member(step, "detail"));
    text += "\n";
    text += log_tail;
    out.text = std::move(text);
    break;
  }
  return out;
}

// The result file is read only after a run, so both early returns ignore whatever it holds.
HostStepRun run_host_step_elevated(Elevator& elevator, StartedEmitter const& emit, std::filesystem::path const& twin,
                                   std::filesystem::path const& request_file, std::filesystem::path const& result_file,
                                   nlohmann::ordered_json const& payload) {
  // Refers to the caller's emitter and payload, so the elevator may call it only during
  // run_elevated. A failed emit is logged and the step goes on.
  auto const started = [&] {
    if (!emit) return;
    if (auto sent = emit(payload); !sent)
      QC_LOG_WARN(kCommandsTarget, "[host-step] could not tell the UI the step started: {}", sent.error());
  };
  ElevatedStart const run = elevator.run_elevated(twin, twin_arguments(request_file), started);
  switch (run.kind) {
    case ElevatedStart::Kind::Declined:
      return HostStepDeclined{};
    case ElevatedStart::Kind::Unavailable:
      return HostStepManual{std::string(kManualCommand)};
    case ElevatedStart::Kind::Ran:
      break;
  }
  std::string exit_text;
  if (run.exit_code) {
    exit_text = std::to_string(*run.exit_code);
  } else if (run.signal) {
    exit_text = "a signal";
  } else {
    exit_text = "-1";
  }
  std::optional<std::string> text;
  // A file that cannot be read leaves the text unset, which the reader reports as a step that
  // wrote no result.
  if (auto read = utils::read_file(result_file)) text = std::move(*read);
  return read_host_step_result(text, exit_text);
}

}  // namespace qc::host_steps
