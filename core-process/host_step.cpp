/*
 * Carries out one host step from a request file and leaves a JSON result beside it. run_host_step
 * opens the request's folder as a RunFolder, parses the request, then finds the core through the
 * lock and token files under the request's data_folder. It asks that core over HTTP for the
 * operation and goes on only if check_pending_step finds the same step there. The outcome itself
 * is looked up in the scenario's host_step_actions; no work is done for the action. Request and
 * result both pass through the one directory descriptor held by RunFolder.
 */
#include "core-process/host_step.h"

#include "core-process/constants.h"
#include "core-process/core_util.h"
#include "core-process/json_util.h"

#include <fmt/format.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qc::core_process {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Text of only blanks gives an empty string. For " ab\n" the first kept index is 1 and the last is
// 2, so 2 - 1 + 1 = 2 characters remain. The token needs this because a line end must not get into
// the Authorization header.
std::string trimmed(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string percent_encode(std::string_view s) {
  std::string out;
  // The byte is taken as unsigned because std::isalnum is undefined for negative values, which a
  // plain char above 0x7F could give. A slash becomes %2F, so "a/b" stays one path segment as
  // "a%2Fb".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Turns the text into a request or an error message; the first failed check decides the message.
// Apart from step_id, the text fields may be empty here, since check_pending_step later compares
// most of them with the core's values.
tl::expected<HostStepRequest, std::string> parse_host_step_request(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (json::parse_error const& e) {
    return tl::make_unexpected(fmt::format("the request is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return tl::make_unexpected(std::string("the request is not a JSON object"));
  // contains comes first because operator[] on a non-const json object would insert a null under a
  // missing key.
  if (!j.contains("schema_version") || j["schema_version"] != 1)
    return tl::make_unexpected(std::string("the request's schema_version is not 1"));
  HostStepRequest r;
  for (auto [key, target] :
       {std::pair{"operation_id", &r.operation_id}, std::pair{"step_id", &r.step_id}, std::pair{"action", &r.action},
        std::pair{"recipe_id", &r.recipe_id}, std::pair{"recipe_digest", &r.recipe_digest},
        std::pair{"parameters_digest", &r.parameters_digest}, std::pair{"nonce", &r.nonce},
        std::pair{"data_folder", &r.data_folder}}) {
    if (!j.contains(key) || !j[key].is_string())
      return tl::make_unexpected(fmt::format("the request has no \"{}\" text", key));
    *target = j[key].get<std::string>();
  }
  auto const revision =
      j.contains("expected_operation_revision") ? as_u64(j["expected_operation_revision"]) : std::nullopt;
  if (!revision) return tl::make_unexpected(std::string("the request has no \"expected_operation_revision\""));
  r.expected_operation_revision = *revision;
  // A missing "parameters" and an explicit null become the same value, so both match a pending
  // step whose parameters are null.
  r.parameters = j.contains("parameters") ? j["parameters"] : json(nullptr);
  // step_id becomes the start of the result's file name, so a separator in it would point outside
  // the request's folder.
  if (r.step_id.empty() || r.step_id.find('/') != std::string::npos || r.step_id == "." || r.step_id == "..")
    return tl::make_unexpected(std::string("the request's step_id is not a plain name"));
  return r;
}

// Compares the request with what the core reports, exactly and field by field. operation_id and
// data_folder are not compared because they already chose which core and which operation were
// asked. pending is const, where operator[] on a missing key is undefined, so each lookup follows
// a contains check.
tl::expected<void, std::string> check_pending_step(HostStepRequest const& r, json const& pending) {
  if (!pending.is_object()) return tl::make_unexpected(std::string("the operation is not waiting for a host step"));
  for (auto [key, value] : {std::pair{"step_id", &r.step_id}, std::pair{"action", &r.action},
                            std::pair{"recipe_id", &r.recipe_id}, std::pair{"recipe_digest", &r.recipe_digest},
                            std::pair{"parameters_digest", &r.parameters_digest}, std::pair{"nonce", &r.nonce}}) {
    if (!pending.contains(key) || !pending[key].is_string() || pending[key].get<std::string>() != *value)
      return tl::make_unexpected(fmt::format("{} does not match the core's pending step", key));
  }
  // A revision that as_u64 cannot read is an empty optional, which never equals the filled one on
  // the right, so it counts as a mismatch.
  if (!pending.contains("expected_operation_revision") ||
      as_u64(pending["expected_operation_revision"]) != std::optional<std::uint64_t>(r.expected_operation_revision))
    return tl::make_unexpected(std::string("expected_operation_revision does not match the core's pending step"));
  if (pending.contains("parameters") && pending["parameters"] != r.parameters)
    return tl::make_unexpected(std::string("parameters do not match the core's pending step"));
  return {};
}

// pkexec runs the program as another user and puts the caller's id in PKEXEC_UID; without a usable
// value the real user id is taken.
uid_t invoking_user() {
  if (char const* text = std::getenv("PKEXEC_UID"); text && *text) {
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old error would look
    // like a new one. The end check then refuses trailing text: "1000" is accepted, "1000x" falls
    // through to getuid().
    errno = 0;
    unsigned long const v = std::strtoul(text, &end, 10);
    if (errno == 0 && end && *end == '\0') return static_cast<uid_t>(v);
  }
  return ::getuid();
}

namespace {

// Reads from the current position to the end of the file. The descriptor stays open, and closing
// it is the caller's task on success and on failure.
tl::expected<std::string, std::string> read_all(int fd, std::filesystem::path const& path) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// A plain name inside the folder: no separator, not "." or "..".
bool plain_name(std::string const& name) {
  // A NUL is refused because the name is later passed as c_str(), which would end there and name a
  // different file from the one checked.
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
         name != "..";
}

}  // namespace

// Keeps the directory open so that later reads and writes reach this same directory, even if its
// path is renamed or replaced meanwhile. On success the RunFolder owns the descriptor.
tl::expected<RunFolder, std::string> RunFolder::open(std::filesystem::path const& folder, uid_t uid) {
  // parent_path() of a bare file name is empty, which here means the current directory.
  auto const path = folder.empty() ? std::filesystem::path(".") : folder;
  int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat dir {};
  // 022 masks the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and is
  // refused. The checks use the opened descriptor, so they describe the directory that is really
  // used.
  if (::fstat(fd, &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != uid || (dir.st_mode & 022) != 0) {
    ::close(fd);
    return tl::make_unexpected(
        fmt::format("{} is not a folder of user {} that only they can write", path.string(), uid));
  }
  return RunFolder(fd, uid, dir.st_gid, path);
}

// The source is left with -1 so that its destructor does not close the descriptor the new object
// now owns. open() depends on this when its RunFolder moves into the returned expected.
RunFolder::RunFolder(RunFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_uid(other.m_uid), m_gid(other.m_gid), m_path(std::move(other.m_path)) {}

RunFolder::~RunFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

tl::expected<std::string, std::string> RunFolder::read(std::string const& name) const {
  auto const path = m_path / name;
  if (!plain_name(name)) return tl::make_unexpected(fmt::format("{} is not a file name", name));
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
  // refuses it. For a regular file the flag makes no difference.
  int const fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  // Checked on the open file, so that it cannot be swapped between the check and the read.
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != m_uid || (file.st_mode & 022) != 0) {
    ::close(fd);
    return tl::make_unexpected(
        fmt::format("{} is not a request file of user {} that only they can write", path.string(), m_uid));
  }
  auto text = read_all(fd, path);
  ::close(fd);
  return text;
}

// Writes a temporary file in the same folder and renames it over the target, so a reader waiting
// for `name` finds either the old entry or the complete new text.
tl::expected<void, std::string> RunFolder::write(std::string const& name, std::string_view text) const {
  auto const path = m_path / name;
  if (!plain_name(name)) return tl::make_unexpected(fmt::format("{} is not a file name", name));
  // For name "s1.result.json" and process 42 this is ".s1.result.json.42.tmp". One left behind by
  // an earlier process with the same id is removed first, because O_EXCL fails on an existing
  // entry.
  std::string const temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  (void)::unlinkat(m_fd, temp.c_str(), 0);
  int const fd = ::openat(m_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return tl::make_unexpected(fmt::format("cannot create {}: {}", (m_path / temp).string(), std::strerror(errno)));
  // The error number comes in by value because close and unlinkat may overwrite errno before the
  // message is built.
  auto fail = [&](int err) -> tl::expected<void, std::string> {
    ::close(fd);
    (void)::unlinkat(m_fd, temp.c_str(), 0);
    return tl::make_unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  };
  // Elevated, the file would be root's and unreadable to the user who waits for it.
  if (::geteuid() == 0 && m_uid != 0 && ::fchown(fd, m_uid, m_gid) != 0) return fail(errno);
  // write may take fewer bytes than offered, so each round continues at done. Empty text skips the
  // loop and gives an empty file.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // This failure does not go through fail(), which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    int const err = errno;
    (void)::unlinkat(m_fd, temp.c_str(), 0);
    return tl::make_unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  // rename replaces whatever entry is at `name`, a link included, without following it.
  if (::renameat(m_fd, temp.c_str(), m_fd, name.c_str()) != 0) {
    int const err = errno;
    (void)::unlinkat(m_fd, temp.c_str(), 0);
    return tl::make_unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

// Reads one file under RunFolder's rules for both the folder and the file; the folder's descriptor
// is closed again on return.
tl::expected<std::string, std::string> read_owned_request(std::filesystem::path const& path, uid_t uid) {
  auto folder = RunFolder::open(path.parent_path(), uid);
  if (!folder) return tl::make_unexpected(folder.error());
  return folder->read(path.filename().string());
}

tl::expected<std::string, std::string> read_user_file(std::filesystem::path const& path, uid_t uid) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != uid) {
    ::close(fd);
    return tl::make_unexpected(fmt::format("{} is not a file of user {}", path.string(), uid));
  }
  auto text = read_all(fd, path);
  ::close(fd);
  return text;
}

// Returns 0 once a result file is written, even one whose outcome is "failed"; 2 when the request
// cannot be used or the result cannot be written; and 3 when the scenario asks for no result.
// Callers must read the outcome from the file, not from the exit code.
int run_host_step(HostStepOptions const& options, Scenario const& scenario) {
  // Elevated, the twin trusts only a request that its invoking user wrote and nobody else can
  // change; it writes nothing for any other.
  uid_t const user = invoking_user();
  auto folder = RunFolder::open(options.request_file.parent_path(), user);
  if (!folder) {
    std::fprintf(stderr, "host-step: %s\n", folder.error().c_str());
    return 2;
  }
  auto text = folder->read(options.request_file.filename().string());
  if (!text) {
    std::fprintf(stderr, "host-step: %s\n", text.error().c_str());
    return 2;
  }
  auto request = parse_host_step_request(*text);
  if (!request) {
    std::fprintf(stderr, "host-step: %s\n", request.error().c_str());
    return 2;
  }
  std::string const result_name = request->step_id + ".result.json";
  ojson steps = ojson::array();
  std::string log_tail;
  // steps and log_tail are captured by reference, so the file holds whatever has been added up to
  // the call.
  auto write_result = [&](std::string const& outcome) {
    ojson out;
    out["outcome"] = outcome;
    out["steps"] = steps;
    out["log_tail"] = log_tail;
    auto written = folder->write(result_name, out.dump(2) + "\n");
    if (!written) {
      std::fprintf(stderr, "host-step: %s\n", written.error().c_str());
      return 2;
    }
    return 0;
  };
  // Records the failure, writes the result and hands back the exit code, so each caller returns it
  // directly and nothing runs after a failed step.
  auto fail_step = [&](std::string id, std::string detail) {
    ojson s;
    s["id"] = std::move(id);
    s["status"] = "failed";
    s["detail"] = detail;
    steps.push_back(std::move(s));
    log_tail += detail + "\n";
    return write_result("failed");
  };

  // The step runs only as the core describes it: the core's own operation must name this step
  // with the same nonce, digests and revision.
  auto const core_folder = std::filesystem::path(request->data_folder) / kCoreFolderName;
  auto lock_text = read_user_file(core_folder / kLockFileName, user);
  auto token_text = read_user_file(core_folder / kTokenFileName, user);
  if (!lock_text || !token_text) return fail_step("verify", "no running core for the request's data folder");
  // With exceptions switched off, broken JSON gives a discarded value. The type checks below come
  // before the get calls, which would throw on a wrong type.
  auto lock = json::parse(*lock_text, nullptr, false);
  if (lock.is_discarded() || !lock.is_object() || !lock.contains("control_port") || !as_u64(lock["control_port"]) ||
      !lock.contains("control_host") || !lock["control_host"].is_string())
    return fail_step("verify", "the core's lock record is unreadable");
  std::string const token = trimmed(*token_text);
  httplib::Client client(lock["control_host"].get<std::string>(), lock["control_port"].get<int>());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(15));
  client.set_default_headers({{"Authorization", "Bearer " + token}});
  std::string const path =
      fmt::format("{}/environments/operations/{}", kControlPrefix, percent_encode(request->operation_id));
  auto answer = client.Get(path.c_str());
  if (!answer || answer->status != 200) return fail_step("verify", "the core did not describe the operation");
  auto operation = json::parse(answer->body, nullptr, false);
  if (operation.is_discarded() || !operation.is_object() || !operation.contains("pending_host_step"))
    return fail_step("verify", "the core's operation record is unreadable");
  // A null pending_host_step passes the contains check above and is refused here as not waiting
  // for a host step.
  if (auto checked = check_pending_step(*request, operation["pending_host_step"]); !checked)
    return fail_step("verify", checked.error());
  ojson verified;
  verified["id"] = "verify";
  verified["status"] = "completed";
  steps.push_back(std::move(verified));
  log_tail += fmt::format("verified step {} of operation {}\n", request->step_id, request->operation_id);

  // From here on the result already lists "verify" as completed, so an action without a recipe
  // gives two entries, the second one failed.
  auto action = scenario.host_step_actions.find(request->action);
  if (action == scenario.host_step_actions.end())
    return fail_step(request->action, fmt::format("this system has no recipe for {}", request->action));
  if (action->second == "no-result") {
    std::fprintf(stderr, "host-step: ending without a result (test scenario)\n");
    return 3;
  }
  // SIGKILL cannot be caught, so the process ends here and, as with "no-result", no result file is
  // written.
  if (action->second == "signal") ::raise(SIGKILL);
  ojson s;
  s["id"] = request->action;
  // Only "failed" gives status failed and exit_code 1; any other value that gets here counts as
  // completed with 0. The scenario's own word is still written unchanged as the outcome.
  s["status"] = action->second == "failed" ? "failed" : "completed";
  s["exit_code"] = action->second == "failed" ? 1 : 0;
  steps.push_back(std::move(s));
  log_tail += fmt::format("{}: {}\n", request->action, action->second);
  return write_result(action->second);
}

}  // namespace qc::core_process
