#pragma once

// The core's lock file, <data folder>/quorix-core/instance.lock, which the core writes and
// removes and the host only reads, and the judgement whether the process it names is still
// alive and still the same process.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qc::quorix_core {

inline constexpr std::string_view kCoreFolderName = "quorix-core";
inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kTokenFileName = "control-token";
inline constexpr std::string_view kStartLogFileName = "core-start.log";

// join_core_folder: <data folder>/quorix-core. Path arithmetic only.
[[nodiscard]] std::filesystem::path join_core_folder(std::filesystem::path const& data_folder);
// instance_lock_path: <core folder>/instance.lock.
[[nodiscard]] std::filesystem::path instance_lock_path(std::filesystem::path const& data_folder);

struct LockRecord {
  std::string instance_id;
  std::optional<std::string> owner_scope;
  std::uint32_t pid = 0;
  std::optional<std::string> process_start_id;
  std::optional<std::string> owner_started_at;
  std::uint32_t protocol = 0;
  std::string version;
  std::string control_host;
  std::uint16_t control_port = 0;
  std::string state;

  friend bool operator==(LockRecord const&, LockRecord const&) = default;
};

// The record from the lock file's text: one JSON object, members in any order, unknown members
// ignored; a repeated member, a byte-order mark, text after the object, a missing or null
// required member, a wrong type or an integer out of its range makes it malformed.
[[nodiscard]] tl::expected<LockRecord, std::string> parse_lock_record(std::string_view text);

// The view of the machine's processes an inspection needs.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Start time of a running process (zombies do not count), whole seconds since the epoch.
  [[nodiscard]] virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) const = 0;
  // The machine's boot time, whole seconds since the epoch.
  [[nodiscard]] virtual std::uint64_t boot_time() const = 0;
};

// The live system, read from /proc at each look-up: a look-up is always fresh.
class SystemProcessTable final : public ProcessTable {
 public:
  SystemProcessTable();
  [[nodiscard]] std::optional<std::uint64_t> start_time(std::uint32_t pid) const override;
  [[nodiscard]] std::uint64_t boot_time() const override { return m_boot_time; }

 private:
  std::uint64_t m_boot_time = 0;
};

// A fixed table, for tests.
class FakeProcessTable final : public ProcessTable {
 public:
  std::map<std::uint32_t, std::uint64_t> start_times;
  std::uint64_t boot = 0;
  [[nodiscard]] std::optional<std::uint64_t> start_time(std::uint32_t pid) const override;
  [[nodiscard]] std::uint64_t boot_time() const override { return boot; }
};

struct LockAbsent {};
struct LockMalformed {};
struct LockStale {
  LockRecord record;
};
struct LockLive {
  LockRecord record;
};
using InstanceLockOutcome = std::variant<LockAbsent, LockMalformed, LockStale, LockLive>;

// inspect_instance_lock: reads and judges the lock; never fails and never writes.
[[nodiscard]] InstanceLockOutcome inspect_instance_lock(std::filesystem::path const& data_folder,
                                                        ProcessTable const& table);

// The live record of an outcome, or null.
[[nodiscard]] LockRecord const* live_record(InstanceLockOutcome const& outcome);

// is_lock_ready: state "ready" (exactly), a control port other than 0 and a control host.
[[nodiscard]] bool is_lock_ready(LockRecord const& record);

enum class IdentityVerdict { Match, Mismatch, Unknown };

// match_process_start_id: the "linux:" (ticks since boot, 100 a second), "darwin:" (a local
// date text) or "win32:" (100-ns ticks since 0001-01-01 of the local calendar) form against a
// process's start time. An unknown prefix, a bad number or an unrepresentable date is Unknown.
[[nodiscard]] IdentityVerdict match_process_start_id(std::string_view process_start_id, std::uint64_t boot_time,
                                                     std::uint64_t start_time);

// A calendar date-time of the local wall clock.
struct LocalDateTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// local_to_unix_seconds: seconds since the epoch of a local date-time, by the machine's zone
// rules; nothing for a time in the repeated or the skipped hour of a daylight-saving change.
[[nodiscard]] std::optional<std::int64_t> local_to_unix_seconds(LocalDateTime const& local);

}  // namespace qc::quorix_core
