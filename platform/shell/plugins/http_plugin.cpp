// The `http` plugin: the page's HTTP client. `fetch` checks the URL against the scopes of the
// call and starts the request; `fetch_send` answers the response head as soon as it is there;
// `fetch_read_body` answers the body once it has arrived; the cancel commands end the request or
// its body. Requests are kept by resource id until their body is read or they are cancelled.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/http_client.h"
#include "utils/log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>

namespace qc::shell::plugins {

namespace {

// The cast to unsigned char keeps bytes above 0x7f from reaching std::tolower as negative values,
// which would be undefined behaviour.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// '*' matches any run of characters (none included); everything else matches itself.
bool glob(std::string_view pattern, std::string_view text) {
  // Greedy match with one point of return: `star` is the last '*' seen and `mark` the text
  // position up to which it has swallowed. For "/a*c" on "/abcbc", the star first takes "b",
  // matches "c" at 3, finds text left over, and grows until the last "c" ends both strings.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even when the
    // text holds a '*' at the same place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star lets that star take one more character and retries the rest of the
      // pattern. Going back to the latest star is enough, since an earlier one could gain nothing
      // by growing.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only trailing stars may remain; any other leftover pattern character
  // means no match.
  return p == pattern.size();
}

// A URL in the normal form the matcher compares: scheme and host in lower case, user info dropped,
// default port removed. `rest` keeps its case.
struct UrlParts {
  std::string scheme;
  std::string authority;  // host, and ":port" when the URL names a port other than the default
  std::string rest;       // path, query and fragment ("/" at least for hierarchical URLs)
  bool hierarchical = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
  // Spaces and control characters are refused anywhere in the URL, not trimmed, so the text that
  // is matched is the text that is later requested.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto const colon = url.find(':');
  // A colon at position 0 is refused too, which leaves the scheme non-empty for the [0] below.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0]))) return std::nullopt;
  for (char c : parts.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view after = url.substr(colon + 1);
  // Without "//" there is no host: "mailto:a@b" keeps "a@b" as `rest`, with an empty authority and
  // `hierarchical` false.
  if (!after.starts_with("//")) {
    parts.rest = std::string(after);
    return parts;
  }
  parts.hierarchical = true;
  after.remove_prefix(2);
  auto const end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view const rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  // Browsers read a backslash as the end of the host, libcurl and this matcher would not: a URL
  // with one in its authority is refused rather than matched as a host it may not reach.
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;
  if (auto const at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with("[")) {
    auto const close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view const tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (auto const c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (port.size() > 5) return std::nullopt;
  // An empty port ("host:") counts as the default. The default depends on the scheme: 443 is
  // dropped for https but kept for http, so both spellings of one origin match the same pattern.
  bool const default_port =
      port.empty() || (parts.scheme == "http" && port == "80") || (parts.scheme == "https" && port == "443");
  parts.authority = lower_ascii(host);
  if (!default_port) parts.authority += ":" + std::string(port);
  // A '/' is put in front of an empty rest or one that starts with '?' or '#', so path patterns
  // can rely on a leading slash.
  parts.rest = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return parts;
}

}  // namespace

// Compares scheme, authority and rest one by one instead of globbing the whole URL. A URL that
// does not split, or a pattern without a colon, matches nothing.
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto const u = split_url(url);
  if (!u) return false;
  auto const colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  // The scheme must be equal apart from case; a '*' in the pattern's scheme is not a wildcard.
  if (lower_ascii(pattern.substr(0, colon)) != u->scheme) return false;
  std::string_view after = pattern.substr(colon + 1);
  // Patterns without "//" match only URLs without it, and the other way round, so "mailto:*"
  // cannot cover a web address.
  if (!after.starts_with("//")) return !u->hierarchical && glob(after, u->rest);
  if (!u->hierarchical) return false;
  after.remove_prefix(2);
  auto const slash = after.find('/');
  std::string const authority = lower_ascii(after.substr(0, slash));
  std::string_view const path = slash == std::string_view::npos ? std::string_view("*") : after.substr(slash);
  // The authority never spans a '/': a host pattern cannot swallow part of the path. A lone '*'
  // matches every host and port; ":*" also matches a URL that names no port.
  bool authority_ok = authority == "*" || glob(authority, u->authority);
  // For "localhost:*" and the authority "localhost" the first glob fails for lack of a ':'.
  // Cutting the two characters ":*" leaves "localhost", which matches.
  if (!authority_ok && authority.ends_with(":*") && u->authority.find(':') == std::string::npos)
    authority_ok = glob(authority.substr(0, authority.size() - 2), u->authority);
  // `rest` includes query and fragment, so the path pattern "/a" does not match "/a?x=1" but "/a*"
  // does. Case counts here, unlike in the host.
  return authority_ok && glob(path, u->rest);
}

// A matching deny entry in any scope wins over every allow entry, whatever their order. No scopes,
// or scopes without a matching allow entry, refuse the URL.
bool url_allowed(PluginScopes const* scopes, std::string_view url) {
  if (!scopes) return false;
  // An entry is either a pattern text or an object with a text `url`; one of another shape is
  // passed over.
  auto url_of = [](Json const& entry) -> std::optional<std::string> {
    if (entry.is_object()) {
      auto const it = entry.find("url");
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
    } else if (entry.is_string()) {
      return entry.get<std::string>();
    }
    return std::nullopt;
  };
  // The list only points into `scopes`, which therefore has to outlive this call. Command scopes
  // and the global scope are judged together.
  std::vector<CommandScope const*> all;
  for (auto const& s : scopes->command) all.push_back(&s);
  if (scopes->global) all.push_back(&*scopes->global);
  bool allowed = false;
  for (auto const* s : all) {
    for (auto const& d : s->deny)
      if (auto p = url_of(d); p && url_pattern_matches(*p, url)) return false;
    // A match is noted rather than returned, because a scope later in the list may still deny the
    // URL.
    for (auto const& a : s->allow)
      if (auto p = url_of(a); p && url_pattern_matches(*p, url)) allowed = true;
  }
  return allowed;
}

namespace {

constexpr std::string_view kHttpTarget = "app_lib::plugin::http";

// The text comes from this table, not from the server. A status that is not listed, such as 418,
// gives an empty text; the views point at literals and stay valid.
std::string_view reason_phrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 40> kPhrases{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
  }};
  for (auto const& [code, text] : kPhrases)
    if (code == status) return text;
  return "";
}

// The name is compared in upper case, so "post" is accepted. Methods outside the table give
// nullopt, which `start` reports as unsupported.
std::optional<http::Method> method_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, http::Method>, 7> kMethods{{
      {"GET", http::Method::Get},
      {"HEAD", http::Method::Head},
      {"POST", http::Method::Post},
      {"PUT", http::Method::Put},
      {"PATCH", http::Method::Patch},
      {"DELETE", http::Method::Delete},
      {"OPTIONS", http::Method::Options},
  }};
  std::string const upper = [&] {
    std::string u(name);
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
  }();
  for (auto const& [n, m] : kMethods)
    if (n == upper) return m;
  return std::nullopt;
}

std::string describe(http::Error const& e) {
  return fmt::format("error sending request: {} ({})", e.message, http::error_kind_name(e.kind));
}

// One request and what has arrived of it. The engine's thread fills it; the commands read it.
struct Fetch : std::enable_shared_from_this<Fetch> {
  std::mutex mutex;  // guards everything below
  // Set only after the final URL has passed the scopes, so its presence means that the page may
  // see the response.
  std::optional<http::Response> head;
  // Goes before head and body: once it is set, `send` and `read_body` answer it even when part of
  // the response has arrived.
  std::optional<std::string> failure;  // the request failed (or was cancelled) before or during the body
  std::string body;
  // Set when the transfer ends, well or badly. Until then a read has to wait; afterwards it can be
  // answered at once.
  bool complete = false;
  bool body_taken = false;
  // Both lists are swapped out under the mutex and answered after its release, so each waiter gets
  // one answer.
  std::vector<Reply> head_waiters;
  std::vector<Reply> body_waiters;
  std::stop_source stop;
};

// Headers go out as a list of pairs, which keeps repeated names such as Set-Cookie that a JSON
// object would merge.
Answer head_answer(http::Response const& head, std::uint64_t rid) {
  Json headers = Json::array();
  for (auto const& h : head.headers) headers.push_back(Json::array({h.name, h.value}));
  return Answer::value({{"status", head.status},
                        {"statusText", std::string(reason_phrase(head.status))},
                        {"url", head.url},
                        {"headers", std::move(headers)},
                        {"rid", rid}});
}

// The table of requests by resource id. `m_mutex` guards the table and each Fetch has its own
// mutex for its state; the two are never held together, so they have no order to keep. Objects
// must be owned by a shared_ptr, because `read_body` takes a weak pointer to itself.
class Fetches : public std::enable_shared_from_this<Fetches> {
 public:
  explicit Fetches(HttpPluginOptions options) : m_options(options) {}

  // Checks the request and starts it; answers its resource id.
  tl::expected<std::uint64_t, std::string> start(Json const& config, PluginScopes const* scopes) {
    if (!config.is_object()) return tl::make_unexpected(std::string("invalid clientConfig: an object is expected"));
    auto const url_it = config.find("url");
    if (url_it == config.end() || !url_it->is_string())
      return tl::make_unexpected(std::string("invalid clientConfig: `url` must be a text"));
    std::string const url = *url_it;
    // The scheme is checked apart from the scopes, so a scope that allows other schemes still
    // cannot hand one to the HTTP client.
    auto const parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      return tl::make_unexpected(fmt::format("url not allowed on the configured scope: {}", log::redact(url)));
    if (!url_allowed(scopes, url))
      return tl::make_unexpected(fmt::format("url not allowed on the configured scope: {}", log::redact(url)));
    http::Request request;
    request.url = url;
    std::string method_name = "GET";
    // A null member counts as absent, here and for the other optional members, so the page may
    // pass null for what it leaves out.
    if (auto const m = config.find("method"); m != config.end() && !m->is_null()) {
      if (!m->is_string()) return tl::make_unexpected(std::string("invalid clientConfig: `method` must be a text"));
      method_name = *m;
    }
    auto const method = method_of(method_name);
    if (!method) return tl::make_unexpected(fmt::format("unsupported HTTP method `{}`", method_name));
    request.method = *method;
    if (auto const h = config.find("headers"); h != config.end() && !h->is_null()) {
      if (!h->is_array())
        return tl::make_unexpected(std::string("invalid clientConfig: `headers` must be a list of pairs"));
      for (auto const& pair : *h) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return tl::make_unexpected(
              std::string("invalid clientConfig: each header must be a [name, value] pair of texts"));
        // Appending keeps the page's order and lets a name occur more than once.
        request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
      }
    }
    if (auto const d = config.find("data"); d != config.end() && !d->is_null()) {
      // A text is sent as its bytes; a list gives one byte per number, so [72, 105] sends "Hi".
      if (d->is_string()) {
        request.body = d->get<std::string>();
      } else if (d->is_array()) {
        request.body.reserve(d->size());
        for (auto const& b : *d) {
          // Negative and fractional numbers fail the first test and 256 or more the second, so the
          // cast below loses nothing.
          if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            return tl::make_unexpected(std::string("invalid clientConfig: `data` must hold bytes (0 to 255)"));
          request.body.push_back(static_cast<char>(b.get<std::uint64_t>()));
        }
      } else {
        return tl::make_unexpected(std::string("invalid clientConfig: `data` must be a list of bytes or a text"));
      }
    }
    if (auto const t = config.find("connectTimeout"); t != config.end() && !t->is_null()) {
      if (!t->is_number_unsigned())
        return tl::make_unexpected(std::string("invalid clientConfig: `connectTimeout` must be milliseconds"));
      request.timeouts.connect = std::chrono::milliseconds(t->get<std::uint64_t>());
    }
    // Created ahead of the client because the redirect check refers to it; it enters the table
    // only once the client exists.
    auto fetch = std::make_shared<Fetch>();
    // A redirect out of the scopes is refused before it is followed, so nothing is sent there.
    http::ClientOptions client_options;
    // The callbacks run after this call has returned, when the caller's `scopes` may be gone, so
    // they work on a copy.
    auto const redirect_scopes = scopes ? std::make_shared<PluginScopes const>(*scopes) : nullptr;
    // The weak pointer keeps the client's options from prolonging the life of the Fetch.
    client_options.redirect_allowed = [f = std::weak_ptr<Fetch>(fetch), redirect_scopes](std::string const& next) {
      if (url_allowed(redirect_scopes.get(), next)) return true;
      if (auto held = f.lock()) {
        std::lock_guard const lock(held->mutex);
        // Records the reason here because a refused redirect would otherwise surface as the
        // client's own error. An earlier reason, such as a cancellation, is kept.
        if (!held->failure) held->failure = "url not allowed on the configured scope: " + log::redact(next);
      }
      return false;
    };
    auto client = http::Client::create(m_engine, std::move(client_options));
    // Returning here leaves nothing behind, since the request has not been listed yet.
    if (!client) return tl::make_unexpected(describe(client.error()));

    std::uint64_t rid = 0;
    {
      // Listed before the transfer starts: the response handler needs the id for its answer. Ids
      // count up and are not given out again after a request is forgotten.
      std::lock_guard const lock(m_mutex);
      rid = m_next++;
      m_fetches.emplace(rid, fetch);
    }
    // Copied so that the data handler does not depend on this object.
    std::size_t const limit = m_options.max_body_bytes;
    // The transfer holds its request until it ends, so a waiter always gets its answer.
    http::BodyHandlers body;
    body.on_response = [f = fetch, rid, scopes_copy = scopes ? std::make_shared<PluginScopes const>(*scopes) : nullptr](
                           http::Response const& head) {
      std::vector<Reply> waiters;
      {
        std::lock_guard const lock(f->mutex);
        // The waiters stay queued on this path and the next one; the completion handler answers
        // them with the recorded failure.
        if (f->failure) return http::Flow::Stop;  // cancelled meanwhile
        // A redirect may not lead the page outside what it may reach.
        if (!url_allowed(scopes_copy.get(), head.url)) {
          f->failure = "url not allowed on the configured scope: " + log::redact(head.url);
          return http::Flow::Stop;
        }
        // Storing the head and taking the waiters under one lock leaves no gap: a `send` is either
        // queued in time to be taken here or finds the head.
        f->head = head;
        waiters.swap(f->head_waiters);
      }
      // Sent without the lock, so a reply that leads back to this request cannot deadlock on it.
      for (auto& w : waiters) w.send(head_answer(head, rid));
      return http::Flow::Continue;
    };
    body.on_data = [f = fetch, limit](std::string_view piece) {
      std::lock_guard const lock(f->mutex);
      // Checked before appending, so the stored body never exceeds the limit. With a limit of 10
      // and 8 bytes held, a piece of 2 is taken and a piece of 3 ends the transfer.
      if (f->body.size() + piece.size() > limit) {
        f->failure = fmt::format("the response body is larger than {} bytes", limit);
        return http::Flow::Stop;
      }
      f->body.append(piece);
      return http::Flow::Continue;
    };
    // The last handler runs when the transfer ends and settles whoever still waits. A failed
    // creation above never gets here, so it has no waiters to answer.
    client->start(
        std::move(request), std::move(body),
        [f = fetch](http::Result result) {
          std::vector<Reply> heads;
          std::vector<Reply> bodies;
          std::string why;
          std::optional<Answer> body_answer;
          {
            std::lock_guard const lock(f->mutex);
            f->complete = true;
            // A reason already recorded is more exact than the error that stopping the transfer
            // brings. It also stands when the result is a success, so a cancellation just before
            // the end still counts.
            if (!result && !f->failure) f->failure = describe(result.error());
            heads.swap(f->head_waiters);
            bodies.swap(f->body_waiters);
            // Head waiters left at this point saw no accepted response, hence the fallback text
            // when there is no failure either.
            why = f->failure.value_or("the request ended without a response");
            // Built only when a read is waiting; otherwise the body stays in the Fetch for a later
            // `read_body`.
            if (!bodies.empty()) {
              body_answer =
                  f->failure ? Answer::error_text(*f->failure) : Answer::bytes(Bytes(f->body.begin(), f->body.end()));
              f->body_taken = true;
            }
          }
          for (auto& w : heads) w.send(Answer::error_text(why));
          // There is at most one body waiter, because `read_body` turns away a second one.
          for (auto& w : bodies) w.send(*body_answer);
        },
        fetch->stop.get_token());
    return rid;
  }

  // Answers from the first state that applies: failure, head, ended without either, or still
  // waiting. A failure removes the request; a head leaves it listed for `read_body`.
  void send(std::uint64_t rid, Reply reply) {
    // The shared pointer keeps the Fetch alive even if another command removes it from the table
    // meanwhile.
    auto f = find(rid);
    if (!f) {
      reply.send(Answer::error_text(fmt::format("no request with the resource id {}", rid)));
      return;
    }
    std::unique_lock lock(f->mutex);
    if (f->failure) {
      // Copied while the lock is held, since the text is used after its release.
      std::string const why = *f->failure;
      lock.unlock();
      forget(rid);
      reply.send(Answer::error_text(why));
    } else if (f->head) {
      Answer a = head_answer(*f->head, rid);
      lock.unlock();
      reply.send(std::move(a));
    } else if (f->complete) {
      std::string const why = f->failure.value_or("the request ended without a response");
      lock.unlock();
      forget(rid);
      reply.send(Answer::error_text(why));
    } else {
      // Answered later by the response handler, or by the completion handler if no response is
      // accepted.
      f->head_waiters.push_back(std::move(reply));
    }
  }

  // May come before or after `fetch_send`. A successful read uses up the request: its id is
  // unknown afterwards.
  void read_body(std::uint64_t rid, Reply reply) {
    auto f = find(rid);
    if (!f) {
      reply.send(Answer::error_text(fmt::format("no request with the resource id {}", rid)));
      return;
    }
    {
      std::unique_lock lock(f->mutex);
      // A second reader is refused while the first waits, as the body is handed out once.
      if (!f->body_waiters.empty()) {
        lock.unlock();
        reply.send(Answer::error_text(fmt::format("the body of the request {} is already being read", rid)));
        return;
      }
      if (!f->complete) {
        // The request stays listed while its body is awaited, so that a cancellation meanwhile
        // finds it; the answer to the read removes it.
        f->body_waiters.push_back(Reply([self = weak_from_this(), rid, reply = std::move(reply)](Answer a) {
          // The request is removed before the answer goes out, so the page cannot find it again
          // after receiving the body. The weak pointer avoids a cycle: this object owns the
          // engine, whose running transfer holds the Fetch and with it this waiter.
          if (auto const held = self.lock()) held->forget(rid);
          reply.send(std::move(a));
        }));
        return;
      }
    }
    // The table lets go first; `f` still holds the Fetch while its body is copied into the answer.
    forget(rid);
    std::unique_lock lock(f->mutex);
    f->body_taken = true;
    Answer a = f->failure ? Answer::error_text(*f->failure) : Answer::bytes(Bytes(f->body.begin(), f->body.end()));
    lock.unlock();
    reply.send(std::move(a));
  }

  // Ends a request (or its body): the transfer stops and every waiter, and every later send or
  // read of it, gets the cancellation.
  tl::expected<void, std::string> cancel(std::uint64_t rid) {
    auto f = find(rid);
    if (!f) return tl::make_unexpected(fmt::format("no request with the resource id {}", rid));
    {
      std::lock_guard const lock(f->mutex);
      // The reason is set before the stop is requested, so the completion handler finds it. A
      // request that has already ended keeps its outcome, and its body can still be read.
      if (!f->failure && !f->complete) f->failure = "the request was cancelled";
    }
    // Called without the mutex: request_stop runs registered stop callbacks on this thread, and
    // one that needs the mutex would deadlock.
    f->stop.request_stop();
    // Kept until the page asks for it again, so that a read or send after the cancellation (or
    // racing with it) answers the cancellation rather than an unknown id.
    return {};
  }

  // Counts finished requests too, as long as no read or failed send has removed them.
  [[nodiscard]] std::size_t open_count() const {
    std::lock_guard const lock(m_mutex);
    return m_fetches.size();
  }

 private:
  std::shared_ptr<Fetch> find(std::uint64_t rid) const {
    std::lock_guard const lock(m_mutex);
    auto const it = m_fetches.find(rid);
    return it == m_fetches.end() ? nullptr : it->second;
  }
  // Erasing an id that is already gone does nothing, so two paths may both forget the same
  // request.
  void forget(std::uint64_t rid) {
    std::lock_guard const lock(m_mutex);
    m_fetches.erase(rid);
  }

  HttpPluginOptions m_options;
  mutable std::mutex m_mutex;  // guards m_fetches and m_next
  std::map<std::uint64_t, std::shared_ptr<Fetch>> m_fetches;
  std::uint64_t m_next = 1;
  // Declared last: destroyed first, so that its thread ends before the requests it fills go.
  http::Engine m_engine;
};

// `fetch` and the cancel commands answer at once, while the two Async ones may wait for the
// network. Names and arguments must agree with the bindings in install_http_plugin.
constexpr std::array<CommandSpec, 5> kHttpCommands{{
    CommandSpec{"fetch", RunMode::Sync, {{"clientConfig", ArgKind::Json}}, "number: resource id"},
    CommandSpec{"fetch_send", RunMode::Async, {{"rid", ArgKind::U64}}, "{status, statusText, url, headers, rid}"},
    CommandSpec{"fetch_read_body", RunMode::Async, {{"rid", ArgKind::U64}}, "bytes: the body"},
    CommandSpec{"fetch_cancel", RunMode::Sync, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"fetch_cancel_body", RunMode::Sync, {{"rid", ArgKind::U64}}, "null"},
}};

}  // namespace

void install_http_plugin(App& app, HttpPluginOptions options) {
  // Each binding holds a share, so the table and its engine live as long as the bindings do.
  auto fetches = std::make_shared<Fetches>(options);
  auto router = make_router(app, kHttpCommands);
  bind_or_throw(*router, "fetch", Binding::sync([fetches](Invocation& inv) {
    // The scopes are passed as a plain pointer for the length of the call; `start` copies them for
    // its callbacks.
    auto rid = fetches->start(inv.json("clientConfig"), inv.caller().scopes.get());
    if (!rid) return Answer::error_text(rid.error());
    return Answer::value(*rid);
  }));
  // The Reply is handed on, not answered here, so no thread has to block until the response head
  // arrives.
  bind_or_throw(*router, "fetch_send", Binding::later([fetches](Invocation inv, Reply reply) {
    fetches->send(inv.integer("rid"), std::move(reply));
  }));
  bind_or_throw(*router, "fetch_read_body", Binding::later([fetches](Invocation inv, Reply reply) {
    fetches->read_body(inv.integer("rid"), std::move(reply));
  }));
  // Both cancel commands end the whole transfer; there is no separate handling for the body.
  auto cancel = [fetches](Invocation& inv) {
    if (auto done = fetches->cancel(inv.integer("rid")); !done) return Answer::error_text(done.error());
    return Answer::value();
  };
  bind_or_throw(*router, "fetch_cancel", Binding::sync(cancel));
  bind_or_throw(*router, "fetch_cancel_body", Binding::sync(cancel));
  add_plugin(app, "http", std::move(router));
}

}  // namespace qc::shell::plugins
