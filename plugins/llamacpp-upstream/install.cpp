/*
 * Copies the backend supplied with the application into a version/backend folder under the
 * backends folder, and lists the backends already there. An install finds the source folder, turns
 * its two meta texts into folder names, checks them, optionally runs the server to compare build
 * numbers, and then copies the build tree or repairs an existing one. The folders on disk are the
 * only state carried from one call to the next, so the same file tests decide both what is listed
 * and whether an install is needed. The order matters: names are checked before a path is built
 * from them, and the source is checked before the target is touched.
 */
#include "plugins/llamacpp-upstream/install.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <sys/stat.h>

#include <system_error>

namespace qc::llamacpp {

namespace fs = std::filesystem;

namespace {

std::string cause(std::error_code const& ec) { return utils::os_error(ec).message; }

// The conversion is lossy: a name that is not valid UTF-8 comes out altered, so the result suits
// reporting and is no substitute for the path itself.
std::string name_of(fs::path const& p) { return clean_name(utils::to_utf8_lossy(p.filename().native())); }

// A path that cannot be examined counts as no folder instead of throwing. Links are followed, so a
// link to a folder counts as one.
bool is_dir(fs::path const& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_quietly(fs::path const& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Zero stands for both a failed stat and a time before 1970, so a caller cannot tell the two
// apart.
std::uint32_t modified_seconds(fs::path const& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
}

Json text_or_null(std::optional<std::string> const& t) { return t ? Json(*t) : Json(nullptr); }

// A meta text that is safe as one folder name under the backends folder.
bool is_plain_component(std::string const& s) {
  // Both slashes are refused because either may separate folders, and ".." because it would climb
  // out. A NUL is refused because a system call would end the path there and act on a shorter
  // name.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

// The nested layout wins when both exist. The flat path is returned without a check, so the result
// may name a file that is not there.
fs::path server_program(fs::path const& folder) {
  fs::path const nested = folder / "build" / "bin" / kServerProgram;
  if (exists_quietly(nested)) return nested;
  return folder / kServerProgram;
}

bool is_installed_backend(fs::path const& folder) {
  if (!is_dir(folder)) return false;
  return exists_quietly(folder / "build" / "bin" / kServerProgram) || exists_quietly(folder / kServerProgram);
}

// A missing folder gives an empty list, while a folder that exists but cannot be read is an error.
// One failure gives up the whole listing, including entries already gathered.
tl::expected<std::vector<BackendInfo>, std::string> get_local_installed_backends(fs::path const& dir) {
  std::vector<BackendInfo> out;
  if (!exists_quietly(dir)) return out;
  std::error_code ec;
  fs::directory_iterator versions(dir, ec);
  if (ec) return tl::make_unexpected("Failed to read backends directory: " + cause(ec));
  for (; versions != fs::directory_iterator(); versions.increment(ec)) {
    if (ec) return tl::make_unexpected("Failed to read version entry: " + cause(ec));
    fs::path const version_path = versions->path();
    struct stat st {};
    // This stat follows links, so a link to a version folder is listed like the folder itself;
    // plain files beside the version folders are passed over.
    if (::stat(version_path.c_str(), &st) != 0)
      return tl::make_unexpected("Failed to get metadata: " + utils::last_os_error().message);
    if (!S_ISDIR(st.st_mode)) continue;
    std::string const version = name_of(version_path);
    fs::directory_iterator backends(version_path, ec);
    if (ec) return tl::make_unexpected("Failed to read version directory: " + cause(ec));
    for (; backends != fs::directory_iterator(); backends.increment(ec)) {
      if (ec) return tl::make_unexpected("Failed to read backend entry: " + cause(ec));
      fs::path const backend_path = backends->path();
      if (!is_installed_backend(backend_path)) continue;
      out.push_back({version, name_of(backend_path), modified_seconds(backend_path)});
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop at once.
    // Without this check a listing cut short would look complete.
    if (ec) return tl::make_unexpected("Failed to read backend entry: " + cause(ec));
  }
  if (ec) return tl::make_unexpected("Failed to read version entry: " + cause(ec));
  return out;
}

// Absent texts are written as null instead of being left out, so a reader finds the same four keys
// whatever the outcome.
Json to_json(BundledBackendResult const& r) {
  Json j;
  j["installed"] = r.installed;
  j["backend_string"] = text_or_null(r.backend_string);
  j["version"] = text_or_null(r.version);
  j["backend"] = text_or_null(r.backend);
  return j;
}

std::optional<std::uint32_t> declared_build(std::string_view version) {
  // Everything from the first digit on goes to the number parser: "b4567" is passed as "4567".
  // Without a digit the index stops at the size, which is still a valid start for substr and gives
  // an empty text.
  std::size_t i = 0;
  while (i < version.size() && !(version[i] >= '0' && version[i] <= '9')) ++i;
  return parse_u32(version.substr(i));
}

// Reads the build number from a line starting with "version:", either as its first word, as in
// "version: 4567 (abc)", or as the word after "build". Lines that yield no number are passed over,
// and the first one that does decides.
std::optional<std::uint32_t> parse_reported_build(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto const lf = output.find('\n', start);
    std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Going one past the size ends the loop after a last line without a newline; a start equal to
    // the size is still allowed and just gives an empty line.
    start = lf == std::string_view::npos ? output.size() + 1 : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utils::trim_whitespace(line);
    if (!line.starts_with("version:")) continue;
    auto const words = utils::split_whitespace(line.substr(8));
    if (words.empty()) continue;
    if (auto const n = parse_u32(words[0])) return n;
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::string_view word = words[w];
      while (word.starts_with('(')) word.remove_prefix(1);
      if (word != "build") continue;
      if (w + 1 < words.size()) {
        // For "version: v1 (build 4567)" the word "(build" has lost its bracket above, and here
        // "4567)" is cut back to "4567".
        std::string_view next = words[w + 1];
        while (!next.empty() && !(next.back() >= '0' && next.back() <= '9')) next.remove_suffix(1);
        if (auto const n = parse_u32(next)) return n;
      }
      break;
    }
  }
  return std::nullopt;
}

// Answers true without running anything when the version declares no number or zero, as there is
// nothing to compare. Otherwise the program must start, finish in time and print the same number;
// its exit status plays no part.
bool probe_bundled_backend_version(fs::path const& folder, std::string_view version, Scheme const& scheme,
                                   std::chrono::milliseconds timeout) {
  auto const expected = declared_build(version);
  if (!expected || *expected == 0) return true;
  fs::path const program = server_program(folder);
  utils::SpawnOptions options;
  options.argv = {program.string(), "--version"};
  options.stdin_mode = utils::Stdio::Null;
  // The probe is bounded: a program that hangs is ended and counts as not matching.
  auto ran = utils::run_capture_with(std::move(options), timeout);
  if (!ran) {
    QC_LOG_WARN(scheme.target("backend"), "Failed to inspect bundled backend version for {}: {}", folder.string(),
                ran.error().message);
    return false;
  }
  if (ran->timed_out) {
    QC_LOG_WARN(scheme.target("backend"),
                "Failed to inspect bundled backend version for {}: {} --version did not finish within {} ms",
                folder.string(), program.string(), timeout.count());
    return false;
  }
  // The number may be printed on either stream, so both are searched. The newline keeps an
  // unfinished last line of the first from running into the second.
  std::string const text = utils::to_utf8_lossy(ran->stdout_bytes) + "\n" + utils::to_utf8_lossy(ran->stderr_bytes);
  auto const reported = parse_reported_build(text);
  return reported && *reported == *expected;
}

// Compares names only, not sizes or contents: every file in a must have something of that name in
// b, and extra files in b are ignored. An empty folder in a counts as present even if b lacks it.
// A folder in a that cannot be read makes the answer false.
bool tree_is_complete(fs::path const& a, fs::path const& b) {
  std::error_code ec;
  fs::directory_iterator it(a, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    fs::path const source = it->path();
    fs::path const target = b / source.filename();
    if (is_dir(source)) {
      if (!tree_is_complete(source, target)) return false;
    } else if (!exists_quietly(target)) {
      return false;
    }
  }
  return !ec;
}

// Merges a into b: files of the same name are overwritten and files found only in b stay. It stops
// at the first failure and leaves what was copied so far, so a later call can run over the same
// target.
tl::expected<void, std::string> copy_dir_recursive(fs::path const& a, fs::path const& b) {
  std::error_code ec;
  fs::create_directories(b, ec);
  if (ec) return tl::make_unexpected("mkdir " + b.string() + ": " + cause(ec));
  fs::directory_iterator it(a, ec);
  if (ec) return tl::make_unexpected("readdir " + a.string() + ": " + cause(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::make_unexpected(cause(ec));
    fs::path const source = it->path();
    fs::path const target = b / source.filename();
    if (is_dir(source)) {
      if (auto r = copy_dir_recursive(source, target); !r) return r;
      continue;
    }
    // Permissions travel with the file, so the server keeps its executable bit.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return tl::make_unexpected("copy " + source.string() + " \u2192 " + target.string() + ": " + cause(ec));
  }
  if (ec) return tl::make_unexpected(cause(ec));
  return {};
}

namespace {

BundledBackendResult installed_result(std::string const& version, std::string const& backend) {
  return {true, version + "/" + backend, version, backend};
}

// Tries the resource paths in their given order and then the development folder; the first one
// holding version.txt wins, even if its other files turn out to be missing.
std::optional<fs::path> locate_shipped_backend(InstallContext const& context, Scheme const& scheme) {
  std::string const target = scheme.target("backend");
  for (std::string_view const relative : scheme.resource_paths) {
    // Without a resolver no resource path can be tried, so the search goes straight on to the
    // development folder.
    if (!context.resolve_resource) break;
    auto const resolved = context.resolve_resource(relative);
    if (!resolved) continue;
    QC_LOG_INFO(target, "[install_bundled_backend] Trying resource path '{}' \u2192 {}", relative, resolved->string());
    if (exists_quietly(*resolved / "version.txt")) return *resolved;
  }
  if (context.dev_source_dir) {
    fs::path const candidate = *context.dev_source_dir / fs::path(std::string(scheme.dev_fallback));
    QC_LOG_INFO(target, "[install_bundled_backend] Trying dev fallback \u2192 {}", candidate.string());
    if (exists_quietly(candidate / "version.txt")) return candidate;
  }
  QC_LOG_INFO(target, "[install_bundled_backend] No bundled backend found in any candidate path");
  return std::nullopt;
}

}  // namespace

// A default result means there was nothing usable to install, which is logged but is no error. An
// error text is kept for a read, copy or removal that failed.
tl::expected<BundledBackendResult, std::string> install_bundled_backend(fs::path const& backends_dir,
                                                                        InstallContext const& context,
                                                                        Scheme const& scheme) {
  std::string const log_target = scheme.target("backend");
  auto const found = locate_shipped_backend(context, scheme);
  if (!found) return BundledBackendResult{};
  fs::path const& source = *found;

  if (!exists_quietly(source / "version.txt") || !exists_quietly(source / "backend.txt") ||
      !exists_quietly(source / "build")) {
    QC_LOG_INFO(log_target, "[install_bundled_backend] Missing files at {}", source.string());
    return BundledBackendResult{};
  }
  auto version_text = utils::read_file(source / "version.txt");
  if (!version_text) return tl::make_unexpected("read version.txt: " + version_text.error().message);
  auto backend_text = utils::read_file(source / "backend.txt");
  if (!backend_text) return tl::make_unexpected("read backend.txt: " + backend_text.error().message);
  std::string const version = clean_name(utils::to_utf8_lossy(*version_text));
  std::string const backend = clean_name(utils::to_utf8_lossy(*backend_text));
  if (version.empty() || backend.empty()) {
    QC_LOG_WARN(log_target, "[install_bundled_backend] Empty version or backend in meta files");
    return BundledBackendResult{};
  }
  // The meta texts become folder names under the backends folder: one plain name each, so the
  // copy cannot land outside it.
  if (!is_plain_component(version) || !is_plain_component(backend)) {
    QC_LOG_WARN(log_target, "[install_bundled_backend] Version or backend in meta files is not a plain folder name");
    return BundledBackendResult{};
  }
  // The source is probed before the target is looked at, so a mismatched source leaves an existing
  // install untouched.
  if (scheme.probe_shipped_version && !probe_bundled_backend_version(source, version, scheme, context.probe_timeout)) {
    QC_LOG_WARN(
        log_target,
        "[install_bundled_backend] Bundled binary does not match declared version {}; refusing mislabeled resource",
        version);
    return BundledBackendResult{};
  }

  fs::path const target = backends_dir / version / backend;
  std::string const name = version + "/" + backend;
  if (is_installed_backend(target)) {
    // Only the build folder is compared because only it is copied; the meta files stay in the
    // source, and the target's folder names carry their texts.
    bool const complete = tree_is_complete(source / "build", target / "build");
    if (scheme.incomplete == IncompleteInstall::WarnThenBackfill) {
      if (!complete) {
        QC_LOG_WARN(log_target,
                    "[install_bundled_backend] Bundled backend {} present but incomplete; backfilling missing files",
                    name);
        // The copy covers the whole build tree, so files already present are overwritten too. This
        // mode returns without probing the installed program.
        if (auto r = copy_dir_recursive(source / "build", target / "build"); !r) return tl::make_unexpected(r.error());
        return installed_result(version, backend);
      }
      QC_LOG_INFO(log_target, "[install_bundled_backend] Bundled backend already installed: {}", name);
      return installed_result(version, backend);
    }
    // Files are restored before the probe below, since a server lacking a library it needs could
    // not start and would be taken for a mislabeled one.
    if (!complete) {
      if (auto r = copy_dir_recursive(source / "build", target / "build"); !r) return tl::make_unexpected(r.error());
      QC_LOG_WARN(log_target, "[install_bundled_backend] Bundled backend {} is incomplete; backfilled missing files",
                  name);
    }
    if (probe_bundled_backend_version(target, version, scheme, context.probe_timeout)) {
      QC_LOG_INFO(log_target, "[install_bundled_backend] Bundled backend already installed: {}", name);
      return installed_result(version, backend);
    }
    QC_LOG_WARN(log_target, "[install_bundled_backend] Replacing mislabeled backend at {} with bundled {}",
                target.string(), name);
    std::error_code ec;
    // The whole backend folder goes, not just its build folder, so nothing of the old install
    // mixes with the new copy. Control then falls through to the fresh install.
    fs::remove_all(target, ec);
    if (ec) return tl::make_unexpected("remove stale backend " + target.string() + ": " + cause(ec));
  }
  QC_LOG_INFO(log_target, "[install_bundled_backend] Installing bundled backend {} from {}", name, source.string());
  // If this copy fails partway, the partial tree stays. The next call repairs it if the server
  // program had already arrived, and otherwise comes back here and overwrites it.
  if (auto r = copy_dir_recursive(source / "build", target / "build"); !r) return tl::make_unexpected(r.error());
  QC_LOG_INFO(log_target, "[install_bundled_backend] Successfully installed bundled backend: {}", name);
  return installed_result(version, backend);
}

}  // namespace qc::llamacpp
