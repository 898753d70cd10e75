#include "plugins/llamacpp-upstream/gguf_utils.h"

#include "utils/http_client.h"
#include "utils/os_error.h"
#include "utils/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace qc::llamacpp {

namespace {

// A local file read through an 8 KiB buffer; skips within the buffer move a pointer, longer
// ones seek. The size is taken when the file is opened, so a skip past the end is refused.
class FileSource final : public GgufSource {
 public:
  FileSource(utils::UniqueFd fd, std::uint64_t size) : m_fd(std::move(fd)), m_size(size) {}

  tl::expected<void, std::string> read(void* out, std::size_t n) override {
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (m_begin == m_end) {
        if (auto r = fill(); !r) return r;
      }
      std::size_t const take = std::min(n, m_end - m_begin);
      std::memcpy(dst, m_buffer + m_begin, take);
      m_begin += take;
      m_position += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  tl::expected<void, std::string> skip(std::uint64_t n) override {
    if (n > remaining()) {
      m_position = m_size;
      return tl::make_unexpected(std::string(kUnexpectedEnd));
    }
    std::uint64_t const buffered = m_end - m_begin;
    if (n <= buffered) {
      m_begin += static_cast<std::size_t>(n);
    } else {
      m_begin = m_end = 0;
      m_file_offset = m_position + n;
    }
    m_position += n;
    return {};
  }

  std::uint64_t remaining() const override { return m_position >= m_size ? 0 : m_size - m_position; }

  tl::expected<void, std::string> skip_strings(std::uint64_t count) override {
    while (count > 0) {
      // Whole strings inside the buffer are passed with pointer moves only.
      if (m_end - m_begin >= sizeof(std::uint64_t)) {
        std::uint64_t len = 0;
        std::memcpy(&len, m_buffer + m_begin, sizeof len);
        if (len <= m_end - m_begin - sizeof len) {
          m_begin += sizeof len + static_cast<std::size_t>(len);
          m_position += sizeof len + len;
          --count;
          continue;
        }
      }
      // A string that crosses the buffer's end (or a length that does): the general path.
      if (auto r = GgufSource::skip_strings(1); !r) return r;
      --count;
    }
    return {};
  }

 private:
  tl::expected<void, std::string> fill() {
    for (;;) {
      ssize_t const got = ::pread(m_fd.get(), m_buffer, sizeof m_buffer, static_cast<off_t>(m_file_offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected(utils::last_os_error().message);
      }
      if (got == 0) return tl::make_unexpected(std::string(kUnexpectedEnd));
      m_begin = 0;
      m_end = static_cast<std::size_t>(got);
      m_file_offset += static_cast<std::uint64_t>(got);
      return {};
    }
  }

  utils::UniqueFd m_fd;
  std::uint64_t m_size;
  std::uint64_t m_position = 0;     // logical read position
  std::uint64_t m_file_offset = 0;  // where the next fill reads
  char m_buffer[kLocalReadBuffer];
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

}  // namespace

tl::expected<GgufMetadata, std::string> read_local_gguf_header(std::string const& path) {
  // Opened without waiting (a FIFO would wait for a writer forever) and refused unless it is a
  // file that a read ends on.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::make_unexpected("Failed to open local file " + path + ": " + utils::last_os_error().message);
  utils::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return tl::make_unexpected("Failed to open local file " + path + ": " + utils::last_os_error().message);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return tl::make_unexpected("Failed to open local file " + path + ": not a regular file");
  // A directory opens but cannot be read; its read error then reports it.
  std::uint64_t const size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX;
  auto source = std::make_unique<FileSource>(std::move(owned), size);
  auto parsed = parse_gguf(*source);
  if (!parsed) return tl::make_unexpected("Failed to parse GGUF metadata: " + parsed.error());
  return parsed;
}

namespace {

std::string const kCouldNotParse = "Could not parse GGUF metadata from downloaded data";

// One range request's outcome.
struct Chunk {
  std::uint64_t body_bytes = 0;        // bytes this response contributed
  bool whole_file = false;             // the server ignored Range and sent the file from byte 0
  std::optional<GgufMetadata> parsed;  // set when the data taken so far already parsed
};

}  // namespace

// The remote reader asks for the file 2 MiB at a time and parses what it has after each step.
// A server that ignores Range and answers 200 with the whole file is read as one stream from
// byte 0: parsing is tried whenever another step's worth has arrived, and the transfer is
// ended as soon as the header parses or the limit is reached, so no more than the limit is ever
// held. A server that sends more than the range asked for is cut at the range's end.
tl::expected<GgufMetadata, std::string> read_remote_gguf_header(std::string const& url, RemoteReadOptions const& o) {
  if (!o.engine)
    return tl::make_unexpected("Failed to fetch chunk 0-" + std::to_string(o.step - 1) + ": no HTTP engine");
  http::ClientOptions client_options;
  client_options.timeouts.connect = o.connect_timeout;
  client_options.timeouts.idle = o.idle_timeout;
  auto client = http::Client::create(*o.engine, client_options);
  if (!client)
    return tl::make_unexpected("Failed to fetch chunk 0-" + std::to_string(o.step - 1) + ": " + client.error().message);

  std::string buffer;
  for (;;) {
    // 2. The limit.
    if (buffer.size() >= o.limit) return tl::make_unexpected(kCouldNotParse);
    std::uint64_t const start = buffer.size();
    std::uint64_t const end = std::min(start + o.step - 1, o.limit - 1);
    std::uint64_t const wanted = end - start + 1;

    // 3. One range request.
    http::Request request;
    request.url = url;
    request.range = http::ByteRange{start, end};
    Chunk chunk;
    bool got_response = false;
    bool stopped_by_us = false;
    bool final_failure = false;               // the data taken so far can never parse
    std::uint64_t next_try = start + o.step;  // whole-file streams: parse again at this size
    http::BodyHandlers handlers;
    handlers.on_response = [&](http::Response const& head) {
      got_response = true;
      // 200 to a range request: the body starts at byte 0 whatever we asked for.
      chunk.whole_file = head.status == 200;
      if (chunk.whole_file && start != 0) {
        buffer.clear();
        next_try = o.step;
      }
      return http::Flow::Continue;
    };
    handlers.on_data = [&](std::string_view piece) {
      if (chunk.whole_file) {
        std::uint64_t const room = o.limit - buffer.size();
        buffer.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()))));
        chunk.body_bytes += piece.size();
        if (buffer.size() >= next_try || buffer.size() >= o.limit) {
          MemorySource src(buffer);
          auto parsed = parse_gguf(src);
          if (parsed) {
            chunk.parsed = std::move(*parsed);
            stopped_by_us = true;
            return http::Flow::Stop;
          }
          if (!parsed.error().ends_with(kUnexpectedEnd)) {
            final_failure = true;
            stopped_by_us = true;
            return http::Flow::Stop;
          }
          next_try = buffer.size() + o.step;
          if (buffer.size() >= o.limit) {
            stopped_by_us = true;
            return http::Flow::Stop;
          }
        }
        return http::Flow::Continue;
      }
      std::uint64_t const room = wanted - chunk.body_bytes;
      std::uint64_t const take = std::min<std::uint64_t>(room, piece.size());
      buffer.append(piece.substr(0, static_cast<std::size_t>(take)));
      chunk.body_bytes += take;
      if (chunk.body_bytes >= wanted && piece.size() > take) {
        stopped_by_us = true;
        return http::Flow::Stop;
      }
      return http::Flow::Continue;
    };
    auto result = client->perform(std::move(request), std::move(handlers));
    if (!result && !(stopped_by_us && result.error().kind == http::ErrorKind::Cancelled)) {
      if (!got_response)
        return tl::make_unexpected("Failed to fetch chunk " + std::to_string(start) + "-" + std::to_string(end) + ": " +
                                   result.error().message);
      return tl::make_unexpected("Failed to read chunk response: " + result.error().message);
    }
    if (chunk.parsed) return std::move(*chunk.parsed);
    if (final_failure) return tl::make_unexpected(kCouldNotParse);

    // 5. Parse everything received so far. Only a parse that ran into the end of the data may
    // succeed with more of it; any other failure is final.
    MemorySource src(buffer);
    auto parsed = parse_gguf(src);
    if (parsed) return parsed;
    if (!parsed.error().ends_with(kUnexpectedEnd)) return tl::make_unexpected(kCouldNotParse);
    // 6. A whole file that did not parse, or a short body: the file has ended.
    if (chunk.whole_file || chunk.body_bytes < o.step) return tl::make_unexpected(kCouldNotParse);
  }
}

tl::expected<GgufMetadata, std::string> read_gguf_header(std::string const& path, RemoteReadOptions const& remote) {
  if (is_remote_gguf_path(path)) return read_remote_gguf_header(path, remote);
  return read_local_gguf_header(path);
}

}  // namespace qc::llamacpp
