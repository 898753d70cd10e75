// The `opener` plugin (links outside the page, files shown in the file manager) and the `shell`
// plugin (`open` of links; `execute` and `spawn` of the programs a scope names). Opening goes
// through a Launcher, so that tests start nothing.

#include "platform/file_manager/file_manager.h"
#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/log.h"
#include "utils/process.h"

#include <array>

namespace qc::shell::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenerTarget = "app_lib::plugin::opener";

// Keeps only the message of the system error, which is the form the Launcher interface reports.
tl::expected<void, std::string> start_detached(std::vector<std::string> argv) {
  return utils::start_detached(std::move(argv)).map_error([](utils::OsError const& e) { return e.message; });
}

class SystemLauncher final : public Launcher {
 public:
  // Program and URL are separate arguments, so the URL needs no quoting. The commands below pass
  // no `with`, which leaves xdg-open.
  tl::expected<void, std::string> open_url(std::string const& url, std::optional<std::string> const& with) override {
    return start_detached({with.value_or("xdg-open"), url});
  }

  tl::expected<void, std::string> reveal(fs::path const& path) override {
    // The file manager is asked first because it can point at the item itself. The fallback only
    // opens the folder: for "/home/u/a.txt" that is "/home/u", and a bare name without a parent is
    // opened as it is.
    if (platform::show_item_in_file_manager(path)) return {};
    return start_detached({"xdg-open", path.has_parent_path() ? path.parent_path().native() : path.native()});
  }
};

// Links open only with a web or mail scheme, and only when the call's scopes allow them.
tl::expected<void, std::string> check_link(std::string_view url, PluginScopes const* scopes) {
  // Without a colon this takes the whole text, so a plain "http" would pass as a scheme; the test
  // for ':' below rules that out.
  std::string scheme(url.substr(0, url.find(':')));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool const known =
      url.find(':') != std::string_view::npos && (scheme == "http" || scheme == "https" || scheme == "mailto");
  // Both tests must pass: a scope that allows another scheme does not open it, and a known scheme
  // still needs a matching scope.
  if (!known || !url_allowed(scopes, url))
    return tl::make_unexpected(fmt::format("Not allowed to open url {}", log::redact(url)));
  return {};
}

// An empty name counts as none given. Anything else is refused, so the page cannot choose which
// program receives the link.
tl::expected<void, std::string> refuse_with(std::optional<std::string> const& with) {
  if (with && !with->empty()) return tl::make_unexpected(std::string("opening with a named program is not allowed"));
  return {};
}

constexpr std::array<CommandSpec, 2> kOpenerCommands{{
    CommandSpec{"open_url", RunMode::Async, {{"url", ArgKind::Text}, {"with", ArgKind::OptText}}, "null"},
    CommandSpec{
        "reveal_item_in_dir", RunMode::Async, {{"path", ArgKind::OptText}, {"paths", ArgKind::OptJson}}, "null"},
}};

constexpr std::array<CommandSpec, 3> kShellCommands{{
    CommandSpec{"open", RunMode::Async, {{"path", ArgKind::Text}, {"with", ArgKind::OptText}}, "null"},
    CommandSpec{"execute",
                RunMode::Async,
                {{"program", ArgKind::Text}, {"args", ArgKind::OptJson}, {"options", ArgKind::OptObject}},
                "{code, signal, stdout, stderr}"},
    CommandSpec{"spawn",
                RunMode::Async,
                {{"program", ArgKind::Text}, {"args", ArgKind::OptJson}, {"options", ArgKind::OptObject}},
                "number: the process id"},
}};

// The program a scope allows under `name`, with the arguments it takes: an entry
// {name, cmd, args} where args is true (any), false or absent (none), or a list of the exact
// arguments. No scope, or no such entry, allows nothing.
tl::expected<std::vector<std::string>, std::string> allowed_command(PluginScopes const* scopes, std::string const& name,
                                                                    Json const& args) {
  // Null args mean no arguments. A single element that is not a text refuses the whole call, so
  // nothing is dropped silently.
  std::vector<std::string> given;
  if (!args.is_null()) {
    if (!args.is_array()) return tl::make_unexpected(std::string("invalid args: a list of texts is expected"));
    for (auto const& a : args) {
      if (!a.is_string()) return tl::make_unexpected(std::string("invalid args: a list of texts is expected"));
      given.push_back(a.get<std::string>());
    }
  }
  // One text serves every refusal below, so the page cannot tell a missing entry from one whose
  // arguments do not fit.
  std::string const refusal = fmt::format("program not allowed on the configured shell scope: {}", name);
  if (!scopes) return tl::make_unexpected(refusal);
  for (auto const& scope : scopes->command) {
    // A deny entry goes by name alone, whatever arguments are given.
    for (auto const& d : scope.deny)
      if (d.is_object() && d.value("name", "") == name) return tl::make_unexpected(refusal);
    for (auto const& a : scope.allow) {
      if (!a.is_object() || a.value("name", "") != name || !a.contains("cmd") || !a["cmd"].is_string()) continue;
      // Absent `args` count as false, so an entry that says nothing about arguments allows the
      // program only without them.
      Json const rule = a.value("args", Json(false));
      bool const any = rule == true;
      // The list must be equal in length, order and text: the rule ["-l"] accepts ["-l"] but
      // neither ["-l", "/"] nor an empty call.
      bool const fixed = rule.is_array() && rule == Json(given);
      // A mismatch moves on to the next entry, so several entries of one name can each allow a
      // different list of arguments.
      if (!any && !fixed && !(given.empty() && (rule == false || rule.is_null()))) continue;
      // The program that runs is the scope's `cmd`; the page's `name` only selects the entry.
      std::vector<std::string> argv{a["cmd"].get<std::string>()};
      argv.insert(argv.end(), given.begin(), given.end());
      return argv;
    }
  }
  return tl::make_unexpected(refusal);
}

}  // namespace

std::shared_ptr<Launcher> system_launcher() { return std::make_shared<SystemLauncher>(); }

namespace {

// The Launcher managed as state (a test's, for instance), else the system's.
class StateLauncher final : public Launcher {
 public:
  // Keeps a plain reference, so the App must outlive this launcher.
  explicit StateLauncher(App& app) : m_app(app) {}
  tl::expected<void, std::string> open_url(std::string const& url, std::optional<std::string> const& with) override {
    return pick().open_url(url, with);
  }
  tl::expected<void, std::string> reveal(fs::path const& path) override { return pick().reveal(path); }

 private:
  // Looks in the state at each use, so a Launcher that is managed after the plugins were installed
  // still takes effect.
  Launcher& pick() {
    if (auto managed = m_app.state().try_get<Launcher>()) {
      std::lock_guard const lock(m_mutex);
      m_managed = std::move(managed);  // kept alive while in use
      return *m_managed;
    }
    return *m_system;
  }
  App& m_app;  // owns the plugin that owns this
  std::shared_ptr<Launcher> m_system = system_launcher();
  std::mutex m_mutex;
  std::shared_ptr<Launcher> m_managed;
};

}  // namespace

std::shared_ptr<Launcher> launcher_from_state(App& app) { return std::make_shared<StateLauncher>(app); }

void install_opener_plugin(App& app, std::shared_ptr<Launcher> launcher) {
  auto router = make_router(app, kOpenerCommands);
  bind_or_throw(*router, "open_url", Binding::sync([launcher](Invocation& inv) {
    std::string const& url = inv.text("url");
    // Scheme and scopes are checked before `with`, and both before the launcher is touched, so a
    // refused call starts nothing.
    if (auto ok = check_link(url, inv.caller().scopes.get()); !ok) return Answer::error_text(ok.error());
    if (auto ok = refuse_with(inv.opt_text("with")); !ok) return Answer::error_text(ok.error());
    if (auto opened = launcher->open_url(url, std::nullopt); !opened) return Answer::error_text(opened.error());
    return Answer::value();
  }));
  bind_or_throw(*router, "reveal_item_in_dir", Binding::sync([launcher](Invocation& inv) {
    std::vector<std::string> paths;
    // `path` and `paths` may be given together; the single path is then revealed first.
    if (auto p = inv.opt_text("path")) paths.push_back(*p);
    if (Json const& list = inv.json("paths"); !list.is_null()) {
      if (!list.is_array()) return Answer::error_text("invalid paths: a list of texts is expected");
      for (auto const& p : list) {
        if (!p.is_string()) return Answer::error_text("invalid paths: a list of texts is expected");
        paths.push_back(p.get<std::string>());
      }
    }
    if (paths.empty()) return Answer::error_text("no path to reveal");
    for (auto const& p : paths) {
      std::error_code ec;
      // canonical resolves links and ".." and fails for a path that does not exist. A relative
      // path becomes an empty one and is refused with the same message, so the result never
      // depends on the working directory.
      fs::path const item = fs::path(p).is_absolute() ? fs::canonical(p, ec) : fs::path();
      if (item.empty() || ec) return Answer::error_text(fmt::format("the path `{}` does not exist", p));
      // The first failure ends the loop; items before it have already been shown.
      if (auto shown = launcher->reveal(item); !shown) return Answer::error_text(shown.error());
    }
    return Answer::value();
  }));
  add_plugin(app, "opener", std::move(router));
}

void install_shell_plugin(App& app, std::shared_ptr<Launcher> launcher) {
  auto router = make_router(app, kShellCommands);
  bind_or_throw(*router, "open", Binding::sync([launcher](Invocation& inv) {
    std::string const& target = inv.text("path");
    // Any web or mail link; the page's scopes of `open` carry no URL patterns.
    PluginScopes links;
    links.global = CommandScope{{Json{{"url", "http://*"}}, Json{{"url", "https://*"}}, Json{{"url", "mailto:*"}}}, {}};
    if (auto ok = check_link(target, &links); !ok) return Answer::error_text(ok.error());
    if (auto ok = refuse_with(inv.opt_text("with")); !ok) return Answer::error_text(ok.error());
    if (auto opened = launcher->open_url(target, std::nullopt); !opened) return Answer::error_text(opened.error());
    return Answer::value();
  }));
  // Bound as blocking because the answer has to wait for the program to end and its output to be
  // collected.
  bind_or_throw(*router, "execute", Binding::blocking([](Invocation& inv) {
    auto argv = allowed_command(inv.caller().scopes.get(), inv.text("program"), inv.json("args"));
    if (!argv) return Answer::error_text(argv.error());
    auto ran = utils::run_capture(*argv);
    if (!ran) return Answer::error_text(ran.error().message);
    // Code and signal are each null when the program's end did not provide them, so the page can
    // tell an exit from a kill by signal.
    return Answer::value({{"code", ran->status.code ? Json(*ran->status.code) : Json(nullptr)},
                          {"signal", ran->status.signal ? Json(*ran->status.signal) : Json(nullptr)},
                          {"stdout", ran->stdout_bytes},
                          {"stderr", ran->stderr_bytes}});
  }));
  // Answers with the process id once the program has started. Its later exit status is not
  // reported to the page.
  bind_or_throw(*router, "spawn", Binding::sync([](Invocation& inv) {
    auto argv = allowed_command(inv.caller().scopes.get(), inv.text("program"), inv.json("args"));
    if (!argv) return Answer::error_text(argv.error());
    utils::SpawnOptions options;
    options.argv = *argv;
    // Nobody reads the output of a detached program here, so both streams are discarded instead of
    // going to pipes that could fill up.
    options.stdout_mode = utils::Stdio::Null;
    options.stderr_mode = utils::Stdio::Null;
    auto pid = utils::spawn_detached(options);
    if (!pid) return Answer::error_text(pid.error().message);
    return Answer::value(*pid);
  }));
  add_plugin(app, "shell", std::move(router));
}

}  // namespace qc::shell::plugins
