/*
 * Installs packages from .tgz archives into the extensions folder and reads the resulting list
 * back for the front end. Installation settles whether to start over, then takes each archive
 * through two passes: one finds and checks the manifest, the second unpacks the files below the
 * folder named by it. Each archive yields one JSON element, and the list is written once all have
 * succeeded. The list file therefore doubles as the completion mark: a later run that finds it
 * readable leaves the folder alone. Listing uses the same strict UTF-8 and array checks, but
 * answers an empty array where installation would return an error.
 */
#include "core/extensions/extensions.h"

#include "core/filesystem/archive_reader.h"
#include "utils/expected.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/quote.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qc::extensions {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The list is serialized by nlohmann's dump, which throws on invalid UTF-8, while a file name may
// hold any bytes; hence the lossy conversion.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

// The list as stored: a JSON array of any values. Nesting is bounded as the JSON reader's limit.
tl::expected<Json, std::string> parse_list(std::string_view text) {
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  options.max_depth = 128;
  auto doc = utils::parse_json_sorted(text, options);
  if (!doc) return tl::make_unexpected(doc.error().message);
  // An object or a bare value is refused here, so callers can iterate and append without checking
  // the type again.
  if (!doc->is_array()) return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  return std::move(*doc);
}

tl::expected<std::string, std::string> read_utf8(fs::path const& path) {
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(text.error().message);
  if (!utils::is_valid_utf8(*text)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// An empty array counts as in place too: only readability and shape matter, not whether the listed
// packages still exist.
bool list_is_in_place(fs::path const& extensions_folder) {
  auto text = read_utf8(extensions_folder / kListFileName);
  return text && parse_list(*text).has_value();
}

// A package name becomes folders below the extensions folder: it must stay there.
bool is_safe_package_name(std::string const& name) {
  // An empty name would make the extensions folder itself the package folder, and joining a path
  // that starts with "/" would discard the extensions folder altogether.
  if (name.empty() || name.front() == '/') return false;
  fs::path const p(name);
  // Parts are compared whole, so "@scope/assistant" passes and makes two nested folders, "a..b"
  // passes as well, and "../../evil" is refused.
  for (fs::path const& part : p)
    if (part == ".." || part == ".") return false;
  return true;
}

// Splits an archive path at "/", dropping empty parts and "." parts. "./package//dist/a.js" gives
// package, dist, a.js. A ".." is kept for the caller to judge. The views point into the given
// path, so they must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound includes path.size(): after a trailing "/" pos equals the size, which substr still
  // accepts and answers with an empty part.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view const part = path.substr(pos, end - pos);
    // A "." is stored only while the list is empty, and that one is erased after the loop.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  if (!parts.empty() && parts.front() == ".") parts.erase(parts.begin());
  return parts;
}

tl::expected<Json, std::string> read_manifest(fs::path const& archive) {
  using filesystem::ArchiveReader;
  auto reader = ArchiveReader::open(archive, ArchiveReader::Format::TarGz);
  if (!reader) return tl::make_unexpected(std::move(reader).error());
  for (;;) {
    auto entry = (*reader)->next();
    // An unreadable entry ends the walk as the end of the archive would.
    if (!entry || !*entry) return tl::make_unexpected(std::string("Manifest is None"));
    // The first entry with either path wins; the comparison is exact, so "./package.json" does not
    // match.
    if ((*entry)->path != "package/package.json" && (*entry)->path != "package.json") continue;
    auto text = (*reader)->read_all(kMaxManifestBytes);
    if (!text) return tl::make_unexpected(std::move(text).error());
    if (!utils::is_valid_utf8(*text)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
    auto doc = utils::parse_json_sorted(*text, {utils::JsonDuplicateKeys::KeepLast});
    if (!doc) return tl::make_unexpected(doc.error().message);
    return std::move(*doc);
  }
}

// An absent member and one of another type both become empty text, so "version": 3 is stored as
// "".
std::string text_member(Json const& manifest, char const* key) {
  if (!manifest.is_object()) return {};
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

tl::expected<Json, std::string> install_archive(fs::path const& archive, fs::path const& extensions_folder) {
  using filesystem::ArchiveReader;
  auto manifest = read_manifest(archive);
  if (!manifest) return tl::make_unexpected(manifest.error());
  auto name_it = manifest->is_object() ? manifest->find("name") : manifest->end();
  // The order matters: name_it may be dereferenced only once the manifest is known to be an object
  // that has the key.
  if (!manifest->is_object() || name_it == manifest->end() || !name_it->is_string())
    return tl::make_unexpected(std::string("package.json not found in archive"));
  std::string const name = name_it->get<std::string>();
  if (!is_safe_package_name(name)) return tl::make_unexpected(fmt::format("Invalid extension name {}", name));

  fs::path const folder = extensions_folder / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  // canonical needs an existing path, so it follows the creation. It resolves symbolic links,
  // giving extract_to the real folder as its root.
  fs::path const root = fs::canonical(folder, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);

  // The manifest search has already advanced through its own reader, so unpacking opens the
  // archive again to start from the first entry.
  auto reader = ArchiveReader::open(archive, ArchiveReader::Format::TarGz);
  if (!reader) return tl::make_unexpected(std::move(reader).error());
  for (;;) {
    auto entry = (*reader)->next();
    if (!entry) return tl::make_unexpected(std::move(entry).error());
    if (!*entry) break;
    std::vector<std::string_view> parts = components((*entry)->path);
    // The first component is dropped, whatever it is called. "package/dist/a.js" lands at
    // dist/a.js, while "package/" and a root "package.json" have nothing left and are skipped.
    if (parts.size() < 2) continue;
    fs::path relative;
    bool climbs = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "..") climbs = true;
      relative /= std::string(parts[i]);
    }
    if (climbs) continue;  // never written outside the extension's folder
    auto written = (*reader)->extract_to(**entry, root, relative, true);
    if (!written) return tl::make_unexpected(std::move(written).error());
  }
  (*reader)->finish();

  std::string const main = text_member(*manifest, "main");
  Json entry = Json::object();
  entry["active"] = true;
  entry["description"] = text_member(*manifest, "description");
  entry["name"] = name;
  entry["origin"] = text_of(folder);
  entry["productName"] = text_member(*manifest, "productName");
  // contains comes first because operator[] on a mutable object would insert a missing key. The
  // type check lets a main that is not text fall back to index.js.
  bool const has_main = manifest->contains("main") && (*manifest)["main"].is_string();
  entry["url"] = text_of(has_main ? folder / main : folder / "index.js");
  entry["version"] = text_member(*manifest, "version");
  QC_LOG_INFO(kSetupTarget, "Installed extension to {}", utils::quoted_path(folder));
  return entry;
}

}  // namespace

ExtensionFolders extension_folders(fs::path const& data_folder, fs::path const& resource_folder) {
  return {data_folder / "extensions", resource_folder / "resources" / "pre-install"};
}

tl::expected<void, std::string> install_bundled_extensions(ExtensionFolders const& folders, bool force,
                                                           platform::Environment const& env) {
  auto is_clean = env.get("IS_CLEAN");
  // Only the presence of valid UTF-8 counts, so IS_CLEAN set to "0" or to nothing also asks for a
  // clean run.
  bool const clean = force || (is_clean && utils::is_valid_utf8(*is_clean));
  QC_LOG_INFO(kSetupTarget, "Installing extensions. Clean up: {}", clean ? "true" : "false");

  fs::path const& folder = folders.extensions_folder;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and is removed
  // below instead of getting in the way of create_directories.
  bool const exists = fs::exists(fs::symlink_status(folder, ec));
  if (!clean && exists && list_is_in_place(folder)) return {};

  if (exists) {
    fs::remove_all(folder, ec);
    // A failed removal is only logged; the run goes on with whatever is left in the folder.
    if (ec) QC_LOG_INFO(kSetupTarget, "Failed to remove existing extensions folder, it may not exist.");
  }
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  }

  Json list = Json::array();
  fs::path const list_path = folder / kListFileName;
  // After a successful removal there is no list here. One left by a failed removal is the base the
  // new elements are appended to; if it cannot be read or parsed, the list starts empty.
  if (fs::exists(fs::symlink_status(list_path, ec))) {
    auto text = read_utf8(list_path);
    if (auto parsed = parse_list(text ? *text : std::string("[]"))) list = std::move(*parsed);
  }

  DIR* dir = ::opendir(folders.archive_folder.c_str());
  if (dir == nullptr) return tl::make_unexpected(utils::last_os_error().message);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent const* e = ::readdir(dir);
    if (e == nullptr) {
      int const err = errno;
      ::closedir(dir);
      if (err != 0) return tl::make_unexpected(utils::os_error(err).message);
      break;
    }
    std::string_view const n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // The names were gathered first, so the directory is already closed when an install returns
  // early.
  for (std::string const& n : names) {
    fs::path const archive = folders.archive_folder / n;
    // The match is case-sensitive and looks at the last extension only: "a.TGZ" and "a.tar.gz" are
    // passed over.
    if (archive.extension() != ".tgz") continue;
    auto entry = install_archive(archive, folder);
    if (!entry) return tl::make_unexpected(std::move(entry).error());
    list.push_back(std::move(*entry));
  }

  std::string text;
  try {
    text = list.dump(2);
  } catch (nlohmann::json::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  // This has to stay the last step, since a readable list makes the next unforced run return at
  // once.
  RETURN_IF_ERROR(utils::write_in_place(list_path, text), [](utils::OsError const& e) { return e.message; });
  return {};
}

Json get_active_extensions(fs::path const& extensions_folder) {
  fs::path const path = extensions_folder / kListFileName;
  QC_LOG_INFO(kCommandsTarget, "get velmo extensions, path: {}", utils::quoted_path(path));
  auto text = read_utf8(path);
  if (!text) {
    QC_LOG_ERROR(kCommandsTarget, "Failed to read extensions.json: {}", text.error());
    return Json::array();
  }
  auto list = parse_list(*text);
  if (!list) {
    QC_LOG_ERROR(kCommandsTarget, "Failed to parse extensions.json: {}", list.error());
    return Json::array();
  }
  Json out = Json::array();
  for (Json const& element : *list) {
    // Gives null for a missing key or an element that is not an object, so a stored 5 still yields
    // an item with all six keys.
    auto copy = [&](char const* key) -> Json {
      if (!element.is_object()) return nullptr;
      auto it = element.find(key);
      return it != element.end() ? *it : Json(nullptr);
    };
    Json item = Json::object();
    item["active"] = copy("_active");
    item["description"] = copy("description");
    item["name"] = copy("name");
    item["productName"] = copy("productName");
    item["url"] = copy("url");
    item["version"] = copy("version");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qc::extensions
