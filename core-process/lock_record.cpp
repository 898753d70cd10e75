/*
 * Turns a lock record into JSON and works out from /proc when a process started. A pid can be used
 * again after its process ends, so the start time is what tells two holders of one pid apart. The
 * readers of /proc return an error text; the functions that build an id or a time on top of them
 * reduce it to an empty optional.
 */
#include "core-process/lock_record.h"

#include "utils/file.h"

#include <fmt/format.h>

#include <unistd.h>
#include <charconv>

namespace qc::core_process {

nlohmann::ordered_json to_json(LockRecord const& r) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order in
  // the file.
  nlohmann::ordered_json j;
  j["instance_id"] = r.instance_id;
  if (r.owner_scope) j["owner_scope"] = *r.owner_scope;
  j["pid"] = r.pid;
  if (r.process_start_id) j["process_start_id"] = *r.process_start_id;
  if (r.owner_started_at) j["owner_started_at"] = *r.owner_started_at;
  j["protocol"] = r.protocol;
  j["version"] = r.version;
  j["control_host"] = r.control_host;
  j["control_port"] = r.control_port;
  j["state"] = r.state;
  return j;
}

tl::expected<std::uint64_t, std::string> parse_stat_start_ticks(std::string_view stat) {
  auto const close = stat.rfind(')');
  if (close == std::string_view::npos) return tl::make_unexpected(std::string("no command name in stat"));
  // After ") " come field 3 (state) onwards; the start time is field 22.
  std::string_view rest = stat.substr(close + 1);
  // The pid and the name are fields 1 and 2. The count goes up before it is tested, so the first
  // token after the name is field 3.
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    auto end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      std::string_view const token = rest.substr(pos, end - pos);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      // The whole token must be digits: a number followed by other text is refused, and so is one
      // too large for 64 bits.
      if (ec != std::errc() || ptr != token.data() + token.size())
        return tl::make_unexpected(fmt::format("bad start time \"{}\"", token));
      return value;
    }
    pos = end;
  }
  return tl::make_unexpected(std::string("stat has fewer than 22 fields"));
}

tl::expected<std::uint64_t, std::string> process_start_ticks(pid_t pid) {
  auto text = utils::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return tl::make_unexpected(text.error().message);
  return parse_stat_start_ticks(*text);
}

tl::expected<std::uint64_t, std::string> boot_time_seconds() {
  auto text = utils::read_file("/proc/stat");
  if (!text) return tl::make_unexpected(text.error().message);
  std::string_view view = *text;
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this search text.
  auto const pos = view.find("\nbtime ");
  if (pos == std::string_view::npos) return tl::make_unexpected(std::string("no btime in /proc/stat"));
  view.remove_prefix(pos + 7);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // Only the error code is checked, since the rest of the file follows the number.
  if (ec != std::errc()) return tl::make_unexpected(std::string("bad btime in /proc/stat"));
  return value;
}

// The product is formed in 128 bits so that multiplying by 100 cannot overflow, and the division
// rounds down: 250 ticks at 250 per second give 100, and 1 tick gives 0.
std::string linux_process_start_id(std::uint64_t start_ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) ticks_per_second = 100;
  // The host reads the number as hundredths of a second; rescale a kernel with another rate.
  std::uint64_t const hundredths =
      ticks_per_second == 100
          ? start_ticks
          : static_cast<std::uint64_t>(static_cast<unsigned __int128>(start_ticks) * 100 / ticks_per_second);
  return fmt::format("linux:{}", hundredths);
}

std::optional<std::string> own_process_start_id() { return process_start_id_of(getpid()); }

std::optional<std::string> process_start_id_of(pid_t pid) {
  auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  // sysconf returns -1 on failure, which would turn into a huge rate once unsigned, so anything
  // not positive falls back to 100.
  long const hz = sysconf(_SC_CLK_TCK);
  return linux_process_start_id(*ticks, hz > 0 ? static_cast<std::uint64_t>(hz) : 100);
}

std::optional<std::uint64_t> own_start_epoch_seconds() {
  auto ticks = process_start_ticks(getpid());
  auto boot = boot_time_seconds();
  if (!ticks || !boot) return std::nullopt;
  long const hz = sysconf(_SC_CLK_TCK);
  // Whole seconds only: 250 ticks at 100 per second add 2 to the boot time.
  return *boot + *ticks / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
}

}  // namespace qc::core_process
