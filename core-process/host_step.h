#pragma once

// The twin's "host-step exec <request file>": checks the request against the operation the
// core holds for it (the step, its nonce, digests and revision must all match), runs the
// step's action and writes <step_id>.result.json beside the request.

#include "core-process/args.h"
#include "core-process/scenario.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

namespace qc::core_process {

struct HostStepRequest {
  std::string operation_id;
  std::string step_id;
  std::string action;
  std::string recipe_id;
  std::string recipe_digest;
  std::string parameters_digest;
  std::string nonce;
  std::uint64_t expected_operation_revision = 0;
  std::string data_folder;
  nlohmann::json parameters;
};

[[nodiscard]] tl::expected<HostStepRequest, std::string> parse_host_step_request(std::string_view text);

// Whether the core's pending step is the one the request names. The error says what differs.
[[nodiscard]] tl::expected<void, std::string> check_pending_step(HostStepRequest const& request,
                                                                 nlohmann::json const& pending);

// The folder of the request, opened once and checked on the open handle: a folder (not a link)
// of `invoking_uid` that group and others cannot write. The twin runs elevated in a folder that
// its user controls, so every file of the step is reached through this handle, never by its
// path again: a folder swapped or a link planted after the check cannot redirect a read or a
// write to another place.
class RunFolder {
 public:
  [[nodiscard]] static tl::expected<RunFolder, std::string> open(std::filesystem::path const& folder,
                                                                 uid_t invoking_uid);
  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(RunFolder const&) = delete;
  RunFolder& operator=(RunFolder const&) = delete;
  ~RunFolder();

  // The text of `name`: a regular file (not a link) of the user that group and others cannot write.
  [[nodiscard]] tl::expected<std::string, std::string> read(std::string const& name) const;
  // Puts `text` in place as `name` (mode 0600, owned by the user and the folder's group): written
  // as a new file beside it and renamed over it, so a link at `name` is replaced, not followed.
  [[nodiscard]] tl::expected<void, std::string> write(std::string const& name, std::string_view text) const;

 private:
  RunFolder(int fd, uid_t uid, gid_t gid, std::filesystem::path path)
      : m_fd(fd), m_uid(uid), m_gid(gid), m_path(std::move(path)) {}
  int m_fd = -1;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::filesystem::path m_path;  // for messages only
};

// The request file's text, read only when the file and its folder belong to `invoking_uid` and
// nobody else may write them (RunFolder). The error says what is wrong.
[[nodiscard]] tl::expected<std::string, std::string> read_owned_request(std::filesystem::path const& path,
                                                                        uid_t invoking_uid);

// A file of the user that the elevated twin reads on the user's behalf (the core's lock record
// and token): a regular file, not a link, that belongs to `invoking_uid`, so that root never
// reads another user's file for them.
[[nodiscard]] tl::expected<std::string, std::string> read_user_file(std::filesystem::path const& path,
                                                                    uid_t invoking_uid);

// The user the step runs for: pkexec's PKEXEC_UID when it is set, else the real user id.
[[nodiscard]] uid_t invoking_user();

[[nodiscard]] int run_host_step(HostStepOptions const& options, Scenario const& scenario);

}  // namespace qc::core_process
