#pragma once

// The remembered approvals: the fingerprints of the calls the user answered "always allow",
// shared by every run as a member of the application state and kept in
// `<data folder>/agent-approval-allowlist.json`:
//
//   {
//     "version": 1,
//     "fingerprints": ["<64 lower-case hex digits>", ...]   ascending byte order, no duplicates
//   }
//
// Each agent turn loads the file when it starts (a missing file is an empty list; a damaged or
// foreign-version file fails every turn until it is repaired, and is never overwritten); the
// approval gate looks fingerprints up, and an "always allow" answer adds one, rewriting the file
// whole. The set only grows while the application runs.

#include "core/agent/policy/replace_through_temp.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::policy {

inline constexpr std::string_view kApprovalAllowlistFileName = "agent-approval-allowlist.json";

// Exactly 64 bytes, each a digit or a lower-case letter a to f.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// The file's text: two-space indent, `version` first, no final newline.
[[nodiscard]] std::string serialize_approval_allowlist(std::set<std::string, std::less<>> const& fingerprints);

// The fingerprints of a file's text. Errors: "Invalid Agent approval allowlist: <reason>" (not
// JSON, a duplicate field, text after the object, a missing or mistyped field), "Unsupported Agent
// approval allowlist version: <n>", "Invalid Agent approval allowlist fingerprint".
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> parse_approval_allowlist(std::string_view text);

// Member of the application state. One lock orders loading, lookups and additions of all runs.
class RememberedApprovals {
 public:
  static constexpr std::string_view state_member = "remembered approvals";

  // True only for a text of the fingerprint form that is in the set.
  [[nodiscard]] bool contains(std::string_view fingerprint) const;
  // The folder the set was loaded from; absent until a turn has loaded it.
  [[nodiscard]] std::optional<std::filesystem::path> loaded_folder() const;
  [[nodiscard]] std::vector<std::string> fingerprints() const;

 private:
  friend tl::expected<void, std::string> load_approval_allowlist(RememberedApprovals&, std::filesystem::path const&);
  friend tl::expected<void, std::string> remember_approval(RememberedApprovals&, std::string_view,
                                                           ReplaceStepHook const&);

  mutable std::mutex m_mutex;
  std::optional<std::filesystem::path> m_folder;      // guarded by m_mutex
  std::set<std::string, std::less<>> m_fingerprints;  // guarded by m_mutex
};

// Loads the allowlist of `data_folder` unless the set was loaded from that folder already. A
// missing file loads as empty (nothing is created). Errors: "Failed to read Agent approval
// allowlist: <error>" and those of parse_approval_allowlist; after one the set is empty, the
// loaded folder stays what it was, and the next turn tries again.
[[nodiscard]] tl::expected<void, std::string> load_approval_allowlist(RememberedApprovals& store,
                                                                      std::filesystem::path const& data_folder);

// Adds the fingerprint: the file is rewritten through a temporary file first, and only then the
// set grows; a fingerprint already there writes nothing. The lock is held throughout, so two
// additions never interleave their writes. Errors: "Invalid Agent approval fingerprint", "Agent
// approval allowlist is not loaded", "Failed to create Agent data folder: <error>", "Failed to
// {create,write,sync,commit} Agent approval allowlist: <error>"; after one, file and set are as
// they were and no temporary file is left.
[[nodiscard]] tl::expected<void, std::string> remember_approval(RememberedApprovals& store,
                                                                std::string_view fingerprint,
                                                                ReplaceStepHook const& hook = {});

}  // namespace qc::agent::policy
