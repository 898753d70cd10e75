/*
 * Carries one pending operation step from the core through an elevated helper and back to the core
 * as a receipt. The command first reads the operation, claims its step id, then locates the helper
 * binary and writes the request into a new private folder. Only then does it start the elevated
 * run, which blocks the calling thread. The order matters: refusals up to the helper lookup leave
 * no run folder behind, and later exits remove it. A set shared between calls and guarded by a
 * mutex keeps one step from being run twice at once.
 */
#include "core/host_steps/host_steps.h"

#include "core/quorix_core/link.h"
#include "platform/known_folders/known_folders.h"
#include "utils/clock.h"
#include "utils/expected.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <exception>

namespace qc::host_steps {

namespace {

using quorix_core::core_error;
using quorix_core::CoreError;
using Json = nlohmann::json;

// twin_for_core() matches this as a prefix and carries over whatever follows it in the file name,
// so a suffix on the core must also be on the twin.
constexpr std::string_view kCoreName = "quorix-chat-app-core";
constexpr std::string_view kTwinName = "quorix-chat-core";

// Gives failures of the preparation stage one code and message; the actual cause travels in the
// details.
CoreError prepare_error(std::string details) {
  return core_error(kInvalidCode, "Could not prepare the privileged step.", std::move(details));
}

// Missing and wrongly typed members both give none, so a JSON null is refused like an absent key.
std::optional<std::string> text_of(Json const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A fresh folder that only this user may enter; an existing one is refused.
tl::expected<void, std::string> make_private_folder(std::filesystem::path const& path) {
  // mkdir() creates or fails in one step: if anything already has this name, even a link, it
  // answers EEXIST, so a folder prepared by someone else is not adopted.
  if (::mkdir(path.c_str(), 0700) != 0) return tl::make_unexpected(utils::os_error_text(errno));
  // The umask may have taken bits away, never added them; set the mode exactly.
  if (::chmod(path.c_str(), 0700) != 0) return tl::make_unexpected(utils::os_error_text(errno));
  return {};
}

// Written as a new file (never through an existing file or link), whole and flushed.
tl::expected<void, std::string> write_new_file(std::filesystem::path const& path, std::string const& text) {
  // O_EXCL makes the open fail when the name exists. Mode 0600 applies from creation, so there is
  // no moment at which others could open the file.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(utils::os_error_text(errno));
  std::size_t done = 0;
  // write() may take only part of the text: of 10 bytes it may accept 4, and the next round then
  // starts at offset 4 with 6 left.
  while (done < text.size()) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno, and the message would then describe the
      // wrong failure.
      int const err = errno;
      ::close(fd);
      return tl::make_unexpected(utils::os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller goes on, so a storage error stops the step here, before the elevated
  // program is started on the file.
  if (::fsync(fd) != 0) {
    int const err = errno;
    ::close(fd);
    return tl::make_unexpected(utils::os_error_text(err));
  }
  // close() can still report a delayed write error, so its result counts as well. The descriptor
  // is not closed a second time.
  if (::close(fd) != 0) return tl::make_unexpected(utils::os_error_text(errno));
  return {};
}

// Uses the error_code overload, so a failed removal is logged and does not replace the outcome or
// error the caller is about to return.
void remove_run_folder(std::filesystem::path const& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) QC_LOG_WARN(kHostStepTarget, "[host-step] could not remove {}: {}", folder.string(), ec.message());
}

std::uint64_t millis_since_epoch(utils::Clock& clock) {
  auto const since = clock.system_now().time_since_epoch();
  // A clock set before the epoch gives 0; casting a negative count to unsigned would turn -1 ms
  // into a value near 2^64.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// The id is pasted into a request path, so characters that would change the path's structure, such
// as '/', '?', '%' and space, are refused. The explicit ranges keep the check independent of the
// locale.
bool is_operation_id(std::string_view text) {
  if (text.empty()) return false;
  for (char const c : text) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// All or nothing: one bad member gives none, which run_host_step() reports as an operation that is
// not waiting. An operation whose pending_host_step is null ends the same way.
std::optional<OperationRecord> read_operation_record(Json const& answer) {
  if (!answer.is_object()) return std::nullopt;
  OperationRecord r;
  auto id = text_of(answer, "operation_id");
  if (!id) return std::nullopt;
  r.operation_id = *id;
  auto pending = answer.find("pending_host_step");
  if (pending == answer.end() || !pending->is_object()) return std::nullopt;
  PendingHostStep& p = r.pending;
  // The targets point into `r` through `p`, so the loop fills the record in place; a new text
  // member needs only another pair here.
  for (auto [key, target] : {std::pair{"step_id", &p.step_id}, std::pair{"action", &p.action},
                             std::pair{"recipe_id", &p.recipe_id}, std::pair{"recipe_digest", &p.recipe_digest},
                             std::pair{"parameters_digest", &p.parameters_digest}, std::pair{"nonce", &p.nonce}}) {
    auto value = text_of(*pending, key);
    if (!value) return std::nullopt;
    *target = std::move(*value);
  }
  auto revision = pending->find("expected_operation_revision");
  // Accepts non-negative integers whether the library stores them as signed or unsigned: 7 passes,
  // while -1, 7.0 and "7" are refused. Without the sign test, -1 would become a huge revision in
  // the conversion below.
  if (revision == pending->end() || !revision->is_number_integer() ||
      (!revision->is_number_unsigned() && revision->get<std::int64_t>() < 0))
    return std::nullopt;
  p.expected_operation_revision = revision->get<std::uint64_t>();
  // Only presence is required. The value is passed on with whatever type it has, null included.
  auto parameters = pending->find("parameters");
  if (parameters == pending->end()) return std::nullopt;
  p.parameters = *parameters;
  return r;
}

// Copies the core's values unchanged, because the twin compares them with the core's own pending
// step; altering one makes it refuse the request.
OrderedJson host_step_request_json(OperationRecord const& record, std::string const& data_folder,
                                   std::uint64_t requested_at_ms) {
  PendingHostStep const& p = record.pending;
  OrderedJson j;
  j["schema_version"] = 1;
  j["step_id"] = p.step_id;
  j["operation_id"] = record.operation_id;
  j["action"] = p.action;
  j["recipe_id"] = p.recipe_id;
  j["recipe_digest"] = p.recipe_digest;
  j["parameters_digest"] = p.parameters_digest;
  j["nonce"] = p.nonce;
  j["expected_operation_revision"] = p.expected_operation_revision;
  j["data_folder"] = data_folder;
  j["requested_at"] = requested_at_ms;
  // Json keeps object keys sorted, so the members inside `parameters` come out in sorted order,
  // whatever order the core sent.
  j["parameters"] = OrderedJson(p.parameters);
  return j;
}

// Repeats the values that identify the pending step next to the outcome. The operation id is left
// out because the path of the POST names it.
OrderedJson receipt_json(PendingHostStep const& p, std::string_view outcome, std::string const& receipt_id) {
  OrderedJson j;
  j["step_id"] = p.step_id;
  j["nonce"] = p.nonce;
  j["expected_operation_revision"] = p.expected_operation_revision;
  j["recipe_digest"] = p.recipe_digest;
  j["parameters_digest"] = p.parameters_digest;
  j["outcome"] = outcome;
  j["receipt_id"] = receipt_id;
  return j;
}

tl::expected<std::filesystem::path, std::string> twin_for_core(quorix_core::CoreCommand const& command) {
  // A command with arguments is taken as an interpreter running the source, so there is no
  // compiled neighbour to look for.
  if (!command.args.empty())
    return tl::make_unexpected(fmt::format(
        "The core runs from source ({} …), which has no compiled `quorix-chat-core` to run the privileged step "
        "with. Build the core (`npm run build:bin`) and point QUORIX_CORE_CMD at the `quorix-chat-app-core` binary "
        "it builds.",
        command.program));
  std::filesystem::path const program(command.program);
  std::string const name = program.filename().string();
  if (!name.starts_with(kCoreName))
    return tl::make_unexpected(fmt::format(
        "The core `{}` is not an `quorix-chat-app-core` build, so its `quorix-chat-core` twin cannot be found.",
        command.program));
  // The first 20 characters are swapped and the rest is kept: "quorix-chat-app-core-x64" leads to
  // "quorix-chat-core-x64" in the same folder.
  std::filesystem::path const twin = program.parent_path() / (std::string(kTwinName) + name.substr(kCoreName.size()));
  std::error_code ec;
  // With the error_code overload, an unreadable path counts as missing instead of throwing.
  if (!std::filesystem::is_regular_file(twin, ec))
    return tl::make_unexpected(fmt::format(
        "`{}` is missing: the privileged step runs on the CLI core that ships beside the app core.", twin.string()));
  return twin;
}

HostSteps::HostSteps(Elevator& elevator, utils::Clock& clock) : m_elevator(elevator), m_clock(clock) {}

// The in-progress claim is taken after the core has answered, because the step id is known only
// from the record. Two calls for one step may therefore both read the operation, but only one gets
// past the claim.
tl::expected<OrderedJson, CoreError> HostSteps::run_host_step(quorix_core::CoreLinkState& link,
                                                              std::string_view operation_id) {
  // 1.
  if (!is_operation_id(operation_id))
    return tl::make_unexpected(core_error(quorix_core::codes::kInvalidArgument, "Not an operation id."));
  // 2.
  std::string const path = fmt::format("/environments/operations/{}", operation_id);
  ASSIGN_OR_RETURN(Json const answer, quorix_core::core_client_for_command(link, "GET", path, std::nullopt));
  // 3.
  auto const record = read_operation_record(answer);
  // The record's id goes into the receipt's path: it must be an id as well.
  if (!record || !is_operation_id(record->operation_id))
    return tl::make_unexpected(core_error(kInvalidCode, "This operation is not waiting for a privileged step."));
  PendingHostStep const& pending = record->pending;
  // 4.
  {
    // The lock covers just the check and the insert, as one unit. Holding it longer would make
    // other steps wait for this step's password prompt.
    std::lock_guard const lock(m_mutex);
    if (m_in_progress.contains(pending.step_id))
      return tl::make_unexpected(
          core_error(kConflictCode, "The system password prompt for this step is already open."));
    m_in_progress.insert(pending.step_id);
  }
  // Gives the claim back on each way out from here on, exceptions included; a claim left behind
  // would make later calls for this step answer the conflict. `step_id` refers into `record`,
  // which is declared earlier and so outlives this object.
  struct Release {
    HostSteps& self;
    std::string const& step_id;
    ~Release() {
      std::lock_guard const lock(self.m_mutex);
      self.m_in_progress.erase(step_id);
    }
  } const release{*this, pending.step_id};

  // 5.
  quorix_core::CoreSupervisor const& supervisor = link.supervisor();
  auto const local = platform::local_app_data_dir(*supervisor.config.environment);
  std::error_code ec;
  // A fresh account may not have its data folder yet; like every writer of it, the host makes it
  // (private, as the base directory rules ask) rather than refuse the step.
  if (local && !std::filesystem::exists(*local, ec) && std::filesystem::create_directories(*local, ec))
    std::filesystem::permissions(*local, std::filesystem::perms::owner_all, ec);
  // Judges the end result, so a folder that could not be created and a path that is no directory
  // get the same answer.
  if (!local || !std::filesystem::is_directory(*local, ec))
    return tl::make_unexpected(
        core_error(kInvalidCode, "This session has no %LOCALAPPDATA% to prepare the privileged step in."));
  ASSIGN_OR_RETURN(auto const command,
                   quorix_core::resolve_core_command(supervisor.config.resource_folder, supervisor.core_cmd_override(),
                                                     supervisor.host_executable()));
  auto const twin = twin_for_core(command);
  if (!twin) return tl::make_unexpected(prepare_error(twin.error()));

  std::filesystem::path const steps_folder = *local / "QuorixChat" / "host-steps";
  std::filesystem::create_directories(steps_folder, ec);
  if (ec) return tl::make_unexpected(prepare_error(fmt::format("{}: {}", steps_folder.string(), ec.message())));
  // A new random name per run keeps leftovers of an earlier run from blocking this one or being
  // read as its result.
  std::filesystem::path const run_folder = steps_folder / utils::uuid_v4();
  if (auto made = make_private_folder(run_folder); !made)
    return tl::make_unexpected(prepare_error(fmt::format("{}: {}", run_folder.string(), made.error())));
  std::filesystem::path const request_file = run_folder / (pending.step_id + ".request.json");
  std::filesystem::path const result_file = run_folder / (pending.step_id + ".result.json");
  // The step id names files: one that is not a plain name would leave the run folder.
  if (request_file.parent_path() != run_folder || pending.step_id == "." || pending.step_id == "..") {
    // The run folder already exists at this point, so this refusal has to remove it.
    remove_run_folder(run_folder);
    return tl::make_unexpected(prepare_error(fmt::format("{}: the step id is not a file name", run_folder.string())));
  }
  auto const request =
      host_step_request_json(*record, supervisor.config.data_folder.string(), millis_since_epoch(m_clock));
  if (auto written = write_new_file(request_file, request.dump()); !written) {
    remove_run_folder(run_folder);
    return tl::make_unexpected(prepare_error(fmt::format("{}: {}", request_file.string(), written.error())));
  }

  // 6.
  OrderedJson payload;
  // This is the id the caller passed, whereas the receipt's path below uses the id from the core's
  // record.
  payload["operation_id"] = std::string(operation_id);
  payload["step_id"] = pending.step_id;
  StartedEmitter const emit = [&link](OrderedJson const& p) -> tl::expected<void, std::string> {
    // A missing channel becomes an error value rather than a call through an empty emitter.
    if (!link.services().emit) return tl::make_unexpected(std::string("no event channel"));
    return link.services().emit(kRunningEvent, p);
  };
  HostStepRun run;
  try {
    run = run_host_step_elevated(m_elevator, emit, *twin, request_file, result_file, payload);
  } catch (std::exception const& e) {
    // 7.
    remove_run_folder(run_folder);
    return tl::make_unexpected(core_error(kInvalidCode, "The privileged step did not finish.", e.what()));
  }

  // 8.
  remove_run_folder(run_folder);
  // Nothing ran and nobody refused, so no receipt is posted and the core keeps the step pending
  // for another try.
  if (auto const* manual = std::get_if<HostStepManual>(&run)) {
    QC_LOG_WARN(kCommandsTarget, "[host-step] UAC could not be raised for {}; handing over `{}`", pending.step_id,
                manual->command);
    OrderedJson out;
    out["outcome"] = "manual";
    out["command"] = manual->command;
    return out;
  }
  // Manual has returned above and Finished overwrites this value, which leaves "declined" for the
  // remaining alternative, with an empty log tail.
  std::string outcome = "declined";
  std::string log_tail;
  if (auto const* finished = std::get_if<HostStepFinished>(&run)) {
    outcome = finished->outcome;
    log_tail = finished->text;
    if (outcome == "failed") QC_LOG_WARN(kCommandsTarget, "[host-step] {} failed: {}", pending.step_id, log_tail);
  }

  // 9.
  auto const receipt = receipt_json(pending, outcome, utils::uuid_v4());
  std::string const receipt_path = fmt::format("/environments/operations/{}/host-step-result", record->operation_id);
  // The step has already run or been refused, so a lost receipt is only logged and the caller
  // still learns the outcome.
  if (auto taken = quorix_core::core_client_for_command(link, "POST", receipt_path, Json(receipt)); !taken)
    QC_LOG_WARN(kCommandsTarget, "[host-step] the core did not take the receipt: {}",
                quorix_core::display(taken.error()));
  OrderedJson out;
  out["outcome"] = outcome;
  out["log_tail"] = log_tail;
  return out;
}

}  // namespace qc::host_steps
