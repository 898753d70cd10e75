/*
 * Builds the helper's JSON configuration, turns it into a process launch, reads the helper's
 * answers and decides whether sandboxing works on this machine. A launch description goes through
 * the config builder, then the Base64 encoder, then the launch builder; the launch is run with
 * run_process, and its standard output goes to the reply parser. The probe at the end takes that
 * same path with a small shell script, so it exercises the real configuration. Failures travel as
 * text or empty optionals, and the functions share no mutable state.
 */
#include "core/chat_exec/mxc.h"

#include "core/agent/runtime/folders.h"
#include "utils/digest.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <fstream>
#include <stop_token>
#include <system_error>

namespace qc::chat_exec {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

fs::path sandbox_program_path(fs::path const& resource_folder) {
  return resource_folder / "resources" / "bin" / "mxc" / "wxc-exec";
}

namespace {

// Inside, component by component; a path is inside itself.
bool is_inside(fs::path const& path, fs::path const& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

// False for "/", "." and an empty path. Listing such a folder would swallow every other entry in
// the folding below.
bool has_parent(fs::path const& path) { return path.has_relative_path() && path.relative_path() != "."; }

// The lossy conversion keeps a path with invalid UTF-8 from making the later JSON dump throw.
OJson texts(std::vector<fs::path> const& paths) {
  OJson out = OJson::array();
  for (fs::path const& p : paths) out.push_back(utils::to_utf8_lossy(p.string()));
  return out;
}

}  // namespace

// The read-write list must be complete before the read-only one is built, because the second is
// filtered against the first. The work folder goes in without the has_parent test and stays at the
// front.
OJson build_mxc_config(MxcLaunch const& launch) {
  // 1. Read-write folders: the work folder first, then the candidates folded.
  std::vector<fs::path> rw{launch.work_folder};
  for (fs::path const& c : launch.readwrite_candidates) {
    if (!has_parent(c)) continue;
    bool inside = false;
    // Duplicates are dropped here too, since a path is inside itself. With work folder /w and
    // candidates /a/b, /a, /a/c: /a/b is added, /a then replaces it, /a/c is dropped, leaving /w,
    // /a.
    for (fs::path const& e : rw) inside = inside || is_inside(c, e);
    if (inside) continue;
    // The front entry is exempt, so a candidate that contains the work folder is listed beside it
    // instead of replacing it. The address test holds because the front element is never removed
    // and so never moves.
    std::erase_if(rw, [&](fs::path const& e) { return &e != &rw.front() && is_inside(e, c); });
    rw.push_back(c);
  }
  // 2. Read-only folders: none inside a read-write one, folded among themselves.
  std::vector<fs::path> ro;
  for (fs::path const& c : launch.readonly_candidates) {
    if (!has_parent(c)) continue;
    bool inside = false;
    for (fs::path const& e : rw) inside = inside || is_inside(c, e);
    for (fs::path const& e : ro) inside = inside || is_inside(c, e);
    if (inside) continue;
    // No exemption for the first entry here: /usr/lib followed by /usr leaves just /usr. A
    // read-only folder that contains a read-write one is kept, as only the opposite nesting was
    // rejected above.
    std::erase_if(ro, [&](fs::path const& e) { return is_inside(e, c); });
    ro.push_back(c);
  }
  // 3. The document.
  OJson env = OJson::array();
  // Names and values go in unconverted, as does the command line below, so invalid UTF-8 in them
  // surfaces as an error when the document is encoded.
  for (auto const& [name, value] : launch.env) env.push_back(name + "=" + value);
  OJson doc;
  doc["version"] = "1.0.0";
  doc["containerId"] = launch.container_id;
  doc["containment"] = "processcontainer";
  doc["lifecycle"] = {{"destroyOnExit", true}, {"preservePolicy", false}};
  doc["process"] = {{"commandLine", launch.command_line},
                    {"cwd", utils::to_utf8_lossy(launch.cwd.string())},
                    {"env", env},
                    {"inheritDefaultEnv", false},
                    {"timeout", launch.timeout_ms}};
  // Empty lists are written as an explicit array(), because an empty brace pair would not produce
  // a JSON array.
  doc["filesystem"] = {{"readwritePaths", texts(rw)}, {"readonlyPaths", texts(ro)}, {"deniedPaths", OJson::array()}};
  doc["fallback"] = {{"allowDaclMutation", false}};
  // The network flag acts in two places that must agree: the outgoing default here and the
  // internetClient capability below. Incoming traffic is denied either way.
  doc["network"] = {{"egress", {{"default", launch.network ? "allow" : "deny"}}}, {"ingress", {{"default", "deny"}}}};
  doc["ui"] = {{"disable", false}, {"clipboard", "none"}, {"injection", false}};
  doc["processContainer"] = {{"leastPrivilege", false},
                             {"capabilities", launch.network ? OJson::array({"internetClient"}) : OJson::array()},
                             {"filesystem", {{"enumeratePaths", OJson::array()}}}};
  return doc;
}

tl::expected<std::string, std::string> encode_mxc_config(OJson const& document) {
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary
    // error for the caller.
    text = document.dump();
  } catch (nlohmann::json::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  std::string encoded = utils::base64_encode(text);
  // Base64 makes 4 characters from every 3 bytes, so 22500 bytes of JSON give exactly 30000
  // characters and pass, while 22501 bytes give 30004 and are refused.
  if (encoded.size() > kMaxMxcConfigBase64)
    return tl::make_unexpected(std::string(
        "This command is too long to run in the Linux sandbox. Put it in a script with run_script instead."));
  return encoded;
}

agent::tools::ProcessLaunch mxc_process_launch(fs::path const& program, std::string const& base64,
                                               platform::Environment const& host) {
  agent::tools::ProcessLaunch launch;
  launch.program = program;
  launch.args = {"--config-base64", base64};
  launch.cwd = program.parent_path();
  // The host variables below are for the helper process itself; the sandboxed command gets its own
  // list through the "env" key of the configuration.
  launch.clear_env = true;
  for (auto const& [name, value] : host.variables())
    if (name == "PATH" || name == "TMPDIR") launch.env.emplace_back(name, value);
  return launch;
}

namespace {

// The code is required and must be a string; a missing or non-string message becomes empty text.
// Ordinary command output fails to parse or lacks this shape, which gives nullopt and not an
// error.
std::optional<MxcReplyError> reply_of_line(std::string_view line) {
  Json j;
  try {
    j = Json::parse(line);
  } catch (Json::exception const&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto const error = j.find("error");
  if (error == j.end() || !error->is_object()) return std::nullopt;
  auto const code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  auto const message = error->find("message");
  return MxcReplyError{code->get<std::string>(),
                       message != error->end() && message->is_string() ? message->get<std::string>() : std::string()};
}

}  // namespace

std::optional<MxcReplyError> parse_mxc_reply(std::string_view stdout_text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes size() so that text ending in a newline gets one last, empty pass: find
  // returns npos there and the loop breaks. The views point into stdout_text, which has to outlive
  // them.
  while (start <= stdout_text.size()) {
    std::size_t const end = stdout_text.find('\n', start);
    std::string_view const line = utils::trim_whitespace(
        stdout_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  if (auto first = reply_of_line(lines.front())) return first;
  // With a single line, first and last are the same and it has already been tried.
  if (lines.size() > 1) return reply_of_line(lines.back());
  return std::nullopt;
}

// Works on bytes with fixed ASCII ranges, so the result does not depend on the locale and
// non-ASCII bytes are dropped: "Base-Container" gives "basecontainer".
std::string normalize_reply_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

EnvList sandbox_base_environment(fs::path const& work_folder, std::vector<fs::path> const& extra_path,
                                 platform::Environment const& host) {
  std::string path;
  // Each extra folder brings its own colon, so {"/opt/a"} gives
  // "/opt/a:/usr/local/bin:/usr/bin:/bin" and an empty list leaves no leading colon, which a shell
  // would read as the current folder.
  for (fs::path const& p : extra_path) path += p.string() + ":";
  path += "/usr/local/bin:/usr/bin:/bin";
  EnvList env{{"PATH", path}, {"HOME", work_folder.string()}};
  for (char const* name : {"LANG", "TZ"}) {
    auto value = host.get(name);
    // An invalid value is left out because it would otherwise make encoding the whole
    // configuration fail.
    if (value && utils::is_valid_utf8(*value)) env.emplace_back(name, *value);
  }
  return env;
}

std::vector<fs::path> sandbox_system_folders() { return {"/usr"}; }

std::string quote_posix_argument(std::string_view text) {
  // Empty text starts as not plain: it must become '' or the shell would drop the argument.
  bool plain = !text.empty();
  for (char c : text) {
    bool const safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::string quote_windows_argument(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  // Backslashes are held back until the next character is known, since they need doubling only
  // before a double quote. One backslash before a quote becomes three and then the quote; one
  // before a letter stays single.
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes now stand before the closing quote, so they are doubled, or the last one
  // would escape it.
  out.append(2 * backslashes, '\\');
  out += "\"";
  return out;
}

std::string windows_root_dir(platform::Environment const& host) {
  if (auto v = host.get("SYSTEMROOT")) return *v;
  if (auto v = host.get("WINDIR")) return *v;
  return "C:\\Windows";
}

std::optional<std::string> probe_tier_reason(Json const& answer) {
  // Stays empty when the answer is no object or its tier is no string, which selects the "no
  // usable process isolation" message at the end.
  std::string tier;
  if (answer.is_object()) {
    auto it = answer.find("tier");
    if (it != answer.end() && it->is_string()) tier = it->get<std::string>();
  }
  if (normalize_reply_code(tier) == "basecontainer") return std::nullopt;
  std::string suffix;
  if (answer.is_object()) {
    auto it = answer.find("warnings");
    if (it != answer.end() && it->is_array())
      for (Json const& w : *it)
        if (w.is_string()) {
          // The first warning that is a string is quoted, so [3, "a", "b"] yields " (a)".
          suffix = fmt::format(" ({})", w.get<std::string>());
          break;
        }
  }
  if (!tier.empty())
    return fmt::format("This Linux only offers the '{}' sandbox tier, which needs administrator setup{}.", tier,
                       suffix);
  return fmt::format("This Linux has no usable process isolation{}.", suffix);
}

bool probe_run_isolated(std::optional<std::int32_t> exit_code, bool inside_file_written, std::string_view stdout_text) {
  // The helper shows the work folder's parent holding only "work"; the neighbour file beside it
  // must stay unseen.
  return exit_code == 0 && inside_file_written &&
         stdout_text.find("QUORIX-LISTED-inside.txt") != std::string_view::npos &&
         stdout_text.find("QUORIX-DENIED") != std::string_view::npos &&
         stdout_text.find("QUORIX-NEIGHBOR-outside.txt") == std::string_view::npos;
}

namespace {

std::string error_text(std::error_code const& ec) { return utils::os_error(ec).message; }

// The OS error inside run_process's "Could not start `<program>`: <error>".
std::string start_error_cause(std::string const& error) {
  std::size_t const colon = error.find("`: ");
  // Skips the three characters of the separator, leaving just the OS error; text without the
  // separator is returned whole.
  return colon == std::string::npos ? error : error.substr(colon + 3);
}

// Returns the first obstacle found, or nullopt when the sandbox passed. The steps run from cheap
// to costly, and each relies on the ones before. The program path is filled in early, so it may be
// set even when a reason is returned.
std::optional<std::string> probe_reason(ProbeInputs const& inputs, fs::path& program) {
  namespace tools = agent::tools;
  // 1. The helper: a regular, non-empty file (a link or a folder does not count).
  struct stat st {};
  if (!inputs.resource_folder) return "This build does not include the Linux sandbox (MXC)";
  program = sandbox_program_path(*inputs.resource_folder);
  // lstat does not follow links, so a symlink to a real helper is rejected by S_ISREG.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return "This build does not include the Linux sandbox (MXC)";
  // 2. The root of the chat folders.
  if (!inputs.data_folder) return fmt::format("Could not prepare the Linux sandbox: {}", inputs.data_folder.error());
  fs::path const root = agent::runtime::agent_workspace_dir(*inputs.data_folder) / "chat";
  std::error_code ec;
  fs::create_directories(root, ec);
  // An already existing folder is no error, so the code tests ec and not the return value.
  if (ec) return fmt::format("Could not prepare the Linux sandbox: {}", error_text(ec));
  // 3. The helper's own answer.
  tools::ProcessLaunch ask{program, {"--probe"}};
  ask.cwd = program.parent_path();
  auto asked = tools::run_process(ask, std::chrono::seconds(30), std::stop_token{});
  if (!asked) return fmt::format("Could not start the Linux sandbox: {}", start_error_cause(asked.error()));
  if (asked->timed_out) return "The Linux sandbox probe did not answer in time";
  Json answer;
  try {
    answer = Json::parse(utils::trim_whitespace(utils::to_utf8_lossy(asked->stdout_text)));
  } catch (Json::exception const&) {
    return "The Linux sandbox probe returned no readable answer";
  }
  // 4. The tier.
  if (auto reason = probe_tier_reason(answer)) return reason;
  // 5. A test run in a folder of its own, removed afterwards whatever happened.
  fs::path const folder = root / ("mxc-probe-" + utils::uuid_v4());
  // Declared before anything is created, so each later return removes even a half-built tree. It
  // holds a reference to the folder path, which therefore has to be declared first. Removal errors
  // are dropped, since a destructor has nowhere to report them.
  struct Remove {
    fs::path const& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } const remove{folder};
  fs::path const work = folder / "work";
  fs::create_directories(work, ec);
  if (ec) return error_text(ec);
  {
    std::ofstream out(folder / "outside.txt", std::ios::binary);
    out << "outside";
    // Flushing brings a failed open or write to light here, while the inner scope closes the file
    // before the sandbox starts.
    if (!out.flush()) return utils::last_os_error().message;
  }
  auto const q = [](fs::path const& p) { return quote_posix_argument(p.string()); };
  // An empty glob stays as its pattern in sh: each loop tests that the name exists.
  std::string const command = fmt::format(
      "echo inside>inside.txt && (for f in {0}/*; do if [ -e \"$f\" ]; then echo \"QUORIX-LISTED-${{f##*/}}\"; fi; "
      "done) && (cat {1} >/dev/null 2>&1 && echo QUORIX-LEAK || echo QUORIX-DENIED) && (for f in {2}/*; do if [ -e "
      "\"$f\" ]; then echo \"QUORIX-NEIGHBOR-${{f##*/}}\"; fi; done)",
      q(work), q(folder / "outside.txt"), q(folder));
  MxcLaunch launch;
  launch.container_id = "quorix-probe-" + utils::uuid_v4();
  launch.command_line = command;
  launch.work_folder = work;
  launch.cwd = work;
  launch.env = sandbox_base_environment(work, {}, *inputs.host);
  launch.readonly_candidates = sandbox_system_folders();
  // Shorter than the 35 seconds given to run_process below, so the helper's own time limit comes
  // first and it has time to report.
  launch.timeout_ms = 20000;
  launch.network = true;
  auto encoded = encode_mxc_config(build_mxc_config(launch));
  if (!encoded) return encoded.error();
  auto ran = tools::run_process(mxc_process_launch(program, *encoded, *inputs.host), std::chrono::seconds(35),
                                std::stop_token{});
  if (!ran) return ran.error();
  // Looked at before the isolation check, so that a refusal is reported with the helper's own code
  // and message.
  if (auto reply = parse_mxc_reply(ran->stdout_text))
    return fmt::format("The Linux sandbox refused a test run: {} ({})", reply->message, reply->code);
  // Checked from outside the sandbox, which shows that the write reached the real work folder.
  bool const written = ::lstat((work / "inside.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!probe_run_isolated(ran->exit_code, written, ran->stdout_text))
    return "The Linux sandbox test run did not behave as isolated";
  return std::nullopt;
}

}  // namespace

SandboxProbeResult probe_windows_sandbox(ProbeInputs const& inputs) {
  fs::path program;
  std::optional<std::string> reason = probe_reason(inputs, program);
  if (!reason) return {SandboxStatus{"mxc", std::nullopt}, program};
  // Logged before the reason is moved into the result.
  QC_LOG_WARN(kChatExecCommandsTarget, "chat_exec: Linux sandbox unavailable: {}", *reason);
  return {SandboxStatus{"none", std::move(reason)}, std::nullopt};
}

}  // namespace qc::chat_exec
