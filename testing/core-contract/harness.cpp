/*
 * Starts a core as a child process, talks to it over loopback HTTP and collects what it answers,
 * so that tests can check the real binaries from outside. Core builds the command line and
 * environment, and Child forks, signals and reaps. wait_ready() has to succeed before call(),
 * because it fills in the port and token that the request uses. EventReader runs one background
 * thread that stores stream bytes and framed events under a mutex, while tests wait on its
 * condition variable. Several helpers report failure as a value (status 0, an empty string,
 * nullopt), which lets polling code run them before a file or server exists.
 */
#include "testing/core-contract/harness.h"

#include "testing/processes/processes.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qc::core_contract {

std::filesystem::path core_binary() { return QC_CORE_BINARY; }
std::filesystem::path twin_binary() { return QC_CORE_TWIN_BINARY; }
std::filesystem::path model_server_binary() { return QC_MODEL_SERVER_BINARY; }

TempDir::TempDir() : ::qc::utils::TempDir("qc-core-contract") {}

// This body runs before the base class destructor, so the processes are dealt with while the
// folder object is still whole.
TempDir::~TempDir() {
  // Cores and model servers a test started here end with the folder, also when the test failed.
  for (auto const& left : qc::testing::end_processes_below(path()))
    std::fprintf(stderr, "[core-contract] ended a process left below %s: %s\n", path().c_str(), left.c_str());
}

// A file that cannot be opened reads as "", the same as an empty one. Reading up to the end of the
// stream, without asking for a size first, also suits /proc files, which report size 0.
std::string read_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask drops the file type and the set-id and sticky bits: a regular file with st_mode 0100600
// gives 0600. A failed stat gives 0, so a missing file looks like one without permissions.
unsigned file_mode(std::filesystem::path const& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool process_alive(pid_t pid) {
  std::string const stat = read_text(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. In "42 (a) b) S 1" that is the one after b, and two characters on is the
  // state, S. A zombie (Z) has ended and only waits to be reaped, so it counts as not alive.
  auto const close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::uint64_t start_ticks(pid_t pid) {
  std::string const stat = read_text(fmt::format("/proc/{}/stat", pid));
  auto const close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // The text after the name starts with field 3, the state, so the count starts at 3 too. Field 22
  // is the start time in clock ticks since boot; together with the pid it tells a process from a
  // later one that got the same number.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

bool eventually(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes `done` run at least once even with a zero timeout.
  return done();
}

BusyPort::BusyPort() {
  m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m_fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below writes the chosen number back
  // into the same struct.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  m_port = ntohs(a.sin_port);
}

BusyPort::~BusyPort() {
  if (m_fd >= 0) ::close(m_fd);
}

// Each level is checked for its type before it is indexed, because indexing a const json by a
// missing key is not allowed. A discarded body is no object and so gives "".
std::string Answer::code() const {
  if (json_body.is_object() && json_body.contains("error") && json_body["error"].is_object() &&
      json_body["error"].contains("code") && json_body["error"]["code"].is_string())
    return json_body["error"]["code"].get<std::string>();
  return {};
}

Answer http(int port, std::string const& method, std::string const& path, std::optional<json> const& body,
            std::map<std::string, std::string> const& headers, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", port);
  // Connecting has its own fixed limit. `timeout` bounds each wait for bytes, not the whole
  // exchange, so a server that keeps sending can take longer in total.
  client.set_connection_timeout(5s);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  httplib::Headers h;
  for (auto const& [k, v] : headers) h.emplace(k, v);
  std::string const text = body ? body->dump() : std::string();
  httplib::Result r = [&] {
    if (method == "GET") return client.Get(path.c_str(), h);
    if (method == "POST") return client.Post(path.c_str(), h, text, "application/json");
    if (method == "PUT") return client.Put(path.c_str(), h, text, "application/json");
    if (method == "PATCH") return client.Patch(path.c_str(), h, text, "application/json");
    if (method == "DELETE") return client.Delete(path.c_str(), h, text, "application/json");
    // Other methods, such as HEAD or OPTIONS, go out as a bare request: `body` is not sent for
    // them, nor for GET.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = h;
    return client.send(req);
  }();
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.content_type = r->get_header_value("Content-Type");
  // The false turns exceptions off, so a body that is not JSON, such as an event stream, becomes a
  // discarded value while `body` keeps the text.
  a.json_body = json::parse(a.body, nullptr, false);
  return a;
}

// All strings and pointer arrays are built before the fork. Another thread may hold the
// allocator's lock at that moment, so the child must not allocate between fork and exec.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
             std::filesystem::path const& stderr_file) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto const eq = entry.find('=');
    std::string const key(entry.substr(0, eq));
    // Names given in `env` are left out here so that they don't appear twice, and the variables
    // that steer the core or the model server are dropped so that the caller's shell can't change
    // a test.
    if (env.count(key) == 0 && !key.starts_with("QUORIX_CORE_") && key != "QC_MODEL_SERVER_SCRIPT")
      env_storage.emplace_back(entry);
  }
  for (auto const& [k, v] : env) env_storage.push_back(k + "=" + v);
  // The pointers lead into the strings of env_storage, so that vector must be complete first:
  // growing it could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec. The copy that dup2() puts on 2 doesn't inherit the
  // flag and stays open.
  int const err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  m_pid = ::fork();
  if (m_pid == 0) {
    int const null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    // The signal mask survives execve, so without this reset a SIGTERM blocked in the test's
    // thread would stay blocked in the child. If the exec fails, _exit(127) skips the exit
    // handlers and buffers copied from the test process, and wait() reports exit code 127.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (err_fd >= 0) ::close(err_fd);
}

Child::~Child() {
  // Once m_done is set the pid has been reaped and may belong to another process, so it must not
  // be signalled. A pid of -1 would address every process the user may signal.
  if (m_pid > 0 && !m_done) {
    ::kill(m_pid, SIGKILL);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
  }
}

std::optional<ChildOutput> Child::wait(std::chrono::milliseconds timeout) {
  // The kernel hands out an exit status once, so the result is kept for later calls.
  if (m_done) return m_done;
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t const r = ::waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid) {
      ChildOutput out;
      if (WIFEXITED(st)) out.exit_code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
      m_done = out;
      return m_done;
    }
    // The deadline is tested after waitpid(), so a zero timeout still polls once; running()
    // depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::signal(int sig) {
  if (m_pid > 0 && !m_done) ::kill(m_pid, sig);
}

bool Child::running() { return !wait(0ms).has_value(); }

CoreOptions with_scenario(std::string scenario_json) {
  CoreOptions o;
  o.scenario = std::move(scenario_json);
  return o;
}

Core::Core(std::filesystem::path data_folder, CoreOptions options)
    : m_data(std::move(data_folder)), m_detached(options.detached) {
  std::filesystem::create_directories(m_data.parent_path());
  // The log lies beside the data folder and carries its name, "data" giving "data-core-start.log",
  // so cores with sibling folders don't overwrite each other's log.
  m_stderr = m_data.parent_path() / (m_data.filename().string() + "-core-start.log");
  std::map<std::string, std::string> env = options.env;
  if (options.test_mode) env["QUORIX_CORE_TEST_MODE"] = "1";
  if (options.scenario) env["QUORIX_CORE_SCENARIO"] = *options.scenario;
  // The constructor returns without waiting for the core. Control port 0 leaves the number open;
  // wait_ready() takes the real one from the lock.
  m_child = std::make_unique<Child>(
      std::vector<std::string>{core_binary().string(), "daemon", "--data-folder", m_data.string(), "--control-port",
                               "0", "--resources-dir", (m_data.parent_path() / "resources").string(), "--telemetry",
                               "off"},
      env, m_stderr);
}

Core::~Core() {
  // The direct child goes first, by SIGKILL if it still runs, so that the sweep below finds only
  // what it left behind. Call stop() earlier when a test needs an orderly end.
  m_child.reset();
  for (auto const& left : qc::testing::end_processes_below(m_data))
    std::fprintf(stderr, "[core-contract] ended a process left below %s: %s\n", m_data.c_str(), left.c_str());
}

bool Core::wait_ready(std::chrono::milliseconds timeout) {
  bool const ready = eventually(
      [&] {
        // The lock may be absent or half written while the core starts; both parse to a discarded
        // value and mean another round.
        auto lock = json::parse(read_text(lock_path()), nullptr, false);
        if (lock.is_discarded() || !lock.is_object() || lock.value("state", "") != "ready") return false;
        // A lock left by an earlier core in the same folder can also say "ready", so the pid has
        // to match. With a detached core another process writes the lock, and the check can't
        // apply.
        if (!m_detached && lock.value("pid", -1) != m_child->pid()) return false;
        m_lock = lock;
        return true;
      },
      timeout);
  if (!ready) return false;
  // Trailing line ends and spaces are cut off because the token goes into a header line as it
  // stands.
  std::string token = read_text(core_folder() / "control-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  m_token = token;
  m_port = m_lock.value("control_port", 0);
  return true;
}

Answer Core::call(std::string const& method, std::string const& path, std::optional<json> const& body,
                  std::chrono::seconds timeout) {
  return http(m_port, method, "/quorix/v1" + path, body, {{"Authorization", "Bearer " + m_token}}, timeout);
}

// Sends just the given headers and adds no token, so a test can leave it out or send a wrong one.
Answer Core::call_with(std::map<std::string, std::string> const& headers, std::string const& method,
                       std::string const& path, std::optional<json> const& body) {
  return http(m_port, method, "/quorix/v1" + path, body, headers);
}

// nullopt means the process still runs after `timeout`; it isn't killed here but in the
// destructor.
std::optional<ChildOutput> Core::stop(std::chrono::milliseconds timeout) {
  m_child->signal(SIGTERM);
  return m_child->wait(timeout);
}

json StreamEvent::payload() const { return json::parse(data, nullptr, false); }

EventReader::EventReader(int port, std::string token, std::optional<std::string> cursor) {
  auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(5s);
  client->set_read_timeout(60s);
  m_client = client;
  std::string path = "/quorix/v1/events";
  if (cursor) path += "?cursor=" + httplib::detail::encode_query_param(*cursor);
  // The thread uses the mutex, buffers and flags through `this`. It is started last, when they all
  // exist, and holds its own reference to the client.
  m_thread = std::thread([this, client, token = std::move(token), path] {
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};
    auto result = client->Get(
        path.c_str(), headers,
        [this](httplib::Response const& r) {
          std::lock_guard lock(m_mutex);
          m_status = r.status;
          m_open = true;
          m_cv.notify_all();
          return true;
        },
        [this](char const* data, std::size_t len) {
          std::lock_guard lock(m_mutex);
          m_raw.append(data, len);
          parse_locked();
          m_cv.notify_all();
          return !m_stop.load();
        });
    (void)result;
    // Reached however the read ends, also when no connection was made. Setting m_open as well
    // wakes wait_open() in that case, with the status still 0.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_open = true;
    m_cv.notify_all();
  });
}

EventReader::~EventReader() {
  // The order matters: the flag makes the next chunk end the read, stop() breaks off a read that
  // is waiting for bytes, and the join must finish before the members the thread uses are
  // destroyed.
  m_stop = true;
  std::static_pointer_cast<httplib::Client>(m_client)->stop();
  if (m_thread.joinable()) m_thread.join();
}

// The caller holds m_mutex. m_raw is never shortened; m_parsed marks where the next block starts,
// and an unfinished block waits there for more bytes.
void EventReader::parse_locked() {
  while (true) {
    auto const lf = m_raw.find("\n\n", m_parsed);
    auto const crlf = m_raw.find("\r\n\r\n", m_parsed);
    // npos is the largest value, so a separator that wasn't found loses the comparison. For "data:
    // a\n\n" lf is 7 and crlf is npos, so the block is 7 characters long and m_parsed moves to 9.
    std::size_t const end = std::min(lf, crlf);
    if (end == std::string::npos) return;
    std::size_t const sep = end == crlf ? 4 : 2;
    std::string const block = m_raw.substr(m_parsed, end - m_parsed);
    m_parsed = end + sep;
    StreamEvent e;
    bool any = false;
    std::vector<std::string> data;
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == ':') continue;
      any = true;
      auto const colon = line.find(':');
      std::string const field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "id")
        e.id = value;
      else if (field == "event")
        e.event = value;
      else if (field == "data")
        data.push_back(value);
    }
    // A block of comment lines only, as used for keep-alive, makes no event.
    if (!any) continue;
    // Several data lines become one text joined by line feeds: "a" and "b" give "a\nb".
    for (std::size_t i = 0; i < data.size(); ++i) e.data += (i ? "\n" : "") + data[i];
    m_events.push_back(std::move(e));
  }
}

bool EventReader::wait_open(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Also true when the stream ended without a byte, so check status() to tell an answer from a
  // failed connection.
  return m_cv.wait_for(lock, timeout, [&] { return m_open && (!m_raw.empty() || m_ended); });
}

// `match` runs with m_mutex held and must not call this reader's other methods, which would lock
// it again. The wait stops early once the stream has ended, since no further event can come.
std::optional<StreamEvent> EventReader::wait_for(std::function<bool(StreamEvent const&)> const& match,
                                                 std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(m_mutex);
  std::optional<StreamEvent> found;
  m_cv.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < m_events.size(); ++i)
      if (match(m_events[i])) {
        found = m_events[i];
        return true;
      }
    return m_ended;
  });
  if (!found)
    for (std::size_t i = from; i < m_events.size(); ++i)
      if (match(m_events[i])) return m_events[i];
  return found;
}

std::optional<StreamEvent> EventReader::wait_for_name(std::string const& name, std::chrono::milliseconds timeout) {
  return wait_for([&](StreamEvent const& e) { return e.event == name; }, timeout);
}

bool EventReader::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [&] { return m_ended; });
}

std::vector<StreamEvent> EventReader::events() {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::string EventReader::raw() {
  std::lock_guard lock(m_mutex);
  return m_raw;
}

int EventReader::status() {
  std::lock_guard lock(m_mutex);
  return m_status;
}

std::filesystem::path install_backend(std::filesystem::path const& root) {
  auto const backend = root / "b6325" / "cpu";
  std::filesystem::create_directories(backend / "build" / "bin");
  // create_symlink() throws if the link already exists, so each root takes one install.
  std::filesystem::create_symlink(model_server_binary(), backend / "build" / "bin" / "llama-server");
  return backend;
}

std::filesystem::path make_model(std::filesystem::path const& folder, std::string const& name,
                                 std::optional<std::string> script) {
  auto const path = folder / name;
  write_text(path, "GGUF scripted model");
  // The script's name is added to the full file name: "tiny.gguf" gets "tiny.gguf.script.json".
  if (script) write_text(path.string() + ".script.json", *script);
  return path;
}

}  // namespace qc::core_contract
