/*
 * Answers GET and HEAD requests on a loopback socket and spoils chosen answers on purpose, so that
 * download code can be tested against bad servers. The accept loop gives each connection its own
 * thread, which cuts request heads out of the byte stream and answers them in turn. Answering
 * starts under m_mutex, where the file version and the fault are copied and the request is logged;
 * the body is then sent without that lock. Stalls, releases, log waits and shutdown meet through
 * m_mutex and m_changed. Generated bodies depend on seed and offset alone, so a test can compute
 * the expected bytes itself.
 */
#include "testing/file-server/file_server.h"

#include "utils/digest.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

namespace qc::testing {

namespace {

// Spreads the input bits over the whole word, so neighbouring word indexes give unrelated-looking
// output. The unsigned arithmetic wraps by definition, which keeps the result the same on every
// platform. Changing a constant or a shift changes the content of every generated file.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Folds ASCII letters only and ignores the locale, which is enough for header names and for the
// "close" token.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Also drops a trailing '\r' but not a leading one. The result is a view into the argument, so it
// must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A status without its own case still gets a phrase, so a fault may use any number and the status
// line keeps its three parts.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it SIGPIPE would by default end the whole test process. False
// means that the connection can't be used further.
bool send_all(int fd, char const* data, std::size_t length) {
  while (length > 0) {
    ssize_t const n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// `ranged` is the result of parsing, not the mere presence of the header: a GET whose Range value
// parse_range() rejects counts as Unranged. "bytes=0-9" is Ranged but not Resumed, "bytes=10-" is
// both.
bool matches(Fault::Match match, std::string_view method, bool ranged, std::uint64_t range_start) {
  bool const get = method == "GET";
  switch (match) {
    case Fault::Match::Any:
      return true;
    case Fault::Match::Head:
      return method == "HEAD";
    case Fault::Match::Get:
      return get;
    case Fault::Match::Ranged:
      return get && ranged;
    case Fault::Match::Unranged:
      return get && !ranged;
    case Fault::Match::Resumed:
      return get && ranged && range_start > 0;
  }
  return false;
}

// Both ends are inclusive, as in the header. No `last` means up to the end of the file; the values
// are not yet checked against its size.
struct Range {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=a-b" or "bytes=a-"; anything else is no range (the whole file is served).
std::optional<Range> parse_range(std::optional<std::string> const& header) {
  if (!header) return std::nullopt;
  std::string_view value = trim(*header);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::size_t const dash = value.find('-');
  // A dash in front is the suffix form ("bytes=-500"), which is not supported and so counts as no
  // range.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  auto first = number(value.substr(0, dash));
  if (!first) return std::nullopt;
  Range range{*first, std::nullopt};
  // For "bytes=10-19" the dash is at index 2 of "10-19", so first is 10 and the tail is "19". A
  // list such as "0-1,5-6" leaves the tail "1,5-6", whose comma makes number() fail, and the whole
  // file is served.
  std::string_view const tail = value.substr(dash + 1);
  if (!tail.empty()) {
    auto last = number(tail);
    if (!last) return std::nullopt;
    range.last = *last;
  }
  return range;
}

}  // namespace

// Works in 8-byte words, each computed from its index alone, so any offset is reached without
// producing the bytes before it. For offset 10 and length 10 it starts in word 1, skips 2 bytes,
// copies 6, then takes 4 from word 2. Two calls for adjoining pieces give the same bytes as one
// call for both.
void generate_bytes(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
  std::uint64_t word_index = offset / 8;
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  while (length > 0) {
    std::uint64_t const word = splitmix64(seed ^ (word_index * 0xD6E8FEB86659FD93ULL));
    char bytes[8];
    // Takes the low byte first by shifting, so the content does not depend on the byte order of
    // the machine.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
    std::size_t const take = std::min<std::size_t>(8 - skip, length);
    std::memcpy(out, bytes + skip, take);
    out += take;
    length -= take;
    skip = 0;
    ++word_index;
  }
}

std::string generated_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  generate_bytes(seed, offset, out.data(), length);
  return out;
}

// Hashes in pieces of 1 MiB, so memory use stays flat however large the file is. The last piece is
// cut to what remains; size 0 gives the hash of empty input.
std::string generated_sha256(std::uint64_t seed, std::uint64_t size) {
  utils::Sha256 sha;
  std::string buffer(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < size;) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    generate_bytes(seed, offset, buffer.data(), n);
    sha.update(std::string_view(buffer.data(), n));
    offset += n;
  }
  return utils::hex_encode(sha.finish());
}

// The size is read once, here, and announced in later answers even if the file changes afterwards.
// A file whose size can't be read gets size 0 instead of an error.
Content Content::on_disk(std::filesystem::path path) {
  std::error_code ec;
  auto const size = std::filesystem::file_size(path, ec);
  return Content{ec ? 0 : static_cast<std::uint64_t>(size), 0, std::move(path)};
}

// Shared by the serving thread, which reads and closes the socket, and stop(), which only shuts it
// down. The mutex and the -1 after closing keep stop() from touching a descriptor number that the
// system has already given to something else.
struct FileServer::Connection {
  std::mutex mutex;
  int fd = -1;  // guarded by mutex
  void close() {
    std::lock_guard const lock(mutex);
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // Wakes a thread blocked in recv() or send() on this socket but leaves the descriptor open, so
  // the serving thread can still close it itself.
  void shutdown() {
    std::lock_guard const lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

// A clock passed in is kept by reference and must outlive the server. The rate is copied into an
// atomic so that it can change while bodies are being sent.
FileServer::FileServer(FileServerOptions options)
    : m_options(options), m_clock(options.clock ? *options.clock : utils::real_clock()) {
  m_rate = options.rate_per_connection;
}

FileServer::~FileServer() { stop(); }

// Binds, listens and reads back the port before the accept thread starts, so url() is complete and
// clients can connect as soon as this returns. Files and faults may be added before or after,
// since they are guarded by m_mutex.
tl::expected<void, std::string> FileServer::start(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    // The text is saved first because close() may overwrite errno.
    std::string const error = std::strerror(errno);
    ::close(fd);
    return tl::make_unexpected(fmt::format("bind/listen: {}", error));
  }
  // With port 0 the system picks the number, so it has to be read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  m_listen_fd = fd;
  m_accept_thread = std::thread([this] { accept_loop(); });
  return {};
}

std::string FileServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

// The order matters: raise the flag, wake and join the accept thread, and close the listening
// socket only then, so its number is not reused under accept4(). After that join no connection or
// thread can be added. The exchange lets just the first call do the work; the flag stays set.
void FileServer::stop() {
  if (m_stopping.exchange(true)) return;
  if (m_listen_fd >= 0) ::shutdown(m_listen_fd, SHUT_RDWR);
  if (m_accept_thread.joinable()) m_accept_thread.join();
  if (m_listen_fd >= 0) ::close(m_listen_fd);
  m_listen_fd = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard const lock(m_mutex);
    // Connections that have already ended hold fd -1, so shutting them down does nothing.
    for (auto const& connection : m_connections) connection->shutdown();
    // The threads are moved out and joined without m_mutex. Serving threads take that mutex to
    // finish their request, so joining while holding it would deadlock.
    threads.swap(m_threads);
    // Wakes answers held back by status_after_stalled, which recheck m_stopping.
    m_changed.notify_all();
  }
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

void FileServer::accept_loop() {
  while (!m_stopping) {
    int const fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (m_stopping) return;
      // Running out of descriptors leaves the pending connection queued, so accept4() would fail
      // again at once; the short sleep avoids a busy loop until some are freed.
      if (errno == EMFILE || errno == ENFILE || errno == ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // Without this, small writes such as a header block could be delayed while waiting to be
    // joined with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard const lock(m_mutex);
    // stop() may have begun after accept4() returned; such a connection is closed here and gets no
    // thread.
    if (m_stopping) {
      connection->close();
      return;
    }
    m_connections.push_back(connection);
    m_threads.emplace_back([this, connection] { serve(connection); });
  }
}

// Runs on the connection's own thread until the peer leaves, an answer asks for closing, or the
// server stops. The shared pointer keeps the Connection alive for this thread.
void FileServer::serve(std::shared_ptr<Connection> connection) {
  std::string buffer;
  char chunk[16384];
  for (;;) {
    std::size_t end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      // Limits a head that never ends. The check comes before each read, so the buffer can pass
      // the limit by at most one chunk of 16,384 bytes.
      if (buffer.size() > 65'536) {
        connection->close();
        return;
      }
      int fd = -1;
      {
        // Only the number is copied under the lock. Holding it during recv() would block
        // shutdown(), which is what ends a waiting recv().
        std::lock_guard const lock(connection->mutex);
        fd = connection->fd;
      }
      if (fd < 0) return;
      ssize_t const n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        connection->close();
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      end = buffer.find("\r\n\r\n");
    }
    std::string const head = buffer.substr(0, end + 4);
    // Bytes after the blank line stay in the buffer, so a client that sends its next request early
    // is answered in order.
    buffer.erase(0, end + 4);
    if (!handle_request(*connection, head) || m_stopping) {
      connection->close();
      return;
    }
  }
}

// Expects a head that includes its closing blank line, as serve() cuts it. True keeps the
// connection for another request; false makes serve() close it, which is also how a body is cut
// short.
bool FileServer::handle_request(Connection& connection, std::string_view head) {
  int fd = -1;
  {
    std::lock_guard const lock(connection.mutex);
    fd = connection.fd;
  }
  if (fd < 0) return false;

  // Request line and headers.
  std::size_t const line_end = head.find("\r\n");
  std::string_view const request_line = head.substr(0, line_end);
  // For "GET /f.bin HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // index 4. With fewer than two spaces the connection is closed without an answer.
  std::size_t const sp1 = request_line.find(' ');
  std::size_t const sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  std::string const method(request_line.substr(0, sp1));
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (auto const scheme_end = target.find("://"); scheme_end != std::string::npos) {
    // An absolute form (from a proxy): keep the path.
    auto const path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string::npos ? "/" : target.substr(path_start);
  }
  // The query is cut off before the lookup, so "/f.bin?x=1" finds "/f.bin".
  std::string const path = target.substr(0, target.find('?'));
  ServedRequest served;
  served.method = method;
  served.path = path;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t const next = head.find("\r\n", pos);
    if (next == std::string_view::npos || next == pos) break;
    std::string_view const line = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t const colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated header keeps its last value.
    served.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  if (auto it = served.headers.find("range"); it != served.headers.end()) served.range = it->second;
  bool const client_close = served.headers.count("connection") && lower(served.headers["connection"]) == "close";
  std::optional<Range> const range = parse_range(served.range);

  // The file, its version and the fault that applies.
  Content content;
  Fault fault;
  bool found = false;
  auto entry = std::make_shared<ServedRequest>();
  {
    // Choosing the rule, switching the version and logging happen under one lock, so concurrent
    // requests can't use up the same count of a fault twice.
    std::lock_guard const lock(m_mutex);
    auto it = m_files.find(path);
    if (it != m_files.end()) {
      found = true;
      File& file = it->second;
      bool const ranged = range.has_value();
      std::uint64_t const start = ranged ? range->first : 0;
      for (auto& rule : file.rules) {
        if (!matches(rule.fault.match, method, ranged, start)) continue;
        // With skip 1 and times 2, the first match only raises `matched`, the next two get the
        // fault, and the fourth goes on to later rules. A request that gets a fault stops here and
        // does not count for the rules behind it.
        if (rule.matched < rule.fault.skip) {
          ++rule.matched;
          continue;
        }
        if (rule.fault.times >= 0 && rule.applied >= rule.fault.times) continue;
        ++rule.matched;
        ++rule.applied;
        fault = rule.fault;
        served.fault = true;
        break;
      }
      // Done before the content is copied, so the switch already holds for this request, and it
      // stays for later ones. A version number out of range is ignored.
      if (fault.switch_to_version && *fault.switch_to_version < file.versions.size())
        file.current = *fault.switch_to_version;
      // A copy, so a later set_version() or add_file() does not change a response under way.
      content = file.versions.at(file.current);
    }
    served.at = m_clock.now();
    *entry = served;
    // Logged before any answer is sent: waiting tests see the request arrive, with status 0 until
    // set_status() runs. The entry is shared, so the later updates reach the log.
    m_log.push_back(entry);
    m_changed.notify_all();
  }
  auto set_status = [&](int status, std::uint64_t first) {
    std::lock_guard const lock(m_mutex);
    entry->status = status;
    entry->first = first;
  };
  auto add_body = [&](std::uint64_t n) {
    m_body_bytes += n;
    std::lock_guard const lock(m_mutex);
    entry->body_bytes += n;
  };

  // A status fault comes before the method and range handling. For an unknown path `fault` keeps
  // its defaults, so neither wait below applies.
  if (!found || fault.status != 0) {
    if (fault.status_after_stalled) {
      // The wait releases m_mutex, so other requests can stall meanwhile. After 60 seconds the
      // answer goes out even if too few did.
      std::unique_lock lock(m_mutex);
      (void)m_changed.wait_for(lock, std::chrono::seconds(60),
                               [&] { return m_stalled >= *fault.status_after_stalled || m_stopping; });
    }
    if (fault.status_when) {
      // The condition is the client's (a file on disk), so nothing here is notified of it.
      auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!m_stopping && !fault.status_when() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int const status = found ? fault.status : 404;
    std::string const body = found ? fault.body : std::string("not found");
    set_status(status, 0);
    // A HEAD answer announces the length of the body but leaves the body out, as HTTP requires.
    std::string const response =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n\r\n{}", status,
                    reason(status), body.size(), method == "HEAD" ? "" : body);
    return send_all(fd, response.data(), response.size()) && !client_close;
  }

  std::uint64_t const size = content.size;
  // Ranges are ignored for HEAD, so the answer is 200 with the full size.
  if (method == "HEAD") {
    set_status(200, 0);
    std::string response = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n";
    if (!fault.no_content_length) response += fmt::format("Content-Length: {}\r\n", size);
    response += "\r\n";
    return send_all(fd, response.data(), response.size()) && !client_close;
  }
  if (method != "GET") {
    set_status(400, 0);
    std::string const response = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    return send_all(fd, response.data(), response.size()) && !client_close;
  }

  int status = 200;
  std::uint64_t first = 0;
  // An empty file is handled apart because size - 1 would wrap to the largest 64-bit value.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (range && !fault.ignore_range) {
    // This also catches every range of an empty file, so size - 1 below can't wrap.
    if (range->first >= size) {
      set_status(416, range->first);
      std::string const response = fmt::format(
          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n\r\n", size);
      return send_all(fd, response.data(), response.size()) && !client_close;
    }
    status = 206;
    first = range->first;
    last = range->last ? std::min(*range->last, size - 1) : size - 1;
  }
  // Both ends count: 5-200000 on 100,000 bytes is clamped to 5-99999, which gives 99,995.
  std::uint64_t const length = size == 0 ? 0 : last - first + 1;
  set_status(status, first);
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n", status, reason(status));
  // A replaced Content-Range changes just the header; the body still holds the bytes first to
  // last.
  if (status == 206)
    response +=
        fmt::format("Content-Range: {}\r\n",
                    fault.content_range ? *fault.content_range : fmt::format("bytes {}-{}/{}", first, last, size));
  if (fault.no_content_length)
    response += "Connection: close\r\n";
  else
    response += fmt::format("Content-Length: {}\r\n", length);
  response += "\r\n";
  if (!send_all(fd, response.data(), response.size())) return false;

  int disk_fd = -1;
  if (content.file) {
    // The headers are already out, so a file that can't be opened shows up as a closed connection
    // instead of an error status.
    disk_fd = ::open(content.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (disk_fd < 0) return false;
  }
  struct DiskCloser {
    int fd;
    ~DiskCloser() {
      if (fd >= 0) ::close(fd);
    }
  } disk_closer{disk_fd};

  // The clock's sleep_for() takes a stop token; no stop is requested on this one.
  std::stop_source never;
  std::string buffer(m_options.send_chunk, '\0');
  std::uint64_t sent = 0;
  std::uint64_t paced = 0;
  bool stalled_once = false;
  auto const started = std::chrono::steady_clock::now();
  while (sent < length) {
    if (m_stopping) return false;
    // Each limit cuts the piece so that sending halts exactly on it. With drop_after 4096 and a
    // chunk of 65,536, the first pass sends 4096 bytes; in the next one `want` is 0 and the drop
    // check ends the response.
    std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length - sent);
    if (fault.drop_after) want = std::min<std::uint64_t>(want, *fault.drop_after > sent ? *fault.drop_after - sent : 0);
    if (fault.stall_after && !stalled_once)
      want = std::min<std::uint64_t>(want, *fault.stall_after > sent ? *fault.stall_after - sent : 0);
    if (fault.pace) want = std::min<std::uint64_t>(want, fault.pace->bytes - paced);

    // Checked before the stall, so a drop at the same byte count wins. A drop_after equal to the
    // body length or beyond it has no effect, because the loop ends first.
    if (fault.drop_after && sent >= *fault.drop_after) return false;  // closes the connection
    if (fault.stall_after && !stalled_once && sent >= *fault.stall_after) {
      stalled_once = true;
      std::uint64_t generation = 0;
      {
        std::lock_guard const lock(m_mutex);
        // The generation is read in the same locked step that raises m_stalled. A test that sees
        // the stall counted and then releases it is therefore sure to be noticed; a release made
        // earlier does not count.
        generation = m_release_generation;
        ++m_stalled;
        m_changed.notify_all();
      }
      bool peer_gone = false;
      for (;;) {
        {
          std::lock_guard const lock(m_mutex);
          if (m_release_generation != generation || m_stopping) break;
        }
        // The 20 ms poll is both the pause between checks for a release and the watch for a client
        // that hangs up, which a condition variable could not see. Incoming data also ends the
        // stall and closes the connection.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN))) {
          peer_gone = true;
          break;
        }
      }
      {
        std::lock_guard const lock(m_mutex);
        --m_stalled;
        m_changed.notify_all();
      }
      if (peer_gone || m_stopping) return false;
      continue;
    }
    // For a body of 100 bytes and a pace of 40 this sends 40, 40 and 20 with two pauses; none
    // follows the last piece.
    if (fault.pace && paced >= fault.pace->bytes) {
      paced = 0;
      if (!m_clock.sleep_for(std::chrono::duration_cast<utils::Clock::Duration>(fault.pace->every), never.get_token()))
        return false;
      continue;
    }
    if (want == 0) continue;
    std::size_t const n = static_cast<std::size_t>(want);
    if (disk_fd >= 0) {
      // A short read is fine, since the loop goes on from the new `sent`. A read of 0 means the
      // file is now shorter than the announced size, and the connection is closed.
      ssize_t const got = ::pread(disk_fd, buffer.data(), n, static_cast<off_t>(first + sent));
      if (got <= 0) return false;
      if (!send_all(fd, buffer.data(), static_cast<std::size_t>(got))) return false;
      sent += static_cast<std::uint64_t>(got);
      paced += static_cast<std::uint64_t>(got);
      add_body(static_cast<std::uint64_t>(got));
    } else {
      generate_bytes(content.seed, first + sent, buffer.data(), n);
      if (!send_all(fd, buffer.data(), n)) return false;
      sent += n;
      paced += n;
      add_body(n);
    }
    if (std::uint64_t const rate = m_rate.load(); rate > 0) {
      // The due time comes from the total sent since the start, so time spent sending is not added
      // on top. At 1,000,000 bytes per second, 65,536 bytes are due after 65.5 ms. The product is
      // formed in floating point because it would overflow 64 bits for bodies above about 18 GB.
      auto const due = started + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     static_cast<long double>(sent) * 1e9L / static_cast<long double>(rate)));
      std::this_thread::sleep_until(due);
    }
  }
  if (fault.drop_after && sent >= *fault.drop_after && sent < length) return false;
  // Without Content-Length the client recognises the end of the body by the close, so this
  // connection can't be kept.
  return !fault.no_content_length && !client_close;
}

// Replacing a file goes back to its first version but keeps the fault rules of that path and their
// counts.
void FileServer::add_file(std::string path, std::vector<Content> versions) {
  std::lock_guard const lock(m_mutex);
  File& file = m_files[std::move(path)];
  file.versions = std::move(versions);
  file.current = 0;
}

// An unknown path or version is ignored without a report.
void FileServer::set_version(std::string const& path, std::size_t version) {
  std::lock_guard const lock(m_mutex);
  auto it = m_files.find(path);
  if (it != m_files.end() && version < it->second.versions.size()) it->second.current = version;
}

bool FileServer::add_fault(std::string const& path, Fault fault) {
  std::lock_guard const lock(m_mutex);
  // A fault applies to a file that is served; a path without one stays unknown (404).
  auto const it = m_files.find(path);
  if (it == m_files.end() || it->second.versions.empty()) return false;
  // Rules are tried in the order they were added, so put a narrow fault before a broad one.
  it->second.rules.push_back(File::Rule{std::move(fault), 0, 0});
  return true;
}

// Responses under way work on their own copy of the fault and are not affected.
void FileServer::clear_faults() {
  std::lock_guard const lock(m_mutex);
  for (auto& [path, file] : m_files) file.rules.clear();
}

// Running responses read the new rate after their next piece, and it is then applied to everything
// they have sent so far.
void FileServer::set_rate_per_connection(std::uint64_t bytes_per_second) { m_rate = bytes_per_second; }

// Raising a number instead of setting a flag frees the responses stalled now, while later ones
// remember the new number and stall again.
void FileServer::release_stalls() {
  std::lock_guard const lock(m_mutex);
  ++m_release_generation;
  m_changed.notify_all();
}

// Returns copies, so the caller can read them without the lock; a response still under way shows
// its count so far.
std::vector<ServedRequest> FileServer::requests() const {
  std::lock_guard const lock(m_mutex);
  std::vector<ServedRequest> out;
  out.reserve(m_log.size());
  for (auto const& entry : m_log) out.push_back(*entry);
  return out;
}

std::size_t FileServer::request_count() const {
  std::lock_guard const lock(m_mutex);
  return m_log.size();
}

std::size_t FileServer::stalled_count() const {
  std::lock_guard const lock(m_mutex);
  return m_stalled;
}

// Counts the entries in the log, so after reset_log() the count starts again from 0. False means
// the limit passed first.
bool FileServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_log.size() >= count; });
}

bool FileServer::wait_for_stalled(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_stalled >= count; });
}

// Responses under way keep their entries through the shared pointer and go on writing to them
// unseen. The total of body_bytes_sent() is not reset.
void FileServer::reset_log() {
  std::lock_guard const lock(m_mutex);
  m_log.clear();
}

}  // namespace qc::testing
