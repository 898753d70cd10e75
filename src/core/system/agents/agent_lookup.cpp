/*
 * Finds agent command-line tools and editors on this system, and starts editors.
 * detect_agent_installed goes from a custom path to the agent search path, then to the usual
 * install folders, and stops at the first hit. The folder step rests on find_editor_or_app, which
 * lists candidate paths in order of preference; apart from the "idea" list these are unchecked, so
 * callers test them with is_present_file. launch_editor uses the same lists but moves on when a
 * launcher fails to start. The parsers for WSL listings and icon values work only on the text
 * handed to them, and the file keeps no state between calls.
 */
#include "core/system/agents/agent_lookup.h"

#include "core/system/agents/agent_probe.h"
#include "utils/log.h"
#include "utils/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_blank(AgentEnvironment const& env, std::string_view name) {
  return non_empty_env_var(env, name);
}

// UTF-16 little-endian with unpaired surrogates and a dangling odd byte replaced by U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    // Each byte goes through unsigned char first, because a plain char of 0x80 or more may be
    // negative and its sign bits would spoil the other half of the unit. The caller must make sure
    // that at + 1 is inside the text.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  while (i + 1 < bytes.size()) {
    char16_t const u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char16_t const low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // A pair carries 10 bits in each half above 0x10000. For D83D DE00 that is 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          utils::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // The unit after a lone high surrogate has not been consumed, so the next round reads it as
      // a character of its own and only the broken half is lost.
      utils::append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utils::append_utf8(out, 0xFFFD);
    } else {
      utils::append_utf8(out, u);
    }
  }
  if (i < bytes.size()) utils::append_utf8(out, 0xFFFD);
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words are views into the given text, so that text must outlive the result. Runs of spaces
// yield no empty words, and blank text gives an empty list.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t const start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned decimal number from 0 to 255, with an optional leading "+".
bool is_wsl_version(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (!all_digits(word)) return false;
  while (word.size() > 1 && word.front() == '0') word.remove_prefix(1);
  // Leading zeros are gone by now, so more than three digits means more than 255, and the sum
  // below cannot overflow. "+007" is accepted as 7, "256" is refused.
  if (word.size() > 3) return false;
  int value = 0;
  for (char const c : word) value = value * 10 + (c - '0');
  return value <= 255;
}

// A signed 32-bit decimal number: an optional "+" or "-", then digits.
bool is_icon_index(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return false;
  std::int64_t value = 0;
  for (char const c : text) {
    value = value * 10 + (c - '0');
    // Leaving at the first value above 2^31 keeps the 64-bit sum from overflowing on a long digit
    // string. Exactly 2147483648 passes this line, because it is valid with a minus sign; the
    // return below refuses it without one.
    if (value > 2147483648LL) return false;
  }
  return negative || value <= 2147483647LL;
}

void append_present_sorted(std::vector<fs::path>& out, std::vector<fs::path> found) {
  std::sort(found.begin(), found.end());  // component by component
  out.insert(out.end(), found.begin(), found.end());
}

std::optional<fs::path> first_present(std::vector<fs::path> const& candidates) {
  for (auto const& c : candidates)
    if (is_present_file(c)) return c;
  return std::nullopt;
}

// path_names are tried on the agent search path in order; fallback is the name handed to
// find_editor_or_app when none of them starts.
struct EditorRow {
  std::string_view id;
  std::vector<std::string_view> path_names;
  std::string_view fallback;
};

std::optional<EditorRow> editor_row(std::string_view id) {
  if (id == "vscode") return EditorRow{"vscode", {"code"}, "code"};
  if (id == "jetbrains")
    return EditorRow{"jetbrains", std::vector<std::string_view>(kJetBrainsNames.begin(), kJetBrainsNames.end()),
                     "idea"};
  // With no path names, and no candidates for "xcode" in find_editor_or_app, this row makes
  // launch_editor end in its "Couldn't find" message instead of "Unknown editor".
  if (id == "xcode") return EditorRow{"xcode", {}, "xcode"};
  return std::nullopt;
}

bool launch(AgentEnvironment const& env, fs::path const& executable) {
  return spawn_with_agent_path(env, script_launch_command(env, executable));
}

}  // namespace

nlohmann::ordered_json agent_detection_json(AgentDetection const& detection) {
  nlohmann::ordered_json out;
  out["installed"] = detection.installed;
  out["viaWsl"] = detection.viaWsl;
  // Both branches are wrapped as JSON so that the conditional has one type. The "path" key is
  // present even when no path is known, with the value null.
  out["path"] = detection.path ? nlohmann::ordered_json(*detection.path) : nlohmann::ordered_json(nullptr);
  return out;
}

bool is_known_agent_bin(std::string_view name) {
  return std::find(kKnownAgentBins.begin(), kKnownAgentBins.end(), name) != kKnownAgentBins.end();
}

// Letters are compared by explicit ASCII ranges, so the result does not depend on the locale. A
// slash is refused, which keeps the name a single path component when it is joined to a folder.
bool is_acceptable_bin_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
// Folders are refused. The execute permission is not looked at, so a hit may still fail to start.
bool is_present_file(fs::path const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path local_app_dir(AgentEnvironment const& env, fs::path const& home) {
  if (auto v = non_blank(env, "XDG_DATA_HOME")) return fs::path(*v);
  return home / ".local" / "share";
}

// An unset variable and a blank one differ: unset gives the default folder, blank gives nothing,
// and callers then leave that folder out of their lists. Any other value is used untrimmed.
std::optional<fs::path> program_files_dir(AgentEnvironment const& env) {
  auto v = env.process().get(kProgramFilesSetting);
  if (!v) return fs::path(std::string(kDefaultProgramFiles));
  if (utils::trim_whitespace(*v).empty()) return std::nullopt;
  return fs::path(*v);
}

std::vector<fs::path> agent_bin_candidates(AgentEnvironment const& env, std::string_view name,
                                           std::optional<fs::path> const& npm_prefix) {
  auto home = user_home_dir(env);
  // Without a home folder, or for a name outside kKnownAgentBins, the list is empty, which callers
  // treat as not found.
  if (!home || !is_known_agent_bin(name)) return {};
  fs::path const local_bin = *home / ".local" / "bin";
  std::vector<fs::path> folders{local_bin};
  // The uv tool folder: the first of these whose variable is set (the value used untrimmed).
  if (auto v = non_blank(env, "UV_TOOL_BIN_DIR"))
    folders.emplace_back(*v);
  else if (auto x = non_blank(env, "XDG_BIN_HOME"))
    folders.emplace_back(*x);
  else if (auto d = non_blank(env, "XDG_DATA_HOME"))
    folders.push_back(fs::path(*d) / ".." / "bin");
  else
    folders.push_back(local_bin);
  // npm's global commands live in <prefix>/bin; its per-user folder is ~/.local/bin, listed first.
  if (npm_prefix) folders.push_back(*npm_prefix / "bin");
  // Keeps the first of equal folders, so the order of preference survives. With none of the uv
  // variables set, ~/.local/bin was added twice and is listed once; an npm prefix of ~/.local adds
  // nothing further. Paths are compared as written, without resolving links.
  std::vector<fs::path> unique;
  for (auto& f : folders)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
  std::vector<fs::path> out;
  out.reserve(unique.size());
  for (auto const& f : unique) out.push_back(f / std::string(name));
  return out;
}

std::vector<fs::path> zed_install_dirs(AgentEnvironment const& env, fs::path const& home) {
  std::vector<fs::path> dirs{local_app_dir(env, home) / "Programs" / "Zed"};
  if (auto pf = program_files_dir(env)) dirs.push_back(*pf / "Zed");
  return dirs;
}

std::vector<fs::path> zed_exe_in_dir(AgentEnvironment const& env, fs::path const& home) {
  std::vector<fs::path> out;
  for (auto const& d : zed_install_dirs(env, home)) out.push_back(d / "bin" / "zed");
  return out;
}

std::vector<fs::path> zed_exe_in_install_dir(AgentEnvironment const& env, fs::path const& home) {
  std::vector<fs::path> out;
  for (auto const& d : zed_install_dirs(env, home)) out.push_back(d / "zed");
  return out;
}

// Most of the lists hold paths that may not exist. An empty list means the name is unknown, has no
// candidates here or needs a home folder that could not be found.
std::vector<fs::path> find_editor_or_app(AgentEnvironment const& env, std::string_view name) {
  auto home = user_home_dir(env);
  std::vector<fs::path> out;
  if (name == "openclaw") {
    if (home) {
      std::vector<fs::path> folders;
      if (auto p = non_blank(env, "OPENCLAW_PREFIX")) folders.emplace_back(*p);
      folders.push_back(*home / ".openclaw");
      folders.push_back(*home / ".local");
      for (auto const& f : folders) out.push_back(f / "bin" / "openclaw");
    }
    // This list includes ~/.local/bin/openclaw again. The repeat does no harm, since
    // find_agent_binary takes the first path that is present.
    auto rest = agent_bin_candidates(env, "openclaw", std::nullopt);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  bool const needs_home = name == "zcode" || name == "zed" || name == "code" || name == "idea" || name == "xcode";
  if (!needs_home) return agent_bin_candidates(env, name, std::nullopt);
  if (!home) return {};
  fs::path const local = local_app_dir(env, *home);
  std::optional<fs::path> const pf = program_files_dir(env);
  if (name == "zcode") {
    // Uninstall entries have no counterpart here: the install folders alone are searched.
    std::vector<fs::path> bases{local / "Programs"};
    if (pf) bases.push_back(*pf);
    for (auto const& b : bases) {
      out.push_back(b / "ZCode" / "ZCode");
      out.push_back(b / "ZCode Preview" / "ZCode Preview");
    }
  } else if (name == "zed") {
    // The launchers in bin come before the programs in the install folders themselves, so a Zed
    // that has both is started through bin/zed.
    out = zed_exe_in_dir(env, *home);
    auto app = zed_exe_in_install_dir(env, *home);
    out.insert(out.end(), app.begin(), app.end());
  } else if (name == "code") {
    out.push_back(local / "Programs" / "Microsoft VS Code" / "code");
    if (pf) out.push_back(*pf / "Microsoft VS Code" / "code");
  } else if (name == "idea") {
    for (auto const n : kJetBrainsNames) {
      // Toolbox scripts go ahead of all installed launchers, and they are checked here already, so
      // this branch returns only files that were present at the time.
      fs::path script = local / "JetBrains" / "Toolbox" / "scripts" / std::string(n);
      if (is_present_file(script)) out.push_back(std::move(script));
    }
    std::vector<fs::path> bases{local / "Programs"};
    if (pf) bases.push_back(*pf / "JetBrains");
    // The outer loop runs over the names, so the order of kJetBrainsNames decides first and the
    // path only second. Launchers of one name are gathered from all base folders before sorting,
    // because directory_iterator gives entries in no fixed order.
    for (auto const n : kJetBrainsNames) {
      std::vector<fs::path> found;
      for (auto const& base : bases) {
        std::error_code ec;
        // The error_code forms keep a missing or unreadable base folder from throwing: the loop is
        // then skipped, or ends early, and the next base is tried.
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code dir_ec;
          if (!it->is_directory(dir_ec)) continue;
          fs::path launcher = it->path() / "bin" / std::string(n);
          if (is_present_file(launcher)) found.push_back(std::move(launcher));
        }
      }
      append_present_sorted(out, std::move(found));
    }
  }
  // "xcode": no candidates on this system.
  return out;
}

std::optional<fs::path> find_agent_binary(AgentEnvironment const& env, std::string_view name) {
  // The npm prefix is asked for only after the fixed folders have failed and the name is a known
  // agent. The second search repeats those folders with <prefix>/bin added at the end.
  if (auto found = first_present(find_editor_or_app(env, name))) return found;
  if (!is_known_agent_bin(name)) return std::nullopt;
  auto prefix = npm_global_prefix(env);
  if (!prefix) return std::nullopt;
  return first_present(agent_bin_candidates(env, name, prefix));
}

// As this is false for every name, the WSL step of detect_agent_installed is never taken here.
bool wsl_has_executable(std::string_view) { return false; }

std::optional<std::string> default_wsl_distribution() { return std::nullopt; }

std::string decode_wsl_list_output(std::string_view bytes) {
  std::string text;
  if (bytes.size() < 2) {
    text = utils::to_utf8_lossy(bytes);
  } else {
    std::size_t zeros = 0;
    for (std::size_t i = 1; i < bytes.size(); i += 2)
      if (bytes[i] == '\0') ++zeros;
    // Twice the count below half the length: mostly not UTF-16.
    text = 4 * zeros < bytes.size() ? utils::to_utf8_lossy(bytes) : utf16le_to_utf8(bytes);
  }
  // Stripped after decoding, so one check serves both encodings: a UTF-16LE mark, FF FE, has
  // become these same three bytes by then.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string_view view = text;
  while (view.starts_with(kBom)) view.remove_prefix(kBom.size());
  return std::string(view);
}

// Prefers the distribution marked "*" and otherwise gives the first one that qualifies. A default
// named in the exclusion list is passed over like any other entry, so the result may then be an
// unmarked distribution.
std::optional<std::string> parse_wsl_distribution_list(std::string_view bytes) {
  std::string const text = decode_wsl_list_output(bytes);
  std::optional<std::string> first;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t const nl = rest.find('\n');
    std::string_view line = utils::trim_whitespace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    bool const is_default = line.starts_with('*');
    if (is_default) line = utils::trim_whitespace_start(line.substr(1));
    auto const words = split_words(line);
    // A row needs a name, a state and a version. The heading "NAME STATE VERSION" drops out here
    // because its last word is not a number.
    if (words.size() < 3 || !is_wsl_version(words.back())) continue;
    std::string name;
    // The last two words are state and version, and all before them is the name: "Ubuntu 22.04 LTS
    // Stopped 2" gives "Ubuntu 22.04 LTS". Runs of spaces inside a name become one.
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
      if (!name.empty()) name += ' ';
      name.append(words[i]);
    }
    std::string const lower = utils::ascii_lower(name);
    if (lower == "quorixchat" || lower == "docker-desktop" || lower == "docker-desktop-data") continue;
    if (is_default) return name;
    if (!first) first = std::move(name);
  }
  return first;
}

std::optional<std::string> clean_display_icon(std::string_view value) {
  std::string_view text = utils::trim_whitespace(value);
  if (std::size_t const comma = text.rfind(','); comma != std::string_view::npos) {
    // Only a number after the last comma is cut off as an icon index. "app.exe,0" becomes
    // "app.exe", while "a,b.exe" stays whole because "b.exe" is not a number. This must come
    // before the quotes are removed, as the index stands outside them.
    if (is_icon_index(utils::trim_whitespace(text.substr(comma + 1)))) text = text.substr(0, comma);
  }
  text = utils::trim_whitespace(text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The path is the only argument and no shell is involved, so spaces in it need no quoting. Null
// streams and a session of its own keep the started program off the caller's terminal.
utils::SpawnOptions script_launch_command(AgentEnvironment const&, fs::path const& executable) {
  utils::SpawnOptions options;
  options.argv = {executable.string()};
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Null;
  options.stderr_mode = utils::Stdio::Null;
  options.group = utils::ProcessGroup::NewSession;
  return options;
}

bool spawn_with_agent_path(AgentEnvironment const& env, utils::SpawnOptions options) {
  // The caller's own variables (an API key) stay on top of the agent environment.
  auto extra = std::move(options.env);
  // The caller's variables were moved out beforehand so that they can be appended after the ones
  // set here.
  set_agent_path_env(env, options);
  options.env.insert(options.env.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  // True means that the start itself reported no error; how the program fares afterwards is not
  // known here.
  return utils::spawn_detached(options).has_value();
}

AgentDetection detect_agent_installed(AgentEnvironment const& env, std::string_view bin,
                                      std::optional<std::string> const& custom_path) {
  if (!is_acceptable_bin_name(bin)) return {};
  // 1. A custom path alone decides.
  if (custom_path) {
    std::string_view const trimmed = utils::trim_whitespace(*custom_path);
    // A blank custom path counts as none given, so the search goes on. Any other value ends the
    // search here, even when the tool could be found elsewhere.
    if (!trimmed.empty()) {
      if (is_present_file(fs::path(std::string(trimmed)))) return {true, false, std::string(trimmed)};
      return {};
    }
  }
  // 2. The search path: found, but where is not reported.
  if (tool_on_path(env, bin)) return {true, false, std::nullopt};
  // 3. The usual install folders.
  if (auto found = find_agent_binary(env, bin)) return {true, false, utils::to_utf8_lossy(found->native())};
  // 4. WSL.
  if (wsl_has_executable(bin)) return {true, true, std::nullopt};
  return {};
}

tl::expected<void, std::string> launch_editor(AgentEnvironment const& env, std::string_view editor_id) {
  auto row = editor_row(editor_id);
  if (!row) return tl::make_unexpected("Unknown editor: " + std::string(editor_id));
  auto launched = [&](fs::path const& path) {
    QC_LOG_INFO(kLogTargetSystemCommands, "Launched editor '{}' via '{}'", row->id,
                utils::to_utf8_lossy(path.native()));
    return tl::expected<void, std::string>{};
  };
  // A name whose launcher does not start gives way to the next name.
  for (auto const name : row->path_names) {
    if (auto found = find_on_agent_path(env, name); found && launch(env, *found)) return launched(*found);
  }
  // Reached when no name on the search path was found and started. Presence is checked again for
  // each candidate, as most lists are unchecked, and a failed start leads on to the next one.
  for (auto const& candidate : find_editor_or_app(env, row->fallback)) {
    if (is_present_file(candidate) && launch(env, candidate)) return launched(candidate);
  }
  return tl::make_unexpected("Couldn't find " + std::string(editor_id) +
                             " on this system. Install it (or enable its command-line launcher) and try again.");
}

}  // namespace qc::agents
