/*
 * Installs an agent by turning its id into an ordered list of installers and trying them until one
 * succeeds. install_agent walks that list, and run_one takes one entry through its tool check, its
 * npm adjustments or script download, and the run itself, then turns the outcome into a message
 * for the user. run_installer starts the child in its own session, lets two reader threads pass
 * whole lines through a shared LineChannel, and watches output, exit, deadline and stop requests
 * in a single loop. Addresses and digests come from InstallSettings, which environment variables
 * can override.
 */
#include "core/system/agents/agent_install.h"

#include "core/system/agents/agent_probe.h"
#include "utils/console.h"
#include "utils/digest.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace qc::agents {

namespace fs = std::filesystem;

// --- Settings -------------------------------------------------------------------------------

namespace {

// One row of the table below, matched by exact id in installers_for_agent. The array size is
// written out, so change it together with the rows: a size larger than the row count leaves null
// pointers that the id comparison would read.
struct NpmRow {
  char const* id;
  char const* package;
};

// The agents installed as global npm packages, in the order of the install table.
constexpr std::array<NpmRow, 11> kNpmAgents{{
    {"codex", "@openai/codex"},
    {"opencode", "opencode-ai"},
    {"cline", "cline"},
    {"mimo", "@mimo-ai/cli"},
    {"droid", "droid"},
    {"copilot", "@github/copilot"},
    {"openclaw", "openclaw"},
    {"pi", "@earendil-works/pi-coding-agent"},
    {"dsh", "@deepseek-ai/dsh"},
    {"kilo", "@kilocode/cli"},
    {"openclaude", "@gitlawb/openclaude"},
}};

// Packages for which run_one may add --allow-scripts, compared by their full name, scope included.
// A package that is not listed, such as @openai/codex, is installed without the flag.
constexpr std::array<std::string_view, 7> kAllowedScriptPackages{
    "@anthropic-ai/claude-code", "opencode-ai", "@kilocode/cli", "cline", "droid", "@mimo-ai/cli", "openclaw"};

// Entries must be lower case, because has_network_failure_marker lowers the output before it
// searches. Keep the array size equal to the number of entries: a spare one would be an empty
// string, which is found in any output.
constexpr std::array<std::string_view, 11> kNetworkMarkers{"os error 11001",
                                                           "dns error",
                                                           "tunnel error",
                                                           "wsahost_not_found",
                                                           "failed to lookup address",
                                                           "could not resolve host",
                                                           "getaddrinfo",
                                                           "temporary failure in name resolution",
                                                           "network is unreachable",
                                                           "etimedout",
                                                           "econnrefused"};

constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code";

// Forms the tail of a variable name: claude-code becomes CLAUDE_CODE, as in
// QC_AGENT_DOCS_URL_CLAUDE_CODE. The cast to unsigned char is needed because std::toupper is
// undefined for negative char values.
std::string setting_suffix(std::string_view id) {
  std::string out;
  for (char c : id) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// An unset or blank variable leaves the value as it was, so a built-in setting can be replaced
// this way but not cleared. Surrounding whitespace is removed from the new value.
void override_from(platform::Environment const& env, std::string const& name, std::string& value) {
  if (auto v = env.get(name); v && !utils::trim_whitespace(*v).empty()) value = std::string(utils::trim_whitespace(*v));
}

}  // namespace

InstallSettings default_install_settings() {
  InstallSettings s;
  s.node_download_url = "https://nodejs.org/en/download";
  s.muse_install_script_url = "https://muse.meta.com/install.sh";
  s.muse_product_url = "https://muse.meta.com";
  s.docs = {
      {"claude-code", "https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"codex", "https://github.com/openai/codex"},
      {"opencode", "https://opencode.ai"},
      {"cline", "https://docs.cline.bot/cline-cli/getting-started"},
      {"mimo", "https://mimo.xiaomi.com/code"},
      {"droid", "https://docs.factory.ai/cli/getting-started/quickstart"},
      {"copilot", "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli"},
      {"openclaw", "https://docs.openclaw.ai"},
      {"pi", "https://github.com/earendil-works/pi"},
      {"dsh", "https://github.com/deepseek-ai/dsh"},
      {"kilo", "https://kilo.ai/docs/cli"},
      {"openhands", "https://docs.all-hands.dev/usage/how-to/cli-mode"},
      {"goose", "https://block.github.io/goose/docs/getting-started/installation"},
      {"quorix-agent", "https://github.com/quorix-chat/quorix-agent"},
      {"hermes", "https://github.com/NousResearch/hermes-agent"},
      {"openclaude", "https://github.com/gitlawb/openclaude"},
      {"poolside", "https://docs.poolside.ai/cli"},
      {"zed", "https://zed.dev/docs/linux"},
  };
  // No digest is built in: a vendor publishes new scripts at the same address, so the digest a
  // deployment trusts is its own setting.
  s.scripts = {
      {"claude-code", {"https://claude.ai/install.sh", ""}},
      {"goose", {"https://github.com/block/goose/releases/download/stable/download_cli.sh", ""}},
      {"quorix-agent", {"https://github.com/quorix-chat/quorix-agent/releases/latest/download/install.sh", ""}},
      {"hermes", {"https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh", ""}},
      {"poolside", {"https://downloads.poolside.ai/cli/install.sh", ""}},
      {"zed", {"https://zed.dev/install.sh", ""}},
  };
  return s;
}

// The loops run over the ids that the defaults already hold, so the environment can change an
// entry but not add an agent. When a script address is changed, its digest has to be set to match,
// since fetch_checked_script compares the download with it.
InstallSettings install_settings_from_env(platform::Environment const& env) {
  InstallSettings s = default_install_settings();
  override_from(env, "QC_NODE_DOWNLOAD_URL", s.node_download_url);
  override_from(env, "QC_MUSE_INSTALL_SCRIPT_URL", s.muse_install_script_url);
  override_from(env, "QC_MUSE_PRODUCT_URL", s.muse_product_url);
  for (auto& [id, docs] : s.docs) override_from(env, "QC_AGENT_DOCS_URL_" + setting_suffix(id), docs);
  for (auto& [id, script] : s.scripts) {
    override_from(env, "QC_AGENT_SCRIPT_URL_" + setting_suffix(id), script.url);
    override_from(env, "QC_AGENT_SCRIPT_SHA256_" + setting_suffix(id), script.sha256);
  }
  return s;
}

// --- The install table ----------------------------------------------------------------------

namespace {

std::string docs_of(InstallSettings const& s, std::string_view id) {
  auto it = s.docs.find(id);
  return it == s.docs.end() ? std::string() : it->second;
}

// The package name is kept both in args and in its own field: run_one searches args for it to
// place --prefix in front, and builds the --allow-scripts value from it.
AgentInstaller npm_installer(InstallSettings const& s, std::string_view id, std::string_view package) {
  AgentInstaller i;
  i.kind = InstallerKind::Npm;
  i.program = "npm";
  i.args = {"install", "-g", std::string(package)};
  i.tool = "npm";
  i.docs = docs_of(s, id);
  i.package = std::string(package);
  return i;
}

// args stays empty here because the script's path is not known yet. run_one fills it after the
// download, which for hermes gives: sh, the path of install.sh, --skip-setup, --non-interactive.
// An id without a script entry keeps a default script.
AgentInstaller script_installer(InstallSettings const& s, std::string_view id,
                                std::vector<std::pair<std::string, std::string>> env,
                                std::vector<std::string> args = {}) {
  AgentInstaller i;
  i.kind = InstallerKind::Script;
  i.program = "sh";
  i.tool = "sh";
  i.docs = docs_of(s, id);
  if (auto it = s.scripts.find(id); it != s.scripts.end()) i.script = it->second;
  i.script_env = std::move(env);
  i.script_args = std::move(args);
  return i;
}

}  // namespace

// The order of the vector is the order of the attempts. Only claude-code has two, its script first
// and npm second; the text that install_agent emits between attempts names npm, so a fallback of
// another kind needs that text changed as well. Each successful branch returns at least one
// installer, which install_agent relies on.
tl::expected<std::vector<AgentInstaller>, std::string> installers_for_agent(std::string_view id,
                                                                            InstallSettings const& s) {
  for (NpmRow const& row : kNpmAgents)
    if (id == row.id) return std::vector<AgentInstaller>{npm_installer(s, id, row.package)};
  if (id == "claude-code")
    return std::vector<AgentInstaller>{script_installer(s, id, {}), npm_installer(s, id, kClaudePackage)};
  if (id == "goose") return std::vector<AgentInstaller>{script_installer(s, id, {{"CONFIGURE", "false"}})};
  if (id == "quorix-agent") return std::vector<AgentInstaller>{script_installer(s, id, {})};
  if (id == "hermes")
    return std::vector<AgentInstaller>{script_installer(s, id, {}, {"--skip-setup", "--non-interactive"})};
  if (id == "poolside")
    return std::vector<AgentInstaller>{script_installer(s, id, {{"POOL_INSTALL_ACCEPT_EULA", "1"}})};
  if (id == "zed") return std::vector<AgentInstaller>{script_installer(s, id, {})};
  if (id == "openhands") {
    AgentInstaller i;
    i.kind = InstallerKind::Uv;
    i.program = "uv";
    i.args = {"tool", "install", "openhands", "--python", "3.12"};
    i.tool = "uv";
    i.docs = docs_of(s, id);
    return std::vector<AgentInstaller>{std::move(i)};
  }
  if (id == "muse")
    return tl::make_unexpected("Muse Code has no native Windows installer. Install it inside WSL with 'curl -fsSL " +
                               s.muse_install_script_url +
                               " | bash' and run it from your WSL shell: " + s.muse_product_url);
  return tl::make_unexpected("Unknown or non-installable agent id: " + std::string(id));
}

// --- Versions -------------------------------------------------------------------------------

std::optional<ToolVersion> parse_tool_version(std::string_view output) {
  // Turns "v22.22.3" into 22, 22, 3 and "11.16" into 11, 16, 0. A fourth part is ignored, and text
  // that does not begin with a number after any leading v gives nothing.
  std::string_view text = utils::trim_whitespace(output);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cuts a prerelease or build suffix, so 24.15.0-rc.1 counts as 24.15.0. Without a match
  // find_first_of returns npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of("-+ "));
  std::array<std::uint64_t, 3> parts{0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto const dot = text.find('.');
    std::string_view const piece = text.substr(0, dot);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // from_chars stops at the first character that is not a digit, so "22x" would pass as 22
    // without the end check. An empty piece, as in "1..2", and a number too large for 64 bits are
    // refused here too.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) break;  // missing parts stay 0
    text.remove_prefix(dot + 1);
  }
  return ToolVersion{parts[0], parts[1], parts[2]};
}

// Runs the tool with the same search path the installer will get, so the version belongs to the
// program that will really be used. A failed start, a non-zero exit or unreadable output gives
// nothing, and run_one then leaves out the check or the flag that depends on it.
std::optional<ToolVersion> tool_version(AgentEnvironment const& env, std::string_view tool) {
  utils::SpawnOptions options;
  options.argv = {std::string(tool), "--version"};
  set_agent_path_env(env, options);
  auto out = run_with_timeout(std::move(options), std::chrono::seconds(30));
  if (!out || out->exit_code != 0) return std::nullopt;
  return parse_tool_version(utils::to_utf8_lossy(out->stdout_bytes));
}

// 22.22.3 and 22.23.0 pass and 22.22.2 does not; 24 needs minor 15 and 25 needs minor 9; 23 and
// anything below 22 fail. The message in run_one repeats these limits in words, so change both
// together.
bool openclaw_accepts_node(ToolVersion const& v) {
  if (v.major >= 26) return true;
  if (v.major == 22) return v.minor > 22 || (v.minor == 22 && v.patch >= 3);
  if (v.major == 24) return v.minor >= 15;
  if (v.major == 25) return v.minor >= 9;
  return false;
}

// True from 11.16 on: 11.15.9 fails on the minor number, 12.0.0 passes on the major one.
bool npm_takes_allow_scripts(ToolVersion const& v) { return v.major > 11 || (v.major == 11 && v.minor >= 16); }

bool package_scripts_allowed(std::string_view package) {
  return std::find(kAllowedScriptPackages.begin(), kAllowedScriptPackages.end(), package) !=
         kAllowedScriptPackages.end();
}

// Plain substring search over lowered text, so ETIMEDOUT in npm's output matches etimedout.
// run_one asks only after a non-zero exit, so a marker in the log of a successful run has no
// effect.
bool has_network_failure_marker(std::string_view output) {
  std::string const lower = utils::ascii_lower(output);
  return std::any_of(kNetworkMarkers.begin(), kNetworkMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// An empty sink is accepted. The sink is called from inside run_installer's loop, so swallowing
// its exceptions also keeps them from unwinding that loop while the child and both readers are
// still running.
void emit_install_log(InstallEventSink const& sink, std::string_view event, std::string const& text) {
  if (!sink) return;
  try {
    sink(event, text);
  } catch (...) {
    // Emitting is best effort: a page that cannot be reached does not stop the installation.
  }
}

// --- The streamed installer run -------------------------------------------------------------

namespace {

// The channel both readers feed. Shared with the readers and with clock alarms, which may
// outlive the run by a moment.
struct LineChannel {
  std::mutex mutex;
  std::condition_variable changed;
  // guarded by mutex: output in arrival order, as blocks of whole lines (each ends with "\n"),
  // split and decoded by the run so that the readers only move bytes.
  std::vector<std::string> blocks;
  // Set to 2 before the readers start. A reader lowers it only after pushing its last block, so 0
  // means that no more blocks will come.
  int open_readers = 0;  // guarded by mutex
  // guarded by mutex: readers that have finished, or drained their pipe after the child's
  // pidfd became readable (so output written before the exit is in `blocks` by then).
  int settled = 0;
  // Only ends the wait. The loop clears it after each wake-up and then looks at the clock and the
  // stop token itself, so a spurious or late alarm does no harm.
  bool woken = false;  // guarded by mutex: an alarm or a stop
};

// The lock covers just the move into the queue, and the notification follows after it is released
// so that the woken thread does not run into a held mutex. A moved-from string has an unspecified
// value, hence the clear before the caller fills it again.
void push_block(LineChannel& channel, std::string& block) {
  if (block.empty()) return;
  {
    std::lock_guard lock(channel.mutex);
    channel.blocks.push_back(std::move(block));
  }
  block.clear();
  channel.changed.notify_all();
}

// Strips "\n" and "\r\n" endings, then decodes. Decoding a complete line rather than a raw read
// keeps a multi-byte character that was split between two reads in one piece.
std::string finish_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return utils::decode_console_output(bytes);
}

// Reads one pipe up to each "\n" and hands the lines over; also reports the child's exit
// (pidfd readable), after draining what the child wrote, so that the run needs no polling. Stops at end of stream, at a
// read error, or when `cancel` becomes readable.
void read_pipe(std::shared_ptr<LineChannel> channel, int fd, int pidfd, int cancel) {
  std::array<char, 8192> buffer{};
  // pending holds the bytes after the last newline seen and block the whole lines not yet handed
  // over. With reads of "ab\ncd" and "ef\n", block first gets "ab\n", pending keeps "cd", and the
  // next read completes "cdef\n".
  std::string pending;
  std::string block;
  bool watch_exit = pidfd >= 0;
  bool settled = false;
  // Counts this reader once, whether it gets here through the child's exit or through the end of
  // the stream. The run waits for a count of 2, so counting one reader twice would hide output the
  // other has not delivered.
  auto settle = [&] {
    if (settled) return;
    settled = true;
    {
      std::lock_guard lock(channel->mutex);
      ++channel->settled;
    }
    channel->changed.notify_all();
  };
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    // The positions matter: 0 is the pipe, 1 the cancel event and 2 the pidfd, which comes last so
    // that it can be left out of the count once the exit has been seen.
    fds[n++] = {fd, POLLIN, 0};
    fds[n++] = {cancel, POLLIN, 0};
    if (watch_exit) fds[n++] = {pidfd, POLLIN, 0};
    int const r = ::poll(fds.data(), n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked ahead of the pipe, so a steady stream of output cannot keep a cancelled reader
    // alive.
    if (fds[1].revents != 0) break;
    bool const exited = watch_exit && fds[2].revents != 0;
    // A pidfd stays readable after the exit, so polling it again would return at once each time
    // and spin for as long as a descendant holds the pipe open.
    if (exited) watch_exit = false;
    if (fds[0].revents == 0 && !exited) continue;
    // Drain what the pipe holds before handing the lines over in one batch.
    bool ended = false;
    // The pipe is non-blocking, so this loop ends with EAGAIN once the pipe is empty. A blocking
    // read would hang here when a descendant keeps the write end open after the child has gone.
    for (;;) {
      ssize_t const got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        // EAGAIN and EWOULDBLOCK only mean that nothing is left for now; any other error ends the
        // reader as the end of the stream does.
        ended = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      if (got == 0) {
        // A last line without "\n" still counts.
        if (!pending.empty()) block.append(pending).push_back('\n');
        ended = true;
        break;
      }
      std::string_view const chunk(buffer.data(), static_cast<std::size_t>(got));
      auto const last_nl = chunk.rfind('\n');
      if (last_nl == std::string_view::npos) {
        pending.append(chunk);
      } else {
        block.append(pending).append(chunk.substr(0, last_nl + 1));
        pending.assign(chunk.substr(last_nl + 1));
      }
      // During a long drain the lines go out in batches of about 64 KiB, so a busy installer still
      // shows progress and block does not grow without limit.
      if (block.size() >= 65536) push_block(*channel, block);
    }
    if (ended) break;
    push_block(*channel, block);
    // Must follow the push: once both readers have settled, the run takes it that everything
    // written before the exit is already in the queue.
    if (exited) settle();
  }
  push_block(*channel, block);
  {
    std::lock_guard lock(channel->mutex);
    --channel->open_readers;
  }
  channel->changed.notify_all();
  // Covers a reader that ends before it sees the exit, and the case without a pidfd, where the end
  // of the stream is what settles it.
  settle();
}

// An eventfd takes writes of exactly eight bytes. The readers poll it without reading it, so its
// counter stays above zero and one write wakes both of them.
void signal_fd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

void kill_installer_tree(utils::Child& child) {
  // The installer leads its own session and group: one SIGKILL reaches every descendant that
  // stayed in it.
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

// An error here means the child could not be started or waited for; a timeout, a stop and a
// non-zero exit are reported inside InstallerRun. runner.clock must not be null. emit runs on the
// calling thread without the channel lock held and gets each line without its newline.
tl::expected<InstallerRun, std::string> run_installer(utils::SpawnOptions options,
                                                      std::function<void(std::string const&)> const& emit,
                                                      RunnerOptions const& runner) {
  utils::Clock& clock = *runner.clock;
  std::string const program = options.argv.empty() ? std::string() : options.argv.front();
  // With a null stdin an installer that asks a question reads end of file instead of waiting for
  // an answer.
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Pipe;
  options.stderr_mode = utils::Stdio::Pipe;
  // kill_installer_tree depends on this: the child leads a group of its own, so the kill reaches
  // its descendants there but not this program.
  options.group = utils::ProcessGroup::NewSession;

  // 1. Start the installer.
  auto spawned = utils::spawn_process(options);
  if (!spawned) return tl::make_unexpected("Failed to spawn '" + program + "': " + spawned.error().message);
  utils::Child child = std::move(*spawned);
  utils::Clock::TimePoint const deadline = clock.now() + runner.time_limit;

  // Where the kernel offers no pidfd the call returns -1; the descriptor is then invalid, the
  // readers do not watch for the exit, and the loop asks for it every 50 ms.
  utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  utils::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  // The child is already running at this point, so it has to be killed and reaped before the early
  // return.
  if (!cancel) {
    kill_installer_tree(child);
    return tl::make_unexpected("Failed to spawn '" + program + "': " + utils::last_os_error().message);
  }

  // 2. One reader per pipe, both feeding one channel.
  auto channel = std::make_shared<LineChannel>();
  channel->open_readers = 2;
  // The pipe ends are owned here and the readers only borrow the raw descriptors, so both threads
  // must be joined before these objects close them.
  utils::UniqueFd out = std::move(child.stdout_pipe());
  utils::UniqueFd err = std::move(child.stderr_pipe());
  std::jthread out_reader(read_pipe, channel, out.get(), pidfd.get(), cancel.get());
  std::jthread err_reader(read_pipe, channel, err.get(), pidfd.get(), cancel.get());

  // Wakes the loop at `at` on a manual clock (a real one is followed by the wait's own limit).
  utils::Clock::AlarmId alarm = 0;
  // Replaces the pending alarm, so that after the exit only the linger time counts and not the old
  // deadline. The weak pointer turns an alarm that fires after the run into a no-op.
  auto arm = [&](utils::Clock::TimePoint at) {
    if (!clock.is_manual()) return;
    clock.remove_alarm(alarm);
    alarm = clock.add_alarm(at, [weak = std::weak_ptr<LineChannel>(channel)](std::shared_ptr<void>) {
      if (auto c = weak.lock()) {
        {
          std::lock_guard lock(c->mutex);
          c->woken = true;
        }
        c->changed.notify_all();
      }
    });
  };
  // std::stop_callback calls this at once when the stop was requested before construction, so an
  // early stop is not missed. Setting the flag under the mutex keeps the wake-up from falling
  // between the loop's check and its sleep.
  std::stop_callback on_stop(runner.stop, [&channel] {
    {
      std::lock_guard lock(channel->mutex);
      channel->woken = true;
    }
    channel->changed.notify_all();
  });

  InstallerRun result;
  std::optional<utils::ExitStatus> status;
  utils::Clock::TimePoint exit_seen{};
  utils::Clock::TimePoint wake_at = deadline;
  arm(wake_at);
  std::optional<std::string> failure;
  bool const exit_watched = pidfd.valid();

  // Runs after every way out of the loop. The cancel event comes before the joins, because a
  // reader could otherwise stay in poll for as long as a descendant holds its pipe.
  auto finish_readers = [&] {
    signal_fd(cancel.get());
    out_reader.join();
    err_reader.join();
    clock.remove_alarm(alarm);
  };

  // Each pass waits, takes the queued output and emits it, and only then looks at the stop
  // request, the exit and the deadline. That order puts the output that arrived along with the
  // exit into the result before the loop can end.
  for (;;) {
    std::vector<std::string> blocks;
    bool readers_done = false;
    bool settled = false;
    {
      std::unique_lock lock(channel->mutex);
      // With both readers settled and no status yet this is true at once, so the loop does not
      // sleep here; the 50 ms wait on the child further down then sets the pace.
      auto ready = [&] {
        return !channel->blocks.empty() || channel->open_readers == 0 || channel->woken ||
               (channel->settled == 2 && !status) || runner.stop.stop_requested();
      };
      // On a real clock the wait ends at wake_at, which is the deadline first and the end of the
      // linger time after the exit. On a manual clock the last branch waits without a limit and
      // relies on the alarm set by arm.
      if (!clock.is_manual() && exit_watched) {
        channel->changed.wait_until(lock, wake_at, ready);
      } else if (!exit_watched && !status) {
        // Without a pidfd the exit is asked for now and then.
        channel->changed.wait_for(lock, std::chrono::milliseconds(50), ready);
      } else if (!clock.is_manual()) {
        channel->changed.wait_until(lock, wake_at, ready);
      } else {
        channel->changed.wait(lock, ready);
      }
      // Taking the whole queue in one swap frees the mutex, so the readers can go on while the
      // lines are decoded and emitted.
      blocks.swap(channel->blocks);
      readers_done = channel->open_readers == 0;
      settled = channel->settled == 2;
      channel->woken = false;
    }
    for (std::string const& block : blocks) {
      std::string_view rest = block;
      while (!rest.empty()) {
        // The search relies on every block ending with "\n". Without one nl would be npos, nl + 1
        // would wrap to 0, and this loop would not end.
        auto const nl = rest.find('\n');
        std::string const line = finish_line(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
        // The size is tested before the line is added, so captured can pass kCaptureLimit by its
        // last line. Later lines are still emitted, but the search for network markers does not
        // see them.
        if (result.captured.size() <= kCaptureLimit) {
          result.captured += line;
          result.captured += '\n';
        }
        if (emit) emit(line);
      }
    }
    // A stop wins over an exit noticed in the same pass, so the run is reported as cancelled. When
    // a status is present the child has already been reaped and is not signalled again.
    if (runner.stop.stop_requested()) {
      if (!status) kill_installer_tree(child);
      result.cancelled = true;
      break;
    }
    if (!status && (settled || !exit_watched)) {
      // Settled readers mean an exit (answered at once) or pipes the child closed while it
      // runs on: then wait for it a moment rather than spin.
      auto const asked = exit_watched ? child.wait_for(std::chrono::milliseconds(50)) : child.try_wait();
      if (!asked) {
        failure = "Failed to spawn '" + program + "': " + asked.error().message;
        kill_installer_tree(child);
        break;
      }
      // An empty inner value means the child is still running, and the loop goes round again.
      if (*asked) {
        status = **asked;
        exit_seen = clock.now();
        // From here on the loop wakes for the end of the linger time instead of the deadline.
        wake_at = exit_seen + runner.linger;
        arm(wake_at);
        if (runner.on_exit_seen_for_testing) runner.on_exit_seen_for_testing();
      }
    }
    if (status) {
      // Lines still arriving from a descendant that holds the pipe are read for a while only.
      if (readers_done || clock.now() >= exit_seen + runner.linger) break;
      // Skips the deadline test below, so an installer that finished in time is not reported as
      // timed out while its last output is being read.
      continue;
    }
    if (clock.now() >= deadline) {
      kill_installer_tree(child);
      result.timed_out = true;
      break;
    }
  }
  finish_readers();
  if (failure) return tl::make_unexpected(*failure);
  // A status without an exit code becomes -1, which run_one treats like any other non-zero exit.
  if (status) result.exit_code = status->code.value_or(-1);
  return result;
}

// --- The command ----------------------------------------------------------------------------

namespace {

std::string tool_missing_message(InstallContext const& c, AgentInstaller const& inst) {
  return "'" + inst.tool + "' is required to install this agent but was not found on PATH. Install it (Node.js from " +
         c.settings.node_download_url + " for npm-based agents), then restart Quorix Chat and try again: " + inst.docs;
}

// The folder of the executable is tried before bin in the resource folder, and only a regular file
// counts. The full path is returned because these folders need not be on the agent search path.
std::optional<fs::path> find_bundled_uv(InstallContext const& c) {
  std::vector<fs::path> candidates;
  if (c.executable_dir) candidates.push_back(*c.executable_dir / "uv");
  if (c.resource_folder) candidates.push_back(*c.resource_folder / "bin" / "uv");
  for (fs::path const& p : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// True when this user can write where a global npm install puts its files.
bool npm_prefix_writable(fs::path const& prefix) {
  // Neither folder has to exist yet, so each is replaced by its nearest existing ancestor: without
  // /usr/local/lib/node_modules the test falls on /usr/local/lib, where npm would have to create
  // it.
  for (fs::path const& target : {prefix / "lib" / "node_modules", prefix / "bin"}) {
    fs::path p = target;
    std::error_code ec;
    while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
    // Creating an entry in a folder needs both write and search permission, so one without the
    // other is not enough.
    if (::access(p.c_str(), W_OK | X_OK) != 0) return false;
  }
  return true;
}

// The local addresses include the ":" or "/" after the host, so a longer host name that merely
// begins with localhost does not match. The comparison is case-sensitive. fetch_checked_script
// applies the same test to redirects.
bool allowed_script_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  // Plain HTTP only to this machine (test servers).
  for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                "http://[::1]:", "http://[::1]/"})
    if (url.starts_with(host)) return true;
  return false;
}

// A private folder for the downloaded script, removed with the object.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "qc-agent-install-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. On
    // failure m_path stays empty, which fetch_checked_script reports and the destructor skips.
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;  // mkdtemp makes it 0700
  }
  ~PrivateFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  // A copy would delete the folder in its own destructor while the original still needs it.
  PrivateFolder(PrivateFolder const&) = delete;
  PrivateFolder& operator=(PrivateFolder const&) = delete;
  [[nodiscard]] fs::path const& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Fetches the vendor script and keeps it only when its digest is the pinned one.
tl::expected<fs::path, std::string> fetch_checked_script(std::string_view agent_id, AgentInstaller const& inst,
                                                         std::optional<ProxyEnv> const& proxy,
                                                         PrivateFolder const& folder, std::stop_token stop) {
  // The address, the digest setting and the folder are checked before any network use, and nothing
  // is written to disk until the digest matches. The returned path lies inside folder, so folder
  // has to outlive the run.
  std::string const id(agent_id);
  std::string const& url = inst.script.url;
  if (!allowed_script_url(url))
    return tl::make_unexpected(
        "The install script address for '" + id +
        "' must use https, so the script was not run. Install it by hand following: " + inst.docs);
  // The digest is compared as text with the result of sha256_hex, so spaces around the setting and
  // upper-case hex digits must not count as a difference.
  std::string const pinned = utils::ascii_lower(utils::trim_whitespace(inst.script.sha256));
  if (pinned.empty())
    return tl::make_unexpected("The install script for '" + id +
                               "' has no pinned SHA-256 checksum in this installation, so it was not run. Install "
                               "it by hand following: " +
                               inst.docs);
  if (folder.path().empty())
    return tl::make_unexpected("Could not create a private folder for the install script of '" + id +
                               "': " + utils::last_os_error().message);

  http::ClientOptions options;
  // Each redirect target must pass the same test, so an https address cannot lead on to plain http
  // on another host.
  options.redirect_allowed = [](std::string const& next) { return allowed_script_url(next); };
  options.timeouts.connect = std::chrono::seconds(30);
  options.timeouts.idle = std::chrono::seconds(60);
  options.timeouts.total = std::chrono::minutes(5);
  if (proxy) {
    std::string const proxy_url(utils::trim_whitespace(proxy->url));
    if (!proxy_url.empty()) {
      options.proxy.mode = http::ProxyMode::Explicit;
      options.proxy.url = proxy_url;
      // The password is passed on only together with a user name; a name without a password gets
      // an empty one.
      if (proxy->username && !utils::trim_whitespace(*proxy->username).empty()) {
        options.proxy.username = std::string(utils::trim_whitespace(*proxy->username));
        options.proxy.password = proxy->password.value_or("");
      }
      std::string_view rest = proxy_bypass_list(proxy->no_proxy);
      // Splits the bypass list at commas and drops blank entries: "a, ,b" gives a and b.
      while (!rest.empty()) {
        auto const comma = rest.find(',');
        auto const entry = utils::trim_whitespace(rest.substr(0, comma));
        if (!entry.empty()) options.proxy.no_proxy.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  http::Engine engine;
  auto client = http::Client::create(engine, options);
  if (!client)
    return tl::make_unexpected("Could not download the install script for '" + id + "': " + client.error().message +
                               ". See: " + inst.docs);
  auto answer = client->perform({.url = url}, {}, stop);
  if (!answer)
    return tl::make_unexpected("Could not download the install script for '" + id + "' from " + url + ": " +
                               answer.error().message + ". Check your network or proxy and try again: " + inst.docs);
  if (answer->status != 200)
    return tl::make_unexpected("Could not download the install script for '" + id + "' from " + url + ": HTTP status " +
                               std::to_string(answer->status) + ". See: " + inst.docs);
  // The digest covers the body exactly as received, before it is saved, so a page or a truncated
  // script sent with status 200 is refused as well.
  if (utils::sha256_hex(answer->body) != pinned)
    return tl::make_unexpected("The install script for '" + id + "' downloaded from " + url +
                               " does not match its pinned SHA-256 checksum, so it was not run. Install it by hand "
                               "following: " +
                               inst.docs);
  fs::path const script = folder.path() / "install.sh";
  {
    // O_EXCL together with O_CREAT makes the call fail if the name already exists, and O_NOFOLLOW
    // refuses a symbolic link. Mode 0600 has no execute bit because sh gets the file as an
    // argument.
    int const fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return tl::make_unexpected("Could not save the install script of '" + id +
                                 "': " + utils::last_os_error().message);
    utils::UniqueFd owned(fd);
    std::string_view rest = answer->body;
    while (!rest.empty()) {
      // write may take only part of the data, so the loop moves forward by what was accepted and
      // repeats a call that a signal interrupted.
      ssize_t const n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::make_unexpected("Could not save the install script of '" + id +
                                   "': " + utils::last_os_error().message);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return script;
}

// One installer, from its tool check to the classification of its run.
tl::expected<void, std::string> run_one(InstallContext const& c, std::string_view agent_id, AgentInstaller inst,
                                        bool last, std::optional<ProxyEnv> const& proxy, std::string const& event) {
  // inst is passed by value because the steps below rewrite its program and arguments; the entry
  // in install_agent's list stays as it was. c.env must not be null.
  AgentEnvironment const& env = *c.env;
  std::string const id(agent_id);
  auto emit = [&](std::string const& text) { emit_install_log(c.events, event, text); };

  // 1. The tool must be on the agent search path.
  if (!tool_on_path(env, inst.tool)) {
    if (inst.tool == "uv") {
      auto uv = find_bundled_uv(c);
      if (!uv) return tl::make_unexpected(tool_missing_message(c, inst));
      emit("uv not found on PATH; using " + uv->string());
      // Only the program changes to the full path; inst.tool stays uv.
      inst.program = uv->string();
    } else if (inst.tool == "npm" && last) {
      // This system has no package manager that installs Node.js for the user.
      emit("npm not found and winget is unavailable - cannot auto-install Node.js.");
      return tl::make_unexpected(tool_missing_message(c, inst));
    } else {
      return tl::make_unexpected(tool_missing_message(c, inst));
    }
  }

  // 2. npm's own checks.
  if (inst.kind == InstallerKind::Npm) {
    if (agent_id == "openclaw") {
      // When the version cannot be found out, the check is skipped and npm gets to decide.
      if (auto node = tool_version(env, "node"); node && !openclaw_accepts_node(*node))
        return tl::make_unexpected(
            "OpenClaw requires Node.js 22.22.3+, 24.15+ or 25.9+ (Node 23 is not supported), but v" +
            std::to_string(node->major) + "." + std::to_string(node->minor) + "." + std::to_string(node->patch) +
            " is on your PATH. Update Node from " + c.settings.node_download_url +
            ", then restart Quorix Chat and try again: " + inst.docs);
    }
    // A prefix this user cannot write (a system Node) gets the user's own ~/.local instead.
    if (auto prefix = npm_global_prefix(env); prefix && !npm_prefix_writable(*prefix)) {
      if (auto home = user_home_dir(env)) {
        // The option goes in front of the package name: install -g cline becomes install -g
        // --prefix, the .local folder under home, cline. Its bin folder is part of the agent
        // search path, so the program is found there afterwards. Without a home folder the
        // arguments stay unchanged.
        auto pos = std::find(inst.args.begin(), inst.args.end(), inst.package);
        pos = inst.args.insert(pos, {"--prefix", (*home / ".local").string()});
      }
    }
    // The list is asked first, so npm is started for its version only when the flag could apply.
    // For cline on npm 11.16 the added argument is --allow-scripts=cline.
    if (package_scripts_allowed(inst.package))
      if (auto npm = tool_version(env, "npm"); npm && npm_takes_allow_scripts(*npm))
        inst.args.push_back("--allow-scripts=" + inst.package);
  }

  // 3. A vendor script runs only once fetched and checked.
  PrivateFolder folder;
  // folder is declared outside this block, so the script is deleted only when run_one returns,
  // after sh has finished with it.
  if (inst.kind == InstallerKind::Script) {
    auto script = fetch_checked_script(agent_id, inst, proxy, folder, c.runner.stop);
    if (!script) return tl::make_unexpected(script.error());
    inst.args = {script->string()};
    inst.args.insert(inst.args.end(), inst.script_args.begin(), inst.script_args.end());
  }

  // 4. Run and classify.
  utils::SpawnOptions options;
  // The arguments go to the program as a list without a shell command line, so paths with spaces
  // need no quoting.
  options.argv = {inst.program};
  options.argv.insert(options.argv.end(), inst.args.begin(), inst.args.end());
  set_agent_path_env(env, options);
  if (proxy) apply_proxy_env(options, *proxy);
  // Appended after the search path and proxy variables, without looking for an existing entry of
  // the same name.
  for (auto const& kv : inst.script_env) options.env.push_back(kv);
  if (options.cwd == std::nullopt)
    if (auto home = user_home_dir(env); home && fs::is_directory(*home)) options.cwd = *home;

  // Starts as an error because the result is assigned inside the try block and must not read as a
  // success before that.
  tl::expected<InstallerRun, std::string> run = tl::make_unexpected(std::string());
  try {
    run = run_installer(std::move(options), emit, c.runner);
  } catch (std::exception const& e) {
    return tl::make_unexpected("The installer task for '" + id + "' ended unexpectedly: " + e.what());
  }
  if (!run) return tl::make_unexpected(run.error());
  // The cancelled and timed-out cases are tested before the exit code, which run_installer sets
  // only when it has seen the child exit.
  if (run->cancelled)
    return tl::make_unexpected("The installer for '" + id + "' was stopped because Quorix Chat is closing.");
  // The message divides the count by 60 in whole numbers: a limit of 900 seconds reads as 15
  // minutes, and a remainder is dropped.
  if (run->timed_out)
    return tl::make_unexpected("The installer for '" + id + "' did not finish within " +
                               std::to_string(c.runner.time_limit.count() / 60) +
                               " minutes and was stopped. It may be waiting for input or a stalled download; check "
                               "your network or proxy and try again. See the install log for details.");
  if (run->exit_code == 0) return {};
  if (has_network_failure_marker(run->captured))
    return tl::make_unexpected(
        "The installer for '" + id +
        "' could not reach the network (DNS/connection failure). If you are behind a region block, configure a "
        "proxy in Settings -> HTTPS Proxy and try again. Note: SOCKS proxies may not work for npm/PowerShell-based "
        "installers - prefer an HTTP/HTTPS proxy for these. See the install log for details.");
  return tl::make_unexpected("The installer for '" + id +
                             "' exited with a non-zero status. See the install log for details.");
}

}  // namespace

// Returns the error of the last installer tried. When claude-code fails both ways the caller gets
// npm's error, while the script's error appears only in the log and in the install events.
tl::expected<void, std::string> install_agent(InstallContext const& c, std::string_view agent_id,
                                              std::optional<ProxyEnv> const& proxy) {
  std::string const event = std::string(kInstallLogEventPrefix) + std::string(agent_id);
  auto installers = installers_for_agent(agent_id, c.settings);
  if (!installers) return tl::make_unexpected(installers.error());

  // A default-constructed outcome means success, so this depends on the list holding at least one
  // installer.
  tl::expected<void, std::string> outcome;
  for (std::size_t i = 0; i < installers->size(); ++i) {
    bool const last = i + 1 == installers->size();
    outcome = run_one(c, agent_id, (*installers)[i], last, proxy, event);
    if (outcome) {
      QC_LOG_INFO(kAgentCommandsTarget, "Agent '{}' installed successfully", agent_id);
      break;
    }
    if (last) break;
    QC_LOG_WARN(kAgentCommandsTarget, "Installer for '{}' failed, trying the next one: {}", agent_id, outcome.error());
    emit_install_log(c.events, event, outcome.error() + " Trying npm instead...");
  }
  // The next lookup asks npm again: the installation may have changed its prefix.
  discard_npm_global_prefix();
  return outcome;
}

}  // namespace qc::agents
