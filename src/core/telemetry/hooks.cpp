/*
 * Decides whether an error event or breadcrumb is kept, and rewrites the ones that are.
 * before_send runs its steps in a fixed order: the consent, repeat and noise checks can each end
 * it early, and grouping reads the original text before redaction changes it. Repeats are
 * recognised by a SipHash of that original text. The hashes and their times are the only state
 * that changes between calls, and admit checks and updates them under one lock. The log tail comes
 * last and is redacted on its own.
 */
#include "core/telemetry/hooks.h"

#include "utils/log.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qc::telemetry {

namespace {

// Entries must be lower case: before_send lowers the event's text before searching it, so a
// capital letter here would never match.
constexpr std::array<std::string_view, 6> kNetworkNoise = {
    "error sending request", "operation timed out", "dns error",
    "connection refused",    "connection reset",    "network is unreachable",
};

// `b` must lie in 1 to 63, since with 0 the right shift would be by 64, which is undefined. The
// rounds pass 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four running words of the hash. The statements of a round depend on each other's results, so
// their order is part of the algorithm.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// SipHash-c-d, 64-bit output (Aumasson and Bernstein, https://www.aumasson.jp/siphash/siphash.pdf).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto const* p = reinterpret_cast<unsigned char const*>(data.data());
  std::size_t const n = data.size();
  // For n = 13, `whole` is 8: one full word goes through the loop and five bytes are left for the
  // last word.
  std::size_t const whole = n - n % 8;
  // 1. Compression of each full 8-byte word, read little-endian.
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down leaves p[i] in the low bits whatever the host's byte order,
    // and byte reads need no alignment.
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // 2. The last word: the remaining bytes and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  // At most seven bytes remain, so the largest shift is 48 and the length byte at bit 56 is never
  // touched. With n = 13, bytes 8 to 12 land at shifts 0 to 32.
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  // 3. Finalisation.
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// A missing member and one that is not a string both give an empty text, so callers can join
// results without checks.
std::string text_member(nlohmann::json const& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string logentry_message(nlohmann::json const& event) {
  if (!event.is_object()) return {};
  auto it = event.find("logentry");
  if (it == event.end()) return {};
  return text_member(*it, "message");
}

// The event's message and its logentry message, joined.
std::string event_text(nlohmann::json const& event) { return text_member(event, "message") + logentry_message(event); }

// The result points into `event`, so writes through it change the event. The array may be empty:
// check before calling front().
nlohmann::json* exception_values(nlohmann::json& event) {
  auto it = event.find("exception");
  if (it == event.end()) return nullptr;
  if (it->is_array()) return &*it;  // the list form the service accepts as well
  if (!it->is_object()) return nullptr;
  auto values = it->find("values");
  if (values == it->end() || !values->is_array()) return nullptr;
  return &*values;
}

// An absent or unknown level gives the same name as "error", so such events count as the same when
// the rest of their text matches.
std::string level_name(nlohmann::json const& event) {
  std::string const level = text_member(event, "level");
  if (level == "debug") return "Debug";
  if (level == "info") return "Info";
  if (level == "warning") return "Warning";
  if (level == "fatal") return "Fatal";
  return "Error";  // the service's default level of an event
}

void scrub_member(nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) *it = utils::scrub(it->get<std::string>());
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash(1, 3, k0, k1, data);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash(2, 4, k0, k1, data);
}

// In "Error in load command: [OOM] failed" the brackets are at 23 and 27, so the code is the 27 -
// 23 - 1 = 3 characters from 24. Only the first pair is tried: if its content does not qualify, a
// later pair is not looked at.
std::string load_failure_code(std::string_view text) {
  std::size_t const open = text.find('[');
  if (open == std::string_view::npos) return std::string(UNCLASSIFIED);
  std::size_t const close = text.find(']', open + 1);
  if (close == std::string_view::npos) return std::string(UNCLASSIFIED);
  std::string_view const code = text.substr(open + 1, close - open - 1);
  // The loop below would accept an empty code, as it has no character to reject.
  if (code.empty()) return std::string(UNCLASSIFIED);
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')) return std::string(UNCLASSIFIED);
  return std::string(code);
}

// Only the message and the logentry message are searched, not the exceptions. A fingerprint the
// event already carries is replaced.
void classify_load_failure(nlohmann::json& event) {
  std::string const text = event_text(event);
  if (text.find(kLoadFailureMarker) == std::string::npos) return;
  event["fingerprint"] = nlohmann::json::array({std::string(kLoadFailureFingerprint), load_failure_code(text)});
}

void scrub_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    value = utils::scrub(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) scrub_json_strings(item);
  }
}

std::optional<std::string> read_file_tail(std::filesystem::path const& path, std::size_t size) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG check
  // then refuses it.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto const file_size = static_cast<std::uint64_t>(st.st_size);
  // A file of 60,000 bytes with `size` 51,200 starts at 8,800. The comparison keeps the unsigned
  // subtraction from wrapping for a shorter file.
  std::uint64_t const start = file_size > size ? file_size - size : 0;
  std::string bytes(static_cast<std::size_t>(file_size - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread may return less than asked, so each pass continues at start + got. The end was fixed
    // by fstat: lines appended since then are not read.
    ssize_t const n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // The file became shorter after fstat; the resize below cuts off the unread zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  // The cut can fall inside a multi-byte character, and nlohmann's dump() throws by default on
  // invalid UTF-8.
  return utils::to_utf8_lossy(bytes);
}

EventHooks::EventHooks(Telemetry const& telemetry, utils::Clock& clock, LogPath log_path)
    : m_telemetry(telemetry), m_clock(clock), m_log_path(std::move(log_path)) {
  // Calling an empty std::function throws, so before_send relies on this default.
  if (!m_log_path) m_log_path = [] { return log::app_log_path(); };
}

std::optional<nlohmann::json> EventHooks::before_breadcrumb(nlohmann::json breadcrumb) const {
  if (!m_telemetry.consent()) return std::nullopt;
  if (!breadcrumb.is_object()) return breadcrumb;
  scrub_member(breadcrumb, "message");
  if (auto data = breadcrumb.find("data"); data != breadcrumb.end()) scrub_json_strings(*data);
  return breadcrumb;
}

// A refused repeat does not renew the stored time, so the window runs from the event that passed:
// after one at 0 s, a repeat at 59 s is refused and one at 60 s passes.
bool EventHooks::admit(std::uint64_t fingerprint) {
  auto const now = m_clock.now();
  std::lock_guard const lock(m_dedup_mutex);
  // Erasing expired entries first means that whatever contains() finds is still inside the window,
  // and it keeps old hashes from piling up. The cast truncates, so 59.9 s counts as 59.
  std::erase_if(m_dedup, [&](auto const& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kDedupWindow;
  });
  if (m_dedup.contains(fingerprint)) return false;
  m_dedup.emplace(fingerprint, now);
  return true;
}

std::size_t EventHooks::dedup_entries_for_testing() const {
  std::lock_guard const lock(m_dedup_mutex);
  return m_dedup.size();
}

std::optional<nlohmann::json> EventHooks::before_send(nlohmann::json event) {
  // 1. Consent.
  if (!m_telemetry.consent()) return std::nullopt;
  if (!event.is_object()) return event;

  // 2. Repeats.
  std::string fingerprint = text_member(event, "message") + logentry_message(event);
  // Only the first exception takes part in the comparison; later ones and the stack frames do not.
  if (nlohmann::json* values = exception_values(event); values && !values->empty()) {
    fingerprint += text_member(values->front(), "type");
    fingerprint += text_member(values->front(), "value");
  }
  fingerprint += level_name(event);
  // admit also records the event, so it must come after the consent check: an event dropped for
  // consent is not remembered. This local fingerprint is separate from the event's "fingerprint"
  // field.
  if (!admit(siphash13(0, 0, fingerprint))) return std::nullopt;

  // 3. The update check's network noise.
  std::string const logger = text_member(event, "logger");
  if (logger == kUpdatePluginLogger || logger == kUpdateCheckLogger) {
    std::string const lowered = utils::ascii_lower(event_text(event));
    for (std::string_view phrase : kNetworkNoise)
      if (lowered.find(phrase) != std::string::npos) return std::nullopt;
  }

  // 4. Model-load failures grouped by code.
  classify_load_failure(event);

  // 5. Identifying fields.
  event.erase("server_name");
  if (auto user = event.find("user"); user != event.end() && user->is_object()) {
    user->erase("email");
    user->erase("username");
    user->erase("ip_address");
  }

  // 6. Redaction.
  scrub_member(event, "message");
  if (auto logentry = event.find("logentry"); logentry != event.end()) scrub_member(*logentry, "message");
  if (nlohmann::json* values = exception_values(event)) {
    for (auto& exception : *values) {
      scrub_member(exception, "value");
      if (!exception.is_object()) continue;
      auto stacktrace = exception.find("stacktrace");
      if (stacktrace == exception.end() || !stacktrace->is_object()) continue;
      auto frames = stacktrace->find("frames");
      if (frames == stacktrace->end() || !frames->is_array()) continue;
      for (auto& frame : *frames) {
        if (!frame.is_object()) continue;
        scrub_member(frame, "filename");
        scrub_member(frame, "abs_path");
        // Local variables can hold anything, so they are emptied as a whole instead of being
        // searched for patterns.
        if (frame.contains("vars")) frame["vars"] = nlohmann::json::object();
      }
    }
  }
  if (auto extra = event.find("extra"); extra != event.end()) scrub_json_strings(*extra);

  // 7. The tail of the application log.
  if (auto path = m_log_path()) {
    // Flushing before the read lets the tail include the latest log lines.
    log::flush();
    if (auto tail = read_file_tail(*path, kLogTailBytes)) {
      // Indexing a string, number or array with a text key throws in nlohmann::json, so an "extra"
      // of another kind is replaced.
      if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = nlohmann::json::object();
      event["extra"][std::string(kLogTailKey)] = utils::scrub(*tail);
    }
  }
  return event;
}

}  // namespace qc::telemetry
