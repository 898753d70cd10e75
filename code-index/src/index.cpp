/*
 * Turns source files below a root into a map from path key to symbols, and turns that map into
 * JSON text and back. In a refresh, the old text is parsed, its entries are kept only if version
 * and root match, each walked file is checked against them, and the results are merged and capped.
 * The merge depends on the old entries still being in the map, because an unchanged file yields
 * only its key. The functions keep no state between calls and leave reading and writing the index
 * file itself to the caller.
 */
#include "code-index/src/index.h"

#include "utils/digest.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

namespace qc::code_index {

namespace {

using OJson = nlohmann::ordered_json;

// The key of `file` below `root`: the rest of its path, each component as lossy text, joined
// with "/"; none when it does not lie under the root.
std::optional<std::string> relative_key(std::filesystem::path const& root, std::filesystem::path const& file) {
  // Paths are compared byte by byte; "..", "." and symbolic links are not resolved, so root and
  // file must be spelled alike.
  std::string const& r = root.native();
  std::string const& f = file.native();
  if (f == r) return std::string();
  std::string_view rest;
  // A root ending in "/" already holds the separator; otherwise the byte after the prefix must be
  // one. For root "/work/a" and file "/work/ab/x.py", f[7] is "b", so the file is not below the
  // root.
  if (!r.empty() && r.back() == '/' && f.starts_with(r))
    rest = std::string_view(f).substr(r.size());
  else if (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/')
    rest = std::string_view(f).substr(r.size() + 1);
  else
    return std::nullopt;
  std::string key;
  while (!rest.empty()) {
    std::size_t const slash = rest.find('/');
    std::string_view const part = rest.substr(0, slash);
    // Empty parts come from repeated slashes and are skipped: "src//a.py" gives "src/a.py".
    if (!part.empty()) {
      if (!key.empty()) key.push_back('/');
      key += utils::to_utf8_lossy(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return key;
}

// Drops the reason for a failed read; callers only need to know that the field cannot be used as a
// T.
template <class T>
std::optional<T> integer_member(OJson const& object, std::string_view key) {
  auto value = utils::json_integer_field<T>(object, key);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> text_member(OJson const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// All or nothing: one bad symbol rejects the entry, and parse_index then rejects the whole file.
// Members with other names are not looked at, and symbols keep their stored order.
std::optional<FileEntry> read_entry(OJson const& j) {
  if (!j.is_object()) return std::nullopt;
  FileEntry entry;
  auto mtime = integer_member<std::uint64_t>(j, "mtime_secs");
  auto size = integer_member<std::uint64_t>(j, "size");
  auto language_name = text_member(j, "language");
  auto symbols = j.find("symbols");
  if (!mtime || !size || !language_name || symbols == j.end() || !symbols->is_array()) return std::nullopt;
  auto language = parse_language_name(*language_name);
  if (!language) return std::nullopt;
  entry.mtime_secs = *mtime;
  entry.size = *size;
  entry.language = *language;
  entry.symbols.reserve(symbols->size());
  for (OJson const& s : *symbols) {
    if (!s.is_object()) return std::nullopt;
    auto name = text_member(s, "name");
    auto kind_name = text_member(s, "kind");
    auto line = integer_member<std::uint32_t>(s, "line");
    if (!name || !kind_name || !line) return std::nullopt;
    auto kind = parse_symbol_kind(*kind_name);
    if (!kind) return std::nullopt;
    entry.symbols.push_back({std::move(*name), *kind, *line});
  }
  return entry;
}

}  // namespace

std::string root_text(std::filesystem::path const& root) { return utils::to_utf8_lossy(root.native()); }

// The digest gives a flat name of fixed length for a path of any length: 64 digits and ".json"
// make 69 characters.
std::string index_file_name(std::string_view root) { return utils::sha256_hex(root) + ".json"; }

// Relies on two orders: the map yields its keys in byte order, and ordered_json keeps members as
// inserted. The plain json type would sort members by name and put "files" before "version".
std::string serialize_index(IndexFile const& index) {
  OJson files = OJson::object();
  for (auto const& [key, entry] : index.files) {
    OJson symbols = OJson::array();
    for (Symbol const& s : entry.symbols)
      symbols.push_back(OJson{{"name", s.name}, {"kind", symbol_kind_name(s.kind)}, {"line", s.line}});
    files[key] = OJson{{"mtime_secs", entry.mtime_secs},
                       {"size", entry.size},
                       {"language", language_serialized_name(entry.language)},
                       {"symbols", std::move(symbols)}};
  }
  OJson const out{{"version", index.version}, {"root", index.root}, {"files", std::move(files)}};
  // -1 means no indentation and false leaves non-ASCII text unescaped. With the replace handler,
  // invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The version must be present but is not compared here; an index of another version with the same
// shape parses and is turned down later by reusable_files.
std::optional<IndexFile> parse_index(std::string_view text) {
  auto doc = utils::parse_json_ordered(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  IndexFile index;
  auto version = integer_member<std::uint32_t>(*doc, "version");
  auto root = text_member(*doc, "root");
  auto files = doc->find("files");
  if (!version || !root || files == doc->end() || !files->is_object()) return std::nullopt;
  index.version = *version;
  index.root = std::move(*root);
  for (auto it = files->begin(); it != files->end(); ++it) {
    auto entry = read_entry(it.value());
    if (!entry) return std::nullopt;
    index.files.emplace(it.key(), std::move(*entry));
  }
  return index;
}

// Takes the index by value so that its map can be moved out instead of copied. Roots are compared
// as text, so "/r" and "/r/" differ.
FileMap reusable_files(std::optional<IndexFile> previous, std::string_view root) {
  if (!previous || previous->version != kIndexVersion || previous->root != root) return {};
  return std::move(previous->files);
}

// Each early return hands back what the step holds so far. Before `seen` is set the file counts as
// absent and merge_refresh removes its old entry; after that the old entry stays. Moving the
// assignment would change which failures erase symbols.
FileStep index_file_step(std::filesystem::path const& root, std::filesystem::path const& file, FileMap const& previous,
                         IndexLimits const& limits) {
  FileStep step;
  // 2. A language by extension.
  auto const language = language_for_extension(file);
  if (!language) return step;
  // 3. A key below the root.
  auto key = relative_key(root, file);
  if (!key) return step;
  // 4-6. Metadata within the size limit; the time in whole seconds, 0 before 1970.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return step;
  auto const size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly the limit passes: by default 1048576 bytes is accepted and 1048577 is not.
  if (size > limits.max_file_bytes) return step;
  std::uint64_t const mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  // 7-8. Seen; unchanged files keep their entry without a read.
  step.seen = *key;
  // The time is tested for equality, not for being newer, so a file put back with an older time is
  // read again.
  if (auto it = previous.find(*key); it != previous.end() && it->second.mtime_secs == mtime && it->second.size == size)
    return step;
  // 9-11. Read, check and parse.
  auto text = utils::read_file(file);
  if (!text || !utils::is_valid_utf8(*text)) return step;
  auto symbols = extract_file_symbols(*language, *text);
  if (!symbols) return step;
  // The key is moved only now, since the lookup needed it and `seen` has its own copy. Time and
  // size are from before the read, so a later write that changes either is noticed by the next
  // refresh.
  step.indexed = IndexedFile{std::move(*key), FileEntry{mtime, size, *language, std::move(*symbols)}};
  return step;
}

void merge_refresh(FileMap& files, std::vector<std::string> const& seen, std::vector<IndexedFile> indexed) {
  // The views point into `seen`, which outlives the set.
  std::unordered_set<std::string_view> const present(seen.begin(), seen.end());
  std::erase_if(files, [&](auto const& item) { return !present.contains(item.first); });
  // insert_or_assign replaces an old entry, where insert would keep it; of two new entries with
  // one key the last wins.
  for (IndexedFile& f : indexed) files.insert_or_assign(std::move(f.key), std::move(f.entry));
}

// The file cap runs first, so symbols of files it drops do not count towards the symbol cap.
bool apply_index_caps(FileMap& files, IndexLimits const& limits) {
  bool truncated = false;
  // The file cap keeps the first paths in byte order.
  if (files.size() > limits.max_files) {
    auto cut = files.begin();
    std::advance(cut, static_cast<std::ptrdiff_t>(limits.max_files));
    files.erase(cut, files.end());
    truncated = true;
  }
  // The symbol cap drops the file at which the running total passes the limit, and all after.
  std::uint64_t total = 0;
  for (auto it = files.begin(); it != files.end(); ++it) {
    // Files are kept or dropped whole. With a limit of 300000 and files of 299999, 2 and 0
    // symbols, the total passes at the second, so the second and third go.
    total += it->second.symbols.size();
    if (total > limits.max_symbols) {
      files.erase(it, files.end());
      truncated = true;
      break;
    }
  }
  return truncated;
}

}  // namespace qc::code_index
