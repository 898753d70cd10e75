#include "plugins/llamacpp-upstream/commands.h"

#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/text.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

extern char** environ;

namespace qc::llamacpp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathTarget = "plugin_llamacpp_upstream::path";
constexpr std::string_view kCommandsTarget = "plugin_llamacpp_upstream::commands";

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view const entry = *e;
    auto const eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

bool is_directory_not_link(fs::path const& p) {
  std::error_code ec;
  auto const st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

bool path_exists(fs::path const& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<std::string> find_cuda_runtime_folders(std::map<std::string, std::string> const& env,
                                                   fs::path const& toolkit_root) {
  std::set<std::string> found;
  auto consider = [&found](fs::path const& p) {
    if (path_exists(p)) found.insert(p.string());
  };
  if (auto const it = env.find("CUDA_PATH"); it != env.end()) consider(fs::path(it->second) / "bin");
  for (auto const& [name, value] : env)
    if (name.starts_with("CUDA_PATH_V")) consider(fs::path(value) / "bin");
  std::error_code ec;
  for (fs::directory_iterator it(toolkit_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!utils::to_utf8_lossy(it->path().filename().native()).starts_with("cuda")) continue;
    if (is_directory_not_link(it->path())) consider(it->path() / "bin");
  }
  return {found.begin(), found.end()};  // std::set keeps byte order
}

std::string windows_cuda_toolkit_folder(std::map<std::string, std::string> const& env) {
  auto const it = env.find("ProgramFiles");
  std::string const base = it != env.end() ? it->second : "C:\\Program Files";
  return base + "\\NVIDIA GPU Computing Toolkit\\CUDA";
}

bool program_mentions_cuda(fs::path const& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  // The names are ASCII, so searching the raw bytes finds what a search of the decoded text
  // would. Pieces overlap by the longest name's length less one.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t longest = 0;
  for (auto n : kCudaLibraryNames) longest = std::max(longest, n.size());
  std::string window;
  std::string piece(kPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto const got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(piece.data(), got);
    for (auto n : kCudaLibraryNames)
      if (window.find(n) != std::string::npos) return true;
    if (window.size() > longest) window.erase(0, window.size() - (longest - 1));
  }
  return false;
}

tl::expected<bool, LlamacppError> check_spec_type_support(std::string const& backend_path, std::string const& spec_type,
                                                          std::map<std::string, std::string> const& envs,
                                                          SpecProbeOptions const& options) {
  // 1. The program must exist.
  if (!path_exists(backend_path)) {
    QC_LOG_ERROR(kPathTarget, "Server binary not found at expected path: {}", backend_path);
    return tl::make_unexpected(LlamacppError{ErrorCode::BinaryNotFound,
                                             "The llama.cpp server binary could not be found.",
                                             "Binary not found at " + backend_path});
  }
  auto const host_env = options.use_process_environment ? process_environment() : options.host_environment;

  // 2. The process: the program with -h, its own process group, envs on top of ours.
  utils::SpawnOptions spawn;
  // The file checked above is the one run: a bare name is not looked up on PATH.
  spawn.argv = {backend_path.find('/') == std::string::npos ? "./" + backend_path : backend_path, "-h"};
  spawn.group = utils::ProcessGroup::New;
  spawn.stdin_mode = utils::Stdio::Null;
  std::map<std::string, std::string> env_overrides(envs.begin(), envs.end());

  // 3, 4. Without a CUDA runtime on the machine, warn when the program looks like a CUDA build.
  if (find_cuda_runtime_folders(host_env, options.toolkit_root).empty() && program_mentions_cuda(backend_path))
    QC_LOG_WARN(kCommandsTarget,
                "llama.cpp backend appears to require CUDA, but CUDA not found. Capability probe may fail.");

  // 5. The program's folder goes first on PATH (replacing any PATH in envs) and is its working
  // folder; the libraries shipped beside the program are found through LD_LIBRARY_PATH.
  fs::path const parent = fs::path(backend_path).parent_path();
  if (!parent.empty()) {
    std::string const folder = utils::to_utf8_lossy(parent.native());
    auto const host_path = host_env.find("PATH");
    env_overrides["PATH"] = host_path != host_env.end() ? folder + ":" + host_path->second : folder;
    std::string libraries = folder;
    if (auto const e = envs.find("LD_LIBRARY_PATH"); e != envs.end() && !e->second.empty())
      libraries += ":" + e->second;
    else if (auto const h = host_env.find("LD_LIBRARY_PATH"); h != host_env.end() && !h->second.empty())
      libraries += ":" + h->second;
    env_overrides["LD_LIBRARY_PATH"] = libraries;
    spawn.cwd = parent;
  }
  for (auto& [k, v] : env_overrides) spawn.env.emplace_back(k, v);

  // 6. At most five seconds; a probe still running then is ended with its whole group.
  auto ran = utils::run_capture_with(std::move(spawn), options.timeout);
  if (!ran)
    return tl::make_unexpected(LlamacppError{ErrorCode::ModelLoadFailed,
                                             "Could not probe llama.cpp backend capabilities.", ran.error().message});
  if (ran->timed_out)
    return tl::make_unexpected(LlamacppError{ErrorCode::ModelLoadTimedOut,
                                             "Timed out while probing llama.cpp backend capabilities.",
                                             "llama-server -h did not finish within 5s for " + backend_path});
  // 7. The exit status does not matter.
  std::string const text = utils::to_utf8_lossy(ran->stdout_bytes) + "\n" + utils::to_utf8_lossy(ran->stderr_bytes);
  return text.find(spec_type) != std::string::npos;
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string charset;
  std::string const lower = utils::ascii_lower(content_type);
  if (auto const at = lower.find("charset="); at != std::string::npos) {
    std::string_view rest = std::string_view(content_type).substr(at + 8);
    rest = rest.substr(0, rest.find(';'));
    rest = utils::trim_whitespace(rest);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    charset = utils::ascii_lower(rest);
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utils::to_utf8_lossy(body);
  iconv_t const cd = ::iconv_open("UTF-8", charset.c_str());
  // An unknown character set falls back to UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utils::to_utf8_lossy(body);
  std::string out;
  out.reserve(body.size() * 2);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t const rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, then go on after its byte.
      out.append(utils::kReplacementCharacter);
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return utils::to_utf8_lossy(out);
}

tl::expected<std::string, std::string> fetch_manifest_http1(http::Engine& engine, std::string const& url,
                                                            std::uint64_t timeout_ms) {
  http::ClientOptions options;
  options.version = http::HttpVersion::Http1Only;
  options.default_headers = {{"User-Agent", "quorix-chat"}};
  auto const limit = std::chrono::duration_cast<http::Duration>(std::chrono::milliseconds(timeout_ms));
  options.timeouts.connect = limit;
  options.timeouts.total = limit;
  auto client = http::Client::create(engine, options);
  if (!client) return tl::make_unexpected("failed to build HTTP/1 client: " + client.error().message);
  http::Request request;
  request.url = url;
  // Whether the head came: any failure after it (a cut body, a time-out) is a failure to read
  // the body.
  bool head_seen = false;
  http::BodyHandlers handlers;
  handlers.on_response = [&head_seen](http::Response const&) {
    head_seen = true;
    return http::Flow::Continue;
  };
  auto response = client->perform(std::move(request), std::move(handlers));
  if (!response) {
    if (head_seen || (response.error().kind == http::ErrorKind::Protocol && response.error().curl_code == 18))
      return tl::make_unexpected("read response body from " + url + ": " + response.error().message);
    return tl::make_unexpected("fetch " + url + ": " + response.error().message);
  }
  if (response->status < 200 || response->status > 299)
    return tl::make_unexpected("fetch " + url + ": HTTP " + std::to_string(response->status));
  return decode_body(response->body, response->header("content-type").value_or(""));
}

}  // namespace qc::llamacpp
