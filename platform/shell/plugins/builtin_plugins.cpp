// The shell's built-in modules besides `event` and `window`: `app` (identity), `path` (path
// texts and known folders) and `log` (the page's log lines into the process logger).

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/log.h"

#include <array>

namespace qc::shell::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::array<CommandSpec, 4> kAppCommands{{
    CommandSpec{"version", RunMode::Sync, {}, "text"},
    CommandSpec{"name", RunMode::Sync, {}, "text"},
    CommandSpec{"identifier", RunMode::Sync, {}, "text"},
    CommandSpec{"set_app_theme", RunMode::Sync, {{"theme", ArgKind::OptJson}}, "null"},
}};

constexpr std::array<CommandSpec, 8> kPathCommands{{
    CommandSpec{"join", RunMode::Sync, {{"paths", ArgKind::TextList}}, "text"},
    CommandSpec{"dirname", RunMode::Sync, {{"path", ArgKind::Text}}, "text"},
    CommandSpec{"basename", RunMode::Sync, {{"path", ArgKind::Text}, {"ext", ArgKind::OptText}}, "text"},
    CommandSpec{"extname", RunMode::Sync, {{"path", ArgKind::Text}}, "text"},
    CommandSpec{"is_absolute", RunMode::Sync, {{"path", ArgKind::Text}}, "boolean"},
    CommandSpec{"normalize", RunMode::Sync, {{"path", ArgKind::Text}}, "text"},
    CommandSpec{"resolve", RunMode::Sync, {{"paths", ArgKind::TextList}}, "text"},
    CommandSpec{"resolve_directory", RunMode::Sync, {{"directory", ArgKind::U64}, {"path", ArgKind::OptText}}, "text"},
}};

constexpr std::array<CommandSpec, 1> kLogCommands{{
    CommandSpec{"log",
                RunMode::Sync,
                {{"level", ArgKind::U64},
                 {"message", ArgKind::Text},
                 {"location", ArgKind::OptText},
                 {"file", ArgKind::OptText},
                 {"line", ArgKind::OptU32},
                 {"keyValues", ArgKind::OptJson}},
                "null"},
}};

// Lexical normalisation: "." and empty parts dropped, ".." removes the part before it (not above
// the root); the result keeps a leading "/" and is "." when nothing is left.
std::string normalize_text(std::string_view path) {
  // Works on the text alone and does not look at the file system. "/a/./b//../c" collects a and b,
  // drops b for the "..", and ends as "/a/c".
  bool const absolute = path.starts_with('/');
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The test includes i == size: an empty path, or one that ends in "/", then yields an empty
  // part, which is skipped. After the last part j is the size, so i becomes size + 1 and ends the
  // loop.
  while (i <= path.size()) {
    auto const j = std::min(path.find('/', i), path.size());
    std::string_view const part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." with nothing to remove is kept in a relative path and dropped in an absolute one:
      // "a/../../b" gives "../b", "/../b" gives "/b". A kept ".." is itself not removed, so
      // "../.." stays whole.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.emplace_back("..");
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute part discards what came before it, so {"a", "/b", "c"} gives "/b/c". Empty parts are
// skipped, and an empty list comes out as "." through normalize_text. A caller that must stay
// under its first part has to refuse absolute ones itself.
std::string join_texts(std::vector<std::string> const& paths) {
  std::string joined;
  for (auto const& p : paths) {
    if (p.empty()) continue;
    if (p.starts_with('/')) {
      joined = p;
      continue;
    }
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += p;
  }
  return normalize_text(joined);
}

// The last component without trailing separators ("" for the root).
std::string_view last_part(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return {};
  auto const slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder numbers of path|resolve_directory and where each lies here.
tl::expected<fs::path, std::string> directory_of(std::uint64_t number, KnownFolders const& f, AppInfo const& info) {
  auto need = [](std::optional<fs::path> const& p, std::string_view name) -> tl::expected<fs::path, std::string> {
    if (!p) return tl::make_unexpected(fmt::format("the {} folder is unknown", name));
    return *p;
  };
  // The home sub-folders have fixed names here; a user's own placement of them is not looked up.
  auto under = [&](std::optional<fs::path> const& base, std::string_view sub,
                   std::string_view name) -> tl::expected<fs::path, std::string> {
    auto b = need(base, name);
    if (!b) return b;
    return *b / std::string(sub);
  };
  // An empty function would throw when called, so it is tested first. The folder is asked for anew
  // on each request rather than kept.
  auto data_folder = [&]() -> tl::expected<fs::path, std::string> {
    if (!f.data_folder) return tl::make_unexpected(std::string("the data folder is unknown"));
    return f.data_folder();
  };
  switch (number) {
    case 1:
      return under(f.home, "Music", "audio");
    case 2:
      return need(f.cache, "cache");
    case 3:
      return need(f.config, "config");
    case 4:
      return need(f.data, "data");
    case 5:
      return need(f.data, "local data");
    case 6:
      return under(f.home, "Documents", "document");
    case 7:
      return under(f.home, "Downloads", "download");
    case 8:
      return under(f.home, "Pictures", "picture");
    case 9:
      return under(f.home, "Public", "public");
    case 10:
      return under(f.home, "Videos", "video");
    case 11:
      return need(f.resources, "resource");
    case 12:
      return fs::temp_directory_path();
    case 13:
      return under(f.config, info.identifier, "config");
    case 14:
    case 15:
      return data_folder();
    case 16:
      return under(f.cache, info.identifier, "cache");
    case 17: {
      auto d = data_folder();
      if (!d) return d;
      return *d / "logs";
    }
    case 18:
      return under(f.home, "Desktop", "desktop");
    case 19:
      return need(f.executable_dir, "executable");
    case 21:
      return need(f.home, "home");
    case 22:
      return need(f.runtime, "runtime");
    case 23:
      return under(f.home, "Templates", "template");
    default:
      // 20 has no case above, so it ends here like 0 or 24.
      return tl::make_unexpected(fmt::format("unknown directory number {}", number));
  }
}

// A page's text stays on its own line: a line break in it would start a line of the log that
// looks like any other target's.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Backslashes already in the text stay as they are, so the result is for reading and cannot be
  // reliably turned back.
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

log::Level level_of(std::uint64_t n) {
  switch (n) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 3:
      return log::Level::Info;
    case 4:
      return log::Level::Warn;
    default:
      return log::Level::Error;
  }
}

}  // namespace

// For each module a router is made from its command table, the handlers are bound, and only then
// is it moved into add_plugin. Handlers outlive this function, so they capture copies of the texts
// and folders they need.
void register_builtin_plugins(App& app, AppInfo info, KnownFolders folders) {
  register_window_plugins(app);

  auto app_router = make_router(app, kAppCommands);
  bind_or_throw(*app_router, "version", Binding::sync([v = info.version](Invocation&) { return Answer::value(v); }));
  bind_or_throw(*app_router, "name", Binding::sync([n = info.name](Invocation&) { return Answer::value(n); }));
  bind_or_throw(*app_router, "identifier",
                Binding::sync([i = info.identifier](Invocation&) { return Answer::value(i); }));
  bind_or_throw(*app_router, "set_app_theme", Binding::sync([](Invocation& inv) {
    // A null leaves `theme` empty, which is passed on to the windows as such. Other values than
    // the two names return before a window is changed.
    Json const& v = inv.json("theme");
    std::optional<Theme> theme;
    if (v == "dark")
      theme = Theme::Dark;
    else if (v == "light")
      theme = Theme::Light;
    else if (!v.is_null())
      return Answer::error_text("unknown theme: expected \"dark\", \"light\" or null");
    // Reaches the windows listed now; the handler does not keep the theme for later ones. Each
    // result is dropped, so a window that reports a failure does not stop the rest.
    for (auto const& w : inv.app().windows().list()) (void)w->set_theme(theme);
    return Answer::value();
  }));
  add_plugin(app, "app", std::move(app_router));

  auto path = make_router(app, kPathCommands);
  bind_or_throw(*path, "join",
                Binding::sync([](Invocation& inv) { return Answer::value(join_texts(inv.texts("paths"))); }));
  bind_or_throw(*path, "normalize",
                Binding::sync([](Invocation& inv) { return Answer::value(normalize_text(inv.text("path"))); }));
  bind_or_throw(*path, "is_absolute",
                Binding::sync([](Invocation& inv) { return Answer::value(inv.text("path").starts_with('/')); }));
  bind_or_throw(*path, "dirname", Binding::sync([](Invocation& inv) {
    std::string_view p = inv.text("path");
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    // With trailing separators gone, "/a/b/" gives "/a". A bare name such as "a" and the root have
    // no parent text to give and are errors.
    auto const slash = p.rfind('/');
    if (p.empty() || p == "/" || slash == std::string_view::npos)
      return Answer::error_text("Could not get the parent of the path `" + inv.text("path") + "`");
    // For "/a" the slash is at 0 and the text before it is empty, so the root is written out.
    return Answer::value(slash == 0 ? std::string("/") : std::string(p.substr(0, slash)));
  }));
  bind_or_throw(*path, "basename", Binding::sync([](Invocation& inv) {
    std::string name(last_part(inv.text("path")));
    if (name.empty()) return Answer::error_text("Could not get the file name of the path `" + inv.text("path") + "`");
    // `ext` is a plain suffix, dot included or not: "a.txt" gives "a" for ".txt" and "a." for
    // "txt". A name equal to the suffix is kept, so the answer is not empty.
    if (auto ext = inv.opt_text("ext"); ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
      name.resize(name.size() - ext->size());
    return Answer::value(std::move(name));
  }));
  bind_or_throw(*path, "extname", Binding::sync([](Invocation& inv) {
    std::string_view const name = last_part(inv.text("path"));
    auto const dot = name.rfind('.');
    // A dot at the start marks a hidden file and one at the end leaves nothing behind it, so
    // ".profile" and "a." are errors; "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
      return Answer::error_text("Could not get the extension of the path `" + inv.text("path") + "`");
    return Answer::value(std::string(name.substr(dot + 1)));
  }));
  bind_or_throw(*path, "resolve", Binding::sync([](Invocation& inv) {
    // The working folder goes first, so relative parts lie under it, while an absolute part
    // replaces it in join_texts. In "/w", {"a", "../b"} gives "/w/b".
    std::vector<std::string> parts{fs::current_path().string()};
    for (auto const& p : inv.texts("paths")) parts.push_back(p);
    return Answer::value(join_texts(parts));
  }));
  bind_or_throw(*path, "resolve_directory", Binding::sync([folders, info](Invocation& inv) {
    auto base = directory_of(inv.integer("directory"), folders, info);
    if (!base) return Answer::error_text(base.error());
    std::vector<std::string> parts{base->string()};
    if (auto const sub = inv.opt_text("path"); sub && !sub->empty()) {
      // A relative part only: the answer stays inside the folder asked for.
      std::string const n = normalize_text(*sub);
      // Tested on the normalised text, since "a/../../b" shows only as "../b" that it climbs out;
      // "a/../b" is "b" and passes. An absolute part is refused because join_texts would drop the
      // base for it. The "/" in the prefix test lets a name such as "..a" through.
      if (sub->starts_with('/') || n == ".." || n.starts_with("../"))
        return Answer::error_text("the path `" + *sub + "` leaves the folder it is resolved in");
      parts.push_back(n);
    }
    return Answer::value(join_texts(parts));
  }));
  add_plugin(app, "path", std::move(path));

  auto log_router = make_router(app, kLogCommands);
  bind_or_throw(*log_router, "log", Binding::sync([](Invocation& inv) {
    std::uint64_t const n = inv.integer("level");
    // level_of would turn 0 or 9 into an error line, so the range is checked here.
    if (n < 1 || n > 5) return Answer::error_text("invalid log level " + std::to_string(n) + ": expected 1 to 5");
    // The page's lines go under its own target, "webview", with the window and place they came from.
    std::string place = inv.opt_text("location").value_or("");
    // A file takes the place of the location, and the line counts only with a file: "a.js" and 12
    // give "a.js:12".
    if (auto file = inv.opt_text("file")) {
      place = *file;
      if (auto line = inv.opt_integer("line")) place += ":" + std::to_string(*line);
    }
    std::string message = place.empty() ? inv.text("message") : place + ": " + inv.text("message");
    // By default dump() throws on text that is not valid UTF-8; with `replace` one bad value does
    // not lose the line.
    if (Json const& kv = inv.json("keyValues"); kv.is_object() && !kv.empty())
      message += " " + kv.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Line breaks are escaped last, over the whole message, so the location and file texts are
    // covered as well.
    log::write("webview:" + inv.caller().window_label, level_of(n), one_line(message));
    return Answer::value();
  }));
  add_plugin(app, "log", std::move(log_router));
}

}  // namespace qc::shell::plugins
