/*
 * Lets the first process to lock a file in a folder answer on a Unix socket there, while later
 * ones send it their arguments and folder. claim() picks the role by flock: the winner gets an
 * Instance with a listening socket, the loser goes through forward(). Instance::listen() then
 * starts a thread in Impl::serve(), which takes one connection at a time, checks the peer's user,
 * reads one line of JSON, answers "ok" and runs the callback. Instance::stop() wakes and joins
 * that thread before it closes the socket.
 */
#include "platform/single_instance/single_instance.h"

#include "utils/log.h"
#include "utils/os_error.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qc::single_instance {

namespace {

constexpr std::string_view kTarget = "platform::single_instance";
// Bounds each single wait for readiness, not a whole exchange.
constexpr auto kIoTimeout = std::chrono::seconds(5);

// Sole owner of a descriptor. Moving leaves -1 behind, so a descriptor is closed once, and -1
// makes reset() harmless to repeat.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// The path must fit with its terminating zero: Linux gives sun_path 108 bytes, so 107 characters
// pass and 108 are refused.
tl::expected<sockaddr_un, std::string> unix_address(std::filesystem::path const& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string const& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return tl::make_unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so they do not depend on anything the peer sends.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

// False on a timeout or a poll error. True may also mean that the peer hung up; the send or recv
// that follows finds that out.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int const r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, kIoTimeout)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process. The kernel may take only part of the data, hence the loop.
    ssize_t const n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed (not included) within the limit.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, kIoTimeout)) return std::nullopt;
    ssize_t const n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    // The peer closed before a line feed: the partial line is dropped, not returned.
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    // Anything after the line feed is discarded, which fits a connection that carries one message
    // each way.
    if (auto const nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    // Stops a peer that sends no line feed from growing the buffer without end.
    if (out.size() > limit) return std::nullopt;
  }
}

}  // namespace

// Root gets no exception: user 0 is refused by an instance of user 1000.
bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

// Creates first and accepts EEXIST, so a folder that was already there passes through the same
// checks as a new one.
tl::expected<void, std::string> ensure_private_dir(std::filesystem::path const& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::make_unexpected("cannot create " + dir.native() + ": " + utils::last_os_error().message);
  struct stat st {};
  // lstat looks at the path itself, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0)
    return tl::make_unexpected("cannot inspect " + dir.native() + ": " + utils::last_os_error().message);
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(dir.native() + " is not a folder");
  if (st.st_uid != uid) return tl::make_unexpected(dir.native() + " belongs to another user");
  // 077 covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return tl::make_unexpected(dir.native() + " is open to other users");
  return {};
}

tl::expected<std::filesystem::path, std::string> socket_dir(platform::Environment const& env, uid_t uid) {
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
    return std::filesystem::path(*runtime);
  // Any user can create entries in /tmp, so the folder counts only after ensure_private_dir()
  // accepts it.
  std::filesystem::path dir = "/tmp/quorix-chat-" + std::to_string(uid);
  if (auto ok = ensure_private_dir(dir, uid); !ok) return tl::make_unexpected(std::move(ok).error());
  return dir;
}

std::string encode_second_start(SecondStart const& start) {
  nlohmann::json j = {{"args", start.args}, {"cwd", start.cwd}};
  // Without indentation, and with line feeds inside strings escaped, the result is one line, which
  // read_line() relies on. Arguments can hold any bytes; the replace handler puts U+FFFD for
  // invalid UTF-8 where dump() would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One argument that is not text refuses the whole message, while a missing or non-text "cwd" just
// leaves the folder empty.
tl::expected<SecondStart, std::string> decode_second_start(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (nlohmann::json::parse_error const& e) {
    return tl::make_unexpected(std::string("not JSON: ") + e.what());
  }
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array())
    return tl::make_unexpected(std::string("no argument list"));
  SecondStart s;
  for (auto const& a : j["args"]) {
    if (!a.is_string()) return tl::make_unexpected(std::string("an argument is not text"));
    s.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) s.cwd = j["cwd"].get<std::string>();
  return s;
}

// The lock is declared first and so destroyed last, after the listener has closed.
struct Instance::Impl {
  Fd lock;
  Fd listener;
  std::filesystem::path socket_path;
  std::thread thread;
  std::atomic<bool> stopping{false};

  void serve(Callback const& callback) {
    uid_t const own = ::getuid();
    for (;;) {
      int const fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // stop() makes accept4 fail on purpose; the flag, set before the shutdown, tells that from
        // a real error.
        if (stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        QC_LOG_WARN(kTarget, "single-instance socket stopped accepting: {}", utils::last_os_error().message);
        return;
      }
      // Closes the connection at each continue and at the end of the turn.
      Fd conn(fd);
      auto const uid = peer_uid(conn.get());
      // Checked before a byte is read, and unknown credentials count as a refusal.
      if (!uid || !peer_allowed(*uid, own)) {
        QC_LOG_WARN(kTarget, "refused a second start from another user");
        continue;
      }
      auto line = read_line(conn.get(), kMaxMessage);
      if (!line) continue;
      auto start = decode_second_start(*line);
      if (!start) {
        QC_LOG_WARN(kTarget, "ignored a malformed second start: {}", start.error());
        continue;
      }
      (void)write_all(conn.get(), "ok\n");
      // Runs after the "ok", so the second start can end without waiting for the callback. The
      // next connection is not accepted until the callback returns.
      if (callback) callback(std::move(*start));
    }
  }
};

// Gives claim() the private constructor and m_impl without making them public. make() uses new
// because std::make_unique cannot reach a private constructor.
struct InstanceAccess {
  static std::unique_ptr<Instance> make() { return std::unique_ptr<Instance>(new Instance()); }
  static Instance::Impl& impl(Instance& i) { return *i.m_impl; }
};

Instance::Instance() : m_impl(std::make_unique<Impl>()) {}

Instance::~Instance() { stop(); }

void Instance::listen(Callback callback) {
  if (m_impl->thread.joinable()) return;
  // The thread keeps a plain pointer to Impl, which holds because the destructor's stop() joins it
  // before m_impl is freed.
  m_impl->thread = std::thread([impl = m_impl.get(), callback = std::move(callback)] { impl->serve(callback); });
}

void Instance::stop() {
  // Makes a later call do nothing, as when the destructor follows an explicit stop(). Do not call
  // stop() from the callback: the thread would be joining itself.
  if (m_impl->stopping.exchange(true)) return;
  // Shutdown wakes a blocked accept4. The descriptor is closed only after the join, so the thread
  // cannot meet a closed or reused number.
  if (m_impl->listener.valid()) ::shutdown(m_impl->listener.get(), SHUT_RDWR);
  if (m_impl->thread.joinable()) m_impl->thread.join();
  // An instance whose claim failed before it got its listener skips this and leaves the socket
  // path alone.
  if (m_impl->listener.valid()) {
    m_impl->listener.reset();
    ::unlink(m_impl->socket_path.c_str());
  }
}

std::filesystem::path const& Instance::socket_path() const { return m_impl->socket_path; }

namespace {

// The second start's side: connect (the first instance may still be starting), check that the
// listener is our own user, send, wait for the acknowledgement.
tl::expected<void, std::string> forward(std::filesystem::path const& socket_path, SecondStart const& self,
                                        std::chrono::milliseconds wait) {
  auto addr = unix_address(socket_path);
  if (!addr) return tl::make_unexpected(addr.error());
  auto const deadline = std::chrono::steady_clock::now() + wait;
  std::string last_error = "no first instance answered";
  // Tries at least once, even with a wait of zero. Only a failed connect is retried, as when the
  // first instance holds the lock but has not bound its socket yet; after a connection any failure
  // is final.
  do {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return tl::make_unexpected(utils::last_os_error().message);
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof(sockaddr_un)) == 0) {
      // The listener's user is checked before the command line leaves this process.
      auto const uid = peer_uid(fd.get());
      if (!uid || !peer_allowed(*uid, ::getuid()))
        return tl::make_unexpected(std::string("the single-instance socket belongs to another user"));
      if (!write_all(fd.get(), encode_second_start(self) + "\n"))
        return tl::make_unexpected(std::string("could not send the command line to the running instance"));
      auto reply = read_line(fd.get(), 64);
      if (reply && *reply == "ok") return {};
      return tl::make_unexpected(std::string("the running instance did not acknowledge"));
    }
    last_error = utils::last_os_error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return tl::make_unexpected("cannot reach the running instance: " + last_error);
}

}  // namespace

tl::expected<Claim, std::string> claim(std::filesystem::path const& dir, SecondStart const& self,
                                       std::chrono::milliseconds wait) {
  std::filesystem::path const lock_path = dir / kLockName;
  std::filesystem::path const socket_path = dir / kSocketName;
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock on.
  // O_NOFOLLOW refuses a link in place of the lock file.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid())
    return tl::make_unexpected("cannot open " + lock_path.native() + ": " + utils::last_os_error().message);
  // The kernel drops the lock when its holder dies, so the lock file can stay on disk and never
  // needs cleaning up.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return tl::make_unexpected("cannot lock " + lock_path.native() + ": " + utils::last_os_error().message);
    auto sent = forward(socket_path, self, wait);
    if (!sent) return tl::make_unexpected(std::move(sent).error());
    return Claim(Forwarded{});
  }

  auto instance = InstanceAccess::make();
  Instance::Impl& impl = InstanceAccess::impl(*instance);
  impl.lock = std::move(lock);
  impl.socket_path = socket_path;
  auto addr = unix_address(socket_path);
  if (!addr) return tl::make_unexpected(addr.error());
  // A socket left by a crashed instance: the lock says nobody serves it.
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return tl::make_unexpected(utils::last_os_error().message);
  // Bind creates the socket file under the umask: 0777 without 0177 is 0600, so it is at no moment
  // open to others. The umask belongs to the whole process, so it is put back before the result is
  // looked at.
  mode_t const old_mask = ::umask(0177);
  int const bound = ::bind(listener.get(), reinterpret_cast<sockaddr const*>(&*addr), sizeof(sockaddr_un));
  ::umask(old_mask);
  if (bound != 0)
    return tl::make_unexpected("cannot bind " + socket_path.native() + ": " + utils::last_os_error().message);
  ::chmod(socket_path.c_str(), 0600);
  // From here connections queue, even before Instance::listen() starts the thread; a second start
  // then waits up to kIoTimeout for its "ok".
  if (::listen(listener.get(), 16) != 0) return tl::make_unexpected(utils::last_os_error().message);
  impl.listener = std::move(listener);
  return Claim(std::move(instance));
}

}  // namespace qc::single_instance
