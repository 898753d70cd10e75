// The thread store under SIGKILL: a real host (qc-threads-crash-host) takes create_message,
// modify_message and modify_thread from several writers at once and is killed at random moments,
// about thirty times. After every restart each thread lists every message whose creation was
// acknowledged, at least at its last acknowledged edit, each thread record at least at its last
// acknowledged revision, and no temporary file of a killed replace is left anywhere.
//
// Only answers the host sent count as acknowledged, so the outcome does not depend on when the
// kill lands.

#include "utils/process.h"
#include "utils/replace_leftovers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qc::threads {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kWriters = 4;
constexpr int kKills = 30;

// One run of the host: requests go in on its standard input, answers come back by number.
class CrashHost {
 public:
  explicit CrashHost(fs::path const& root) {
    auto child = utils::spawn_process({.argv = {QC_THREADS_CRASH_HOST, root.string()},
                                       .clear_env = false,
                                       .env_remove = {},
                                       .env = {},
                                       .cwd = std::nullopt,
                                       .stdin_mode = utils::Stdio::Pipe,
                                       .stdout_mode = utils::Stdio::Pipe,
                                       .stderr_mode = utils::Stdio::Null});
    if (!child) {
      m_ended = true;
      return;
    }
    m_child.emplace(std::move(*child));
    m_reader = std::thread([this] { read_answers(); });
  }
  ~CrashHost() {
    kill();
    if (m_reader.joinable()) m_reader.join();
  }
  CrashHost(CrashHost const&) = delete;
  CrashHost& operator=(CrashHost const&) = delete;

  // Waits for the host's first line; false when it ended first.
  bool wait_ready() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ready || m_ended; });
    return m_ready;
  }

  // Sends one command and waits for its answer; nothing when the host ended first.
  std::optional<std::pair<bool, Json>> call(std::string const& command, Json const& args) {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(m_mutex);
      if (m_ended) return std::nullopt;
      seq = ++m_seq;
      std::string const line = std::to_string(seq) + " " + command + " " + args.dump() + "\n";
      std::string_view rest = line;
      while (!rest.empty()) {
        ssize_t const n = ::write(m_child->stdin_pipe().get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_answers.contains(seq) || m_ended; });
    auto it = m_answers.find(seq);
    if (it == m_answers.end()) return std::nullopt;
    auto out = std::move(it->second);
    m_answers.erase(it);
    ++m_acknowledged;
    m_changed.notify_all();
    return out;
  }

  // Waits until this many answers came (or the host ended).
  void wait_acknowledged(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_acknowledged >= count || m_ended; });
  }

  // Writers may still be sending: the child (and its pipes) stays until this object goes.
  void kill() {
    if (!m_child || m_killed) return;
    m_killed = true;
    (void)m_child->signal(SIGKILL);
    (void)m_child->wait();
  }

 private:
  void read_answers() {
    std::string buffer;
    char chunk[65536];
    int const fd = m_child->stdout_pipe().get();
    while (true) {
      ssize_t const n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
        std::string const line = buffer.substr(0, nl);
        std::lock_guard lock(m_mutex);
        if (line == "ready") {
          m_ready = true;
        } else {
          std::size_t const a = line.find(' ');
          std::size_t const b = line.find(' ', a + 1);
          m_answers[std::stoull(line.substr(0, a))] = {line.substr(a + 1, b - a - 1) == "ok",
                                                       Json::parse(line.substr(b + 1))};
        }
        m_changed.notify_all();
      }
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
  }

  std::optional<utils::Child> m_child;
  bool m_killed = false;  // used by the test's own thread only
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false;                                      // guarded by m_mutex
  bool m_ended = false;                                      // guarded by m_mutex
  std::uint64_t m_seq = 0;                                   // guarded by m_mutex
  std::size_t m_acknowledged = 0;                            // guarded by m_mutex
  std::map<std::uint64_t, std::pair<bool, Json>> m_answers;  // guarded by m_mutex
};

// What the host acknowledged to one writer, which alone writes its thread.
struct WriterState {
  std::string thread_id;
  std::uint64_t thread_revision = 0;              // last acknowledged modify_thread
  std::map<std::string, std::uint64_t> messages;  // id -> last acknowledged edit (0: as created)
  std::uint64_t next_message = 0;
  std::uint64_t next_revision = 0;
};

// Every replace leftover below `folder`, by the names that own them.
std::vector<fs::path> leftovers_below(fs::path const& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename();
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    // ".<target>.<12 hex>.tmp": the target is what lies between the first dot and the random part.
    if (name.size() > 1 + 1 + 12 + 4 && utils::is_replace_leftover(name, name.substr(1, name.size() - 1 - 1 - 12 - 4)))
      out.push_back(it->path());
  }
  return out;
}

TEST(ThreadStoreCrashTest, EveryAcknowledgedWriteSurvivesRandomKills) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "qc-threads-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path const root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } const cleanup{root};

  std::uint32_t const seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<WriterState> writers(kWriters);
  {
    CrashHost host(root);
    ASSERT_TRUE(host.wait_ready());
    for (auto& w : writers) {
      auto made = host.call("create_thread", {{"thread", {{"title", "crash"}, {"revision", 0}}}});
      ASSERT_TRUE(made && made->first);
      w.thread_id = made->second["id"];
    }
  }

  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    CrashHost host(root);
    ASSERT_TRUE(host.wait_ready());

    // Every acknowledged write is there.
    auto threads = host.call("list_threads", Json::object());
    ASSERT_TRUE(threads && threads->first) << (threads ? threads->second.dump() : "no answer");
    std::map<std::string, Json> by_id;
    for (auto const& t : threads->second) by_id[t["id"]] = t;
    for (auto const& w : writers) {
      ASSERT_TRUE(by_id.contains(w.thread_id)) << "thread " << w.thread_id << " is not listed";
      EXPECT_GE(by_id[w.thread_id]["revision"].get<std::uint64_t>(), w.thread_revision);
      auto listed = host.call("list_messages", {{"threadId", w.thread_id}});
      ASSERT_TRUE(listed && listed->first) << (listed ? listed->second.dump() : "no answer");
      std::map<std::string, std::uint64_t> seen;
      for (auto const& m : listed->second) {
        std::string const id = m["id"];
        EXPECT_FALSE(seen.contains(id)) << "message " << id << " is listed twice";
        seen[id] = m["edit"].get<std::uint64_t>();
      }
      for (auto const& [id, edit] : w.messages) {
        ASSERT_TRUE(seen.contains(id)) << "acknowledged message " << id << " is lost";
        EXPECT_GE(seen[id], edit) << "acknowledged edit of " << id << " is lost";
      }
    }
    std::vector<fs::path> const left = leftovers_below(root);
    EXPECT_TRUE(left.empty()) << left.size() << " temporary file(s) left, the first " << left.front();
    if (round == kKills || ::testing::Test::HasFailure()) break;

    // Writers at once until a random number of answers came, then the kill.
    std::size_t const kill_after = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    std::vector<std::thread> running;
    std::vector<std::uint32_t> seeds;
    for (int i = 0; i < kWriters; ++i) seeds.push_back(rng());
    for (int i = 0; i < kWriters; ++i) {
      running.emplace_back([&host, &w = writers[i], seed = seeds[i], i] {
        std::mt19937 local(seed);
        std::uniform_int_distribution<int> pick(0, 9);
        // Mostly short texts; now and then a long one, whose append a kill can cut.
        auto size = [](std::mt19937& r) {
          return std::uniform_int_distribution<int>(0, 99)(r) < 8
                     ? std::size_t{256 * 1024}
                     : std::uniform_int_distribution<std::size_t>(0, 16 * 1024)(r);
        };
        while (true) {
          int const choice = pick(local);
          if (choice < 5 || w.messages.empty()) {
            std::string const id = "w" + std::to_string(i) + "-" + std::to_string(w.next_message++);
            Json const message = {{"thread_id", w.thread_id},
                                  {"id", id},
                                  {"edit", 0},
                                  {"text", std::string(size(local), 'a' + static_cast<char>(i))}};
            auto r = host.call("create_message", {{"message", message}});
            if (!r) return;
            if (r->first) w.messages[id] = 0;
          } else if (choice < 8) {
            auto it = w.messages.begin();
            std::advance(it, std::uniform_int_distribution<std::size_t>(0, w.messages.size() - 1)(local));
            std::uint64_t const edit = it->second + 1 + w.next_revision++;
            Json const message = {
                {"thread_id", w.thread_id}, {"id", it->first}, {"edit", edit}, {"text", std::string(size(local), 'e')}};
            auto r = host.call("modify_message", {{"message", message}});
            if (!r) return;
            if (r->first) it->second = edit;
          } else {
            std::uint64_t const revision = w.thread_revision + 1 + w.next_revision++;
            auto r = host.call("modify_thread",
                               {{"thread", {{"id", w.thread_id}, {"title", "crash"}, {"revision", revision}}}});
            if (!r) return;
            if (r->first) w.thread_revision = revision;
          }
        }
      });
    }
    host.wait_acknowledged(kill_after);
    host.kill();
    for (auto& t : running) t.join();
  }
}

}  // namespace
}  // namespace qc::threads
