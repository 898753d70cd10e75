/*
 * Answers a page's request for a local file with either its bytes or a plain-text refusal. A
 * request passes cheap text checks first, the absolute form and the glob scope, and only then
 * reaches the file system, where links are resolved and the file is opened relative to its
 * folder's handle. Type and size are taken from the open descriptor, so they describe the very
 * file that is read.
 */
#include "core/app_context/asset_protocol.h"

#include "utils/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qc::app_context {

namespace {

PageResponse refusal(int status, std::string text) {
  PageResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = std::move(text);
  return r;
}

// Deny patterns are tried first and win over any allow pattern; a path that matches neither list
// is out of scope.
bool in_scope(AssetScope const& scope, std::string_view path) {
  for (auto const& deny : scope.deny)
    if (asset_glob_matches(deny, path)) return false;
  for (auto const& allow : scope.allow)
    if (asset_glob_matches(allow, path)) return true;
  return false;
}

}  // namespace

bool asset_glob_matches(std::string_view pattern, std::string_view path) {
  // Patterns are the configuration's few short constants: plain recursion is enough.
  if (pattern.empty()) return path.empty();
  // Must be tested before the single star, which would otherwise take the first character of "**"
  // and stop at a slash.
  if (pattern.starts_with("**")) {
    std::string_view const rest = pattern.substr(2);
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (asset_glob_matches(rest, path.substr(i))) return true;
    return false;
  }
  if (pattern.front() == '*') {
    std::string_view const rest = pattern.substr(1);
    // The bound includes path.size() so that the star can also take the whole rest of the path, or
    // nothing when the path is empty.
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (asset_glob_matches(rest, path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  bool const one = pattern.front() == '?' ? path.front() != '/' : pattern.front() == path.front();
  return one && asset_glob_matches(pattern.substr(1), path.substr(1));
}

AssetScope configured_asset_scope(std::filesystem::path data_folder) {
  return AssetScope{{std::string(kAssetScopeAllow)}, {}, std::move(data_folder)};
}

PageResponse serve_asset(AssetScope const& scope, std::string_view path, std::string_view allow_origin) {
  // Refusals carry the origin too, so that the page reads the status instead of a network error.
  auto refuse = [allow_origin](int status, std::string text) {
    PageResponse r = refusal(status, std::move(text));
    if (!allow_origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
    return r;
  };
  std::string const text(path);
  if (path.empty() || path.front() != '/') return refuse(400, "asset path is not absolute: " + text);
  std::string const outside = "asset is outside the asset scope: " + text;
  // An empty data folder refuses every path, since there would be nothing to confine the file to.
  if (!in_scope(scope, path) || scope.data_folder.empty()) return refuse(403, outside);
  // Links resolved: a link inside the data folder that leads out of it is refused, and the file is
  // then opened from a handle on its folder without following a link swapped in since.
  std::filesystem::path const file(text);
  if (auto relative = utils::confined_relative(scope.data_folder, file); !relative || !relative->has_filename())
    return refuse(403, outside);
  auto place = utils::confined_place(scope.data_folder, file, utils::MissingFolders::Fail);
  if (!place) return refuse(404, asset_not_found_text(path));
  // O_NOFOLLOW makes the open fail if the last component is a link, and O_NONBLOCK keeps a FIFO
  // from blocking the open before the regular-file check can reject it.
  utils::UniqueFd fd(
      ::openat(place->folder.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(404, asset_not_found_text(path));
  // A file of exactly kMaxAssetBytes is still served. The check precedes the allocation of the
  // body.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAssetBytes)
    return refuse(413, "asset is too large to serve: " + text);
  std::string body;
  body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may deliver less than asked or be interrupted by a signal, so it repeats until the
  // measured size is reached or no more data comes.
  while (got < body.size()) {
    ssize_t const n = ::read(fd.get(), body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero-filled tail if the file shrank after it was measured.
  body.resize(got);

  PageResponse r;
  r.headers = {{"Content-Type", std::string(content_type_for(path))},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"}};
  if (!allow_origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
  r.body = std::move(body);
  return r;
}

}  // namespace qc::app_context
