/*
 * Opens a terminal window that shows a short banner, runs an agent's command and then stays open.
 * Arguments from the page become an `AgentTerminalInfo`, from which a title and a banner are
 * derived, each filtered for the place it is put. Two builders turn these into a launch: one a
 * command line for `cmd`, the other an argument list for `x-terminal-emulator` plus environment
 * variables. `open_agent_terminal` uses the second, adds folder, search path and proxy, and starts
 * the window without waiting for it to end.
 */
#include "core/system/agents/agent_terminal.h"

#include "core/system/agents/agent_install.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/text.h"

#include <filesystem>

namespace qc::agents {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Covers the C1 range 0x80 to 0x9F and DEL as well as the codes below the space.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

tl::expected<std::string, std::string> required_text(OrderedJson const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::make_unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return tl::make_unexpected(std::string("`") + key + "` must be a string");
  return it->get<std::string>();
}

// The script the terminal's bash runs: it takes the banner and the command from its
// environment (and removes them there, so the agent does not inherit them), runs the command,
// and leaves an interactive shell behind so the window stays open.
constexpr char const* kTerminalScript =
    "__qc_banner=$QC_AGENT_TERMINAL_BANNER; __qc_command=$QC_AGENT_TERMINAL_COMMAND; "
    "unset QC_AGENT_TERMINAL_BANNER QC_AGENT_TERMINAL_COMMAND; "
    "if [ -n \"$__qc_banner\" ]; then printf '%s\\n' \"$__qc_banner\"; fi; "
    "eval \"$__qc_command\"; exec bash";

}  // namespace

// The required fields are checked in a fixed order, so with several missing the error names the
// first: id, name, endpoint. Nothing is moved into the result until all three have been read.
tl::expected<AgentTerminalInfo, std::string> agent_terminal_info_from_json(OrderedJson const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("the agent must be an object"));
  AgentTerminalInfo info;
  auto id = required_text(value, "agentId");
  if (!id) return tl::make_unexpected(id.error());
  auto name = required_text(value, "agentName");
  if (!name) return tl::make_unexpected(name.error());
  auto endpoint = required_text(value, "endpoint");
  if (!endpoint) return tl::make_unexpected(endpoint.error());
  info.agentId = std::move(*id);
  info.agentName = std::move(*name);
  info.endpoint = std::move(*endpoint);
  // A missing `model` and a null one mean the same and leave the field empty; another type is an
  // error.
  if (auto it = value.find("model"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return tl::make_unexpected(std::string("`model` must be a string or null"));
    info.model = it->get<std::string>();
  }
  return info;
}

// Control characters become spaces so that the words around them stay apart, while quotes are
// dropped. A name of `A`, a line break and `"B"` gives `Quorix Chat – A B`.
std::string terminal_window_title(AgentTerminalInfo const& agent) {
  std::string name;
  std::string_view const text = agent.agentName;
  // There is no step in the loop header because `decode_utf8` moves `pos` past the character it
  // reads.
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t const c = utils::decode_utf8(text, pos);
    utils::append_utf8(name, is_control(c) ? U' ' : c);
  }
  std::string title = "Quorix Chat \u2013 " + std::string(utils::trim_whitespace(name));
  std::erase(title, '"');
  return title;
}

std::string terminal_banner(AgentTerminalInfo const& agent) {
  std::string raw = "Quorix Chat - " + agent.agentName + " - " + agent.endpoint;
  // A blank model is left out, as the banner would otherwise end in a dangling separator.
  if (agent.model && !utils::trim_whitespace(*agent.model).empty()) raw += " - " + *agent.model;
  // The banner is also placed unquoted after `echo` on a `cmd` line, so characters with a meaning
  // there, such as `&`, `|`, `%`, `^`, `<` and `>`, must stay out of this set.
  static constexpr std::string_view kKept = " .,:/_+=@-[]{}~#";
  std::string banner;
  for (char c : raw) {
    auto const u = static_cast<unsigned char>(c);
    bool const alnum = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
    // Works on bytes, so each byte of a non-ASCII character is dropped: `Zoë (beta)` becomes `Zo
    // beta`.
    if (alnum || kKept.find(c) != std::string_view::npos) banner.push_back(c);
  }
  return banner;
}

// Keeps at most 120 characters, counted as code points and not bytes, so no UTF-8 sequence is cut
// in half. Dropped characters do not use up the limit, and the final trim may shorten the text
// further.
std::string terminal_title_text(std::string_view title) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < title.size() && kept < 120;) {
    char32_t const c = utils::decode_utf8(title, pos);
    // The title ends up between quotes on a `cmd` line: a quote would close it early, and `%`
    // would start a variable even inside quotes.
    if (c == U'"' || c == U'%' || is_control(c)) continue;
    utils::append_utf8(out, c);
    ++kept;
  }
  return std::string(utils::trim_whitespace(out));
}

// Wraps the line in quotes and puts a caret before the special characters that then fall outside
// quotes. The added opening quote reverses the state of the line's own quotes: `a & b` is
// unchanged inside the pair, while `a "b & c"` becomes `"a "b ^& c""`, because its first inner
// quote closes the added one.
std::string escape_for_command_interpreter(std::string_view line) {
  std::string const quoted = "\"" + std::string(line) + "\"";
  std::string out;
  bool in_quotes = false;
  for (char c : quoted) {
    if (c == '"') {
      in_quotes = !in_quotes;
      out.push_back(c);
      continue;
    }
    if (!in_quotes && std::string_view("&()<>^|").find(c) != std::string_view::npos) out.push_back('^');
    out.push_back(c);
  }
  return out;
}

std::string build_terminal_command_line(std::string_view trimmed_command,
                                        std::optional<AgentTerminalInfo> const& agent) {
  std::string title;
  std::string line(trimmed_command);
  if (agent) {
    title = terminal_window_title(*agent);
    // No space stands before `&`, as `echo` would print it. With the agent `Codex` the line reads
    // `echo Quorix Chat - Codex - <endpoint>& codex`.
    line = "echo " + terminal_banner(*agent) + "& " + std::string(trimmed_command);
  }
  // `start` takes its first quoted argument as the window title, so the pair of quotes is written
  // even when there is no agent and the title is empty.
  return "/C start \"" + terminal_title_text(title) + "\" cmd /K " + escape_for_command_interpreter(line);
}

TerminalLaunch build_terminal_launch(std::string_view trimmed_command, std::optional<AgentTerminalInfo> const& agent) {
  TerminalLaunch launch;
  launch.argv = {"x-terminal-emulator"};
  if (agent) {
    std::string const title = terminal_title_text(terminal_window_title(*agent));
    if (!title.empty()) launch.argv.insert(launch.argv.end(), {"-T", title});
    launch.env.emplace_back(kTerminalBannerVariable, terminal_banner(*agent));
  }
  // The script is a constant and the command travels in the environment, so the command needs no
  // quoting whatever characters it contains. The title options must already be in place, since
  // `-e` hands the rest to the window.
  launch.argv.insert(launch.argv.end(), {"-e", "bash", "-c", kTerminalScript});
  launch.env.emplace_back(kTerminalCommandVariable, std::string(trimmed_command));
  return launch;
}

tl::expected<std::string, std::string> open_agent_terminal(AgentEnvironment const& env, std::string_view command,
                                                           std::optional<ProxyEnv> const& proxy,
                                                           std::optional<AgentTerminalInfo> const& agent) {
  // 1. Nothing to run.
  std::string_view const trimmed = utils::trim_whitespace(command);
  if (trimmed.empty()) return tl::make_unexpected(std::string("Empty terminal command"));

  // 2. The window, its environment and its folder.
  TerminalLaunch launch = build_terminal_launch(trimmed, agent);
  utils::SpawnOptions options;
  options.argv = std::move(launch.argv);
  if (auto home = user_home_dir(env)) {
    // With the error code, a folder that cannot be examined does not throw; the start folder is
    // then left unset.
    std::error_code ec;
    if (std::filesystem::is_directory(*home, ec)) options.cwd = *home;
  }
  set_agent_path_env(env, options);
  // A banner or command left over in this program's environment must not reach the window.
  std::erase_if(options.env, [](auto const& kv) {
    return kv.first == kTerminalBannerVariable || kv.first == kTerminalCommandVariable;
  });
  if (proxy) apply_proxy_env(options, *proxy);
  // Added after the removal above, which would otherwise delete these new values along with the
  // leftover ones.
  for (auto& kv : launch.env) options.env.push_back(std::move(kv));
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Null;
  options.stderr_mode = utils::Stdio::Null;
  // A session of its own detaches the window from this program's terminal, so signals sent there,
  // such as an interrupt, do not reach it.
  options.group = utils::ProcessGroup::NewSession;

  // 3. Start it and let it run on its own.
  auto started = utils::spawn_detached(options);
  // Only a failure to start is reported. What the window or the command does afterwards does not
  // change the answer.
  if (!started) return tl::make_unexpected("Failed to open terminal: " + started.error().message);
  QC_LOG_INFO(kAgentCommandsTarget, "Opened x-terminal-emulator for an agent terminal");
  return std::string("opened");
}

}  // namespace qc::agents
