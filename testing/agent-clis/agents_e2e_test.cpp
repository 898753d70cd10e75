// The coding agents' own command lines against the local API server, as a user connects them: the
// real `quorix-chat --headless` with the tiny model installed but not running, the server started
// and the agent connected through the host's own commands with the arguments the launch page
// builds, the agent run once with a one-line prompt in a home of its own, then disconnected.
//
// Each test runs itself again inside `unshare -rn`: a network namespace whose only interface is
// loopback, holding the host, its core, the model server and the agent, so nothing any of them
// tries can leave the machine. The proxy variables point at a closed loopback port besides, and
// the agents' telemetry and update checks are off through their own settings.

#include "testing/core-contract/harness.h"
#include "testing/gguf-writer/tiny_llama.h"
#include "testing/llama-engine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

namespace qc::agent_clis {
namespace {

namespace fs = std::filesystem;
using core_contract::Answer;
using core_contract::Child;
using core_contract::json;
using core_contract::read_text;
using core_contract::write_text;
using namespace std::chrono_literals;

constexpr char const* kInsideVariable = "QC_AGENT_CLIS_IN_NAMESPACE";
constexpr char const* kModel = "tiny";
constexpr char const* kProvider = "llamacpp-upstream";
constexpr char const* kKey = "sk-local-3f9c1e";
constexpr char const* kPrompt = "Say hi in one word.";
// A closed port: every proxied request fails at once.
constexpr char const* kDeadProxy = "http://127.0.0.1:9";

fs::path agents_folder() { return fs::path(QC_TEST_SOURCE_DIR); }
fs::path program() { return fs::path(QC_BINARY_DIR) / "src" / "main" / "quorix-chat"; }

// The folder of the `node` the test itself finds (the npm programs start with `env node`).
std::string node_folder() {
  char const* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return dir;
  return "/usr/bin";
}

// --- The namespace ------------------------------------------------------------------------------

bool inside_namespace() { return std::getenv(kInsideVariable) != nullptr; }

std::vector<std::string> interfaces() {
  std::vector<std::string> out;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) out.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return out;
}

// A fresh namespace has its loopback interface down.
bool bring_loopback_up() {
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The errno of a connection attempt to an address outside the machine (TEST-NET-1).
int connect_outside_errno() {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  int const rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int const err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Runs the current test again in a loopback-only namespace; its output and exit come back here.
void run_inside_namespace(fs::path const& log) {
  auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string const filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
  std::string const self = fs::read_symlink("/proc/self/exe").string();
  Child inner({"/bin/sh", "-c", "exec unshare -rn -- \"$@\" 1>&2", "sh", self, filter}, {{kInsideVariable, "1"}}, log);
  auto const ended = inner.wait(590s);
  std::cout << read_text(log);
  ASSERT_TRUE(ended) << "the test did not end inside its namespace";
  EXPECT_EQ(ended->exit_code, 0) << "the test failed inside its namespace (its output is above)";
  // An inner run whose filter matched nothing would end with 0 as well.
  EXPECT_NE(read_text(log).find("[  PASSED  ] 1 test"), std::string::npos);
}

// --- The host -----------------------------------------------------------------------------------

std::vector<std::string> proxy_env() {
  std::vector<std::string> out;
  for (char const* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    out.push_back(fmt::format("{}={}", name, kDeadProxy));
  for (char const* name : {"NO_PROXY", "no_proxy"}) out.push_back(fmt::format("{}=127.0.0.1,localhost,::1", name));
  return out;
}

// argv that runs `argv` in `folder` with exactly `env` (nothing of the test's own environment),
// its standard output joined to the log.
std::vector<std::string> exactly(fs::path const& folder, std::vector<std::string> const& env,
                                 std::vector<std::string> const& argv) {
  std::vector<std::string> out{"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/env -i \"$@\" 1>&2", folder.string()};
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

class Host {
 public:
  Host(fs::path const& root, fs::path const& home) : m_log(root / "host.log") {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env{
        "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "QUORIX_CHAT_PROFILE_DIR=" + (root / "profile").string(), "PATH=" + node_folder() + ":/usr/bin:/bin",
        "TMPDIR=" + fs::temp_directory_path().string(), "QC_MCP_WEB_TOOLS_URL=http://127.0.0.1:9/mcp",
        // A busy machine runs the tiny model faster on two threads.
        "LLAMA_ARG_THREADS=2"};
    for (auto const& p : proxy_env()) env.push_back(p);
    m_process = std::make_unique<Child>(exactly(root, env, {program().string(), "--headless"}),
                                        std::map<std::string, std::string>{}, m_log);
  }

  // Waits for the line with the page's address and reads port and token from it.
  bool wait_ready() {
    std::regex const line(R"(running headless at http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9]{32}))");
    std::smatch m;
    bool const found = core_contract::eventually(
        [&] {
          std::string const text = read_text(m_log);
          if (!std::regex_search(text, m, line)) return false;
          m_port = std::stoi(m[1].str());
          m_token = m[2].str();
          return true;
        },
        60s);
    return found;
  }

  // One IPC call as the page makes it: the answer's value, or the error as the failure.
  tl::expected<json, std::string> call(std::string const& command, json const& args = json::object()) {
    Answer const a =
        core_contract::http(m_port, "POST", "/__ipc/" + command, args, {{"Authorization", "Bearer " + m_token}}, 180s);
    if (a.status == 200) return a.json_body;
    return tl::make_unexpected(fmt::format("{} answered {}: {}", command, a.status, a.body));
  }

  // SIGTERM takes the tray Quit's path: the core and its model servers go with the host.
  std::optional<core_contract::ChildOutput> stop() {
    m_process->signal(SIGTERM);
    return m_process->wait(60s);
  }

  [[nodiscard]] fs::path const& log() const { return m_log; }

 private:
  fs::path m_log;
  std::unique_ptr<Child> m_process;
  int m_port = 0;
  std::string m_token;
};

// --- The agents ---------------------------------------------------------------------------------

struct Paths {
  fs::path home;
  fs::path project;
  fs::path node_modules;
};

struct AgentCase {
  std::string id;                               // the launch page's agent id
  std::string configure;                        // the command its card runs
  std::string route;                            // the API the agent speaks, as the inspector names it
  bool server_key;                              // whether the server asks for a key
  std::optional<std::uint32_t> context_length;  // what the user typed in the launch form
  std::string settings;                         // the user's settings file, below the home
  std::string user_text;                        // as the user wrote it
  std::vector<std::string> ours;                // files a connection writes, gone after a disconnect
  std::function<std::vector<std::string>(Paths const&)> command;
  std::vector<std::string> env;  // what the agent's terminal adds
};

void PrintTo(AgentCase const& c, std::ostream* os) { *os << c.id; }

std::string print_name(::testing::TestParamInfo<AgentCase> const& info) {
  std::string name = info.param.id;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::vector<AgentCase> agent_cases() {
  return {
      {"codex",
       "configure_codex",
       "responses",
       true,
       65536,
       ".codex/config.toml",
       // Telemetry and update checks off in Codex's own settings.
       "# Codex\nmodel = \"gpt-5.1-codex\"\ncheck_for_update_on_startup = false\n\n[analytics]\nenabled = false\n\n"
       "[feedback]\nenabled = false\n\n[projects.\"/home/me/src/app\"]\ntrust_level = \"trusted\"\n",
       {".codex/quorix-chat.config.toml"},
       [](Paths const& p) {
         // --strict-config: Codex refuses a setting of the profile that it does not know.
         return std::vector<std::string>{(p.node_modules / ".bin" / "codex").string(),
                                         "exec",
                                         "--profile",
                                         "quorix-chat",
                                         "--strict-config",
                                         "--skip-git-repo-check",
                                         kPrompt};
       },
       // The terminal of the launch page hands Codex the key its profile names.
       {std::string("QUORIX_CHAT_API_KEY=") + kKey}},
      {"claude-code",
       "configure_claude_code",
       "messages",
       true,
       65536,
       ".claude/settings.json",
       R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "permissions": {
    "allow": ["Bash(npm run test:*)", "Read(~/.zshrc)"],
    "deny": []
  },
  "env": {
    "DISABLE_TELEMETRY": "1",
    "DISABLE_AUTOUPDATER": "1",
    "DISABLE_ERROR_REPORTING": "1",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"
  }
}
)json",
       {".claude/settings.json.quorix-chat-backup.json"},
       [](Paths const& p) {
         return std::vector<std::string>{(p.node_modules / ".bin" / "claude").string(), "-p", kPrompt};
       },
       {}},
      {"opencode",
       "configure_opencode",
       "chat/completions",
       false,
       std::nullopt,
       ".config/opencode/opencode.json",
       R"({
  "$schema": "https://opencode.ai/config.json",
  "theme": "tokyonight",
  "model": "anthropic/claude-sonnet-4-5",
  "autoupdate": false,
  "share": "disabled"
}
)",
       {".config/opencode/opencode.json.quorix-chat-backup.json"},
       [](Paths const& p) {
         return std::vector<std::string>{(p.node_modules / "opencode-linux-x64" / "bin" / "opencode").string(), "run",
                                         kPrompt};
       },
       // OpenCode's own switches for what it would fetch from the network.
       {"OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1"}},
  };
}

// The arguments of configure_<agent> as the launch page builds them (configureArgs in
// web-app/src/state/launch/agents.ts): the server's address (Claude Code's without the API
// prefix), the model, the server's key when it has one, the context length when one was typed.
json launch_page_arguments(AgentCase const& c, int port) {
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  if (c.id != "claude-code") url += "/v1";
  json args{{"apiUrl", url}, {"model", kModel}};
  if (c.server_key) args["apiKey"] = kKey;
  if (c.context_length) args["contextLength"] = *c.context_length;
  return args;
}

// The tiny random model, made to end its replies after a few tokens: a random model otherwise
// writes until the client's limit (32000 tokens for two of the agents), minutes on a busy machine.
tl::expected<void, std::string> write_short_spoken_model(fs::path const& file) {
  gguf_writer::TinyLlamaOptions options;
  options.context_length = 65536;  // the agents' system prompts and tools alone are several thousand
  gguf_writer::GgufFile model = gguf_writer::make_tiny_llama(options);
  std::uint32_t const eos = gguf_writer::make_bpe_vocabulary(options.merges).eos_id;
  for (auto& t : model.tensors) {
    if (t.name != "output.weight") continue;
    // The end-of-text row along the direction every hidden state carries: its logit comes close
    // to the printable tokens', so a reply ends after a few dozen tokens at most, usually.
    float const weight = 0.9f;
    std::memcpy(t.data.data() + (static_cast<std::size_t>(eos) * options.n_embd) * sizeof(float), &weight,
                sizeof weight);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return gguf_writer::write_file(file.string(), model);
}

// The words (three letters or more) of a reply; an agent shows them however it renders the rest.
std::vector<std::string> words_of(std::string const& text) {
  std::vector<std::string> out;
  std::regex const word("[A-Za-z0-9]{3,}");
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) out.push_back(it->str());
  return out;
}

std::vector<json> finished_records(Host& host) {
  std::vector<json> out;
  auto log = host.call("get_api_request_log");
  if (!log) return out;
  for (auto const& r : (*log)["records"])
    if (r.value("done", false)) out.push_back(r);
  return out;
}

class AgentCliTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(AgentCliTest, ConnectsRunsAgainstTheLocalApiServerAndDisconnects) {
  AgentCase const& c = GetParam();
  fs::path const node_modules = agents_folder() / "node_modules";
  // A clear failure, never a silent pass, on a machine without the agents.
  ASSERT_TRUE(fs::exists(node_modules / ".bin" / "codex") && fs::exists(node_modules / ".bin" / "claude") &&
              fs::exists(node_modules / "opencode-linux-x64" / "bin" / "opencode"))
      << "the agents' command lines are not installed in " << agents_folder() << ": run scripts/install-deps.sh";
  fs::path const server = llama_engine::shipped_llama_server(QC_BINARY_DIR);
  ASSERT_TRUE(fs::exists(server)) << "the shipped llama-server is not built: scripts/build.sh builds it";

  if (!inside_namespace()) {
    core_contract::TempDir outer;
    run_inside_namespace(outer.path() / "inner.log");
    return;
  }

  ASSERT_TRUE(bring_loopback_up()) << std::strerror(errno);
  EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
  EXPECT_EQ(connect_outside_errno(), ENETUNREACH) << "an address outside the machine is reachable";

  core_contract::TempDir tmp;
  Paths const paths{tmp.path() / "home", tmp.path() / "project", node_modules};
  fs::create_directories(paths.project);
  // As the page installs them: the engine's backend under its version, the model in its folder.
  fs::path const data = tmp.path() / "profile" / "data";
  ASSERT_TRUE(llama_engine::install_backend(data / kProvider / "backends", "b6325", "linux-cpu", server));
  auto const written = write_short_spoken_model(data / kProvider / "models" / kModel / "tiny-f32.gguf");
  ASSERT_TRUE(written) << written.error();
  // The user's own settings, written before Quorix Chat ever connected the agent.
  fs::path const settings = paths.home / c.settings;
  write_text(settings, c.user_text);

  Host host(tmp.path(), paths.home);
  ASSERT_TRUE(host.wait_ready()) << read_text(host.log());

  // The local API server page: start with its settings, then the served models.
  json const config{{"host", "127.0.0.1"},
                    {"port", 1337},
                    {"prefix", "/v1"},
                    {"api_key", c.server_key ? kKey : ""},
                    {"trusted_hosts", json::array()},
                    {"proxy_timeout", 600}};
  auto const port = host.call("start_server", {{"config", config}});
  ASSERT_TRUE(port && port->is_number_unsigned()) << (port ? port->dump() : port.error()) << read_text(host.log());
  ASSERT_TRUE(host.call("set_server_model_selection", {{"models", {{{"model", kModel}, {"provider", kProvider}}}}}));
  // The API activity page is open.
  ASSERT_TRUE(host.call("set_api_inspector_enabled", {{"enabled", true}}));
  auto const sessions = host.call("list_local_sessions");
  ASSERT_TRUE(sessions && sessions->empty()) << (sessions ? sessions->dump() : sessions.error());

  // The launch page's Connect.
  auto const connected = host.call(c.configure, launch_page_arguments(c, port->get<int>()));
  ASSERT_TRUE(connected) << connected.error();
  for (auto const& f : c.ours) EXPECT_TRUE(fs::exists(paths.home / f)) << f;

  std::vector<std::string> env{"HOME=" + paths.home.string(), "PATH=" + node_folder() + ":/usr/bin:/bin",
                               "TMPDIR=" + fs::temp_directory_path().string(), "TERM=dumb", "LANG=C.UTF-8"};
  for (auto const& p : proxy_env()) env.push_back(p);
  for (auto const& e : c.env) env.push_back(e);
  fs::path const agent_log = tmp.path() / "agent.log";
  // The agent starts in the user's project.
  Child agent(exactly(paths.project, env, c.command(paths)), {}, agent_log);
  auto const ended = agent.wait(300s);
  std::string const output = read_text(agent_log);
  ASSERT_TRUE(ended) << "the agent did not end:\n" << output;
  EXPECT_EQ(ended->exit_code, 0) << output;

  // The inspector: the agent's request answered 200 by the model it was configured with, after
  // the request had the core start the installed model.
  std::vector<json> records;
  ASSERT_TRUE(core_contract::eventually(
      [&] {
        records = finished_records(host);
        return std::any_of(records.begin(), records.end(), [&](json const& r) {
          return r["endpoint"] == c.route && r["method"] == "POST" && r["status"] == 200;
        });
      },
      60s))
      << json(records).dump(2) << "\n"
      << output;
  bool loaded = false;
  std::vector<std::string> reply_words;
  for (auto const& r : records) {
    SCOPED_TRACE(r.dump());
    EXPECT_LT(r["status"].get<int>(), 400) << "a request of the agent failed";
    if (r["method"] == "POST" && r["endpoint"] == "models" && r["model_id"] == kModel && r["status"] == 200)
      loaded = true;
    if (r["endpoint"] != c.route) continue;
    EXPECT_EQ(r["model_id"], kModel);
    if (json const& reply = r["reply_preview"]; reply.is_string())
      for (auto& w : words_of(reply.get<std::string>())) reply_words.push_back(std::move(w));
  }
  EXPECT_TRUE(loaded) << "no record of the model started for the agent's request";
  // The agent shows a reply it got, however it renders the rest (a reply may have no word).
  if (!reply_words.empty()) {
    EXPECT_TRUE(std::any_of(reply_words.begin(), reply_words.end(),
                            [&](std::string const& w) { return output.find(w) != std::string::npos; }))
        << "the agent's output shows none of the replies:\n"
        << output;
  }

  // Disconnect puts the user's settings back as they were, and nothing of the connection stays.
  auto const disconnected = host.call("disconnect_agent", {{"agentId", c.id}});
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(read_text(settings), c.user_text);
  for (auto const& f : c.ours) EXPECT_FALSE(fs::exists(paths.home / f)) << f;

  auto const stopped = host.stop();
  ASSERT_TRUE(stopped) << read_text(host.log());
  EXPECT_EQ(stopped->exit_code, 0) << read_text(host.log());
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentCliTest, ::testing::ValuesIn(agent_cases()), print_name);

}  // namespace
}  // namespace qc::agent_clis
