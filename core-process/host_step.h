#pragma once

// The twin's "host-step exec <request file>": checks the request against the operation the
// core holds for it (the step, its nonce, digests and revision must all match), runs the
// step's action and writes <step_id>.result.json beside the request.

#include "core-process/args.h"
#include "core-process/scenario.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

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

// The request file's text, read only when the file and its folder belong to `invoking_uid` and
// nobody else may write them: a regular file (not a link) that group and others cannot write,
// in a folder of that user that group and others cannot write. The error says what is wrong.
[[nodiscard]] tl::expected<std::string, std::string> read_owned_request(std::filesystem::path const& path,
                                                                        uid_t invoking_uid);

// The user the step runs for: pkexec's PKEXEC_UID when it is set, else the real user id.
[[nodiscard]] uid_t invoking_user();

[[nodiscard]] int run_host_step(HostStepOptions const& options, Scenario const& scenario);

}  // namespace qc::core_process
