/*
 * Answers three kinds of question about source code as plain text: the definitions in one file,
 * definitions by name across the connected roots, and the lines where an identifier is used.
 * run_code_tool picks the answer by the call's tool name, and register_code_tools binds it to all
 * three names. Listing and searching for uses parse the files afresh on each call, while a search
 * by name first brings an index of the root up to date with refresh_code_index and then reads its
 * map. The index file and the process-wide table of locks outlive a call.
 */
#include "core/agent/tools/code/code_tools.h"

#include "core/agent/tools/tool_args.h"
#include "utils/file.h"
#include "utils/ignore_walk.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qc::agent::tools {

namespace fs = std::filesystem;
using code_index::FileMap;
using code_index::IndexedFile;
using code_index::Language;
using code_index::Symbol;
using code_index::SymbolKind;

namespace {

// The cut comes after the heading is built, so the count in the heading can be higher than the
// number of lines that survive.
constexpr std::size_t kAnswerChars = 16000;
constexpr std::size_t kMaxLineChars = 400;
constexpr std::uint64_t kMaxRefsFileBytes = 1048576;
constexpr std::size_t kMaxIndexThreads = 12;

std::string shown(fs::path const& path) { return utils::to_utf8_lossy(path.native()); }

// One lock per index file, for as long as this process runs: a refresh holds it across load,
// walk and store, so concurrent finds of one root never write the shared temporary file at once.
std::shared_ptr<std::mutex> root_lock(fs::path const& index_file) {
  // Held only for the lookup, not for the refresh, so refreshes of different roots do not wait for
  // each other here. Entries are not erased, so a later call for the same file gets the same
  // mutex.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;  // guarded by guard
  std::lock_guard const lock(guard);
  auto& slot = locks[index_file.native()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Uses lstat, so a symbolic link to a file answers false, as does a missing path.
bool is_regular_file_no_follow(fs::path const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes a sibling file and renames it over the index, so a failed or half-done write leaves the
// previous index in place. The temporary name is fixed, so the caller must hold the root's lock.
tl::expected<void, std::string> store_index(fs::path const& folder, fs::path const& file, std::string const& text) {
  if (folder.empty()) return tl::make_unexpected(std::string("the run has no code-index folder"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec.value()).message);
  fs::path temp = file;
  temp += ".tmp";
  if (auto written = utils::write_in_place(temp, text, 0644); !written)
    return tl::make_unexpected(written.error().message);
  fs::rename(temp, file, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec.value()).message);
  return {};
}

std::string lower_ascii(std::string_view text) { return utils::ascii_lower(text); }

// --- os.code.symbols ---------------------------------------------------------------------

ToolOutcome code_symbols(ToolCallPayload const& call, ToolContext& context) {
  // 1. The file.
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  // 2. Its language.
  auto const language = code_index::language_for_extension(path);
  if (!language)
    return error_outcome(
        fmt::format("No parser for {}; supported extensions are .rs, .ts, .tsx, .js, .jsx, .py", shown(path)));
  // 3. Its text.
  auto text = utils::read_file(path);
  if (!text) return error_outcome(fmt::format("Could not read {}: {}", shown(path), text.error().message));
  if (!utils::is_valid_utf8(*text))
    return error_outcome(fmt::format("Could not read {}: stream did not contain valid UTF-8", shown(path)));
  // 4. Its definitions.
  auto symbols = code_index::extract_file_symbols(*language, *text);
  if (!symbols) return error_outcome(fmt::format("Could not parse {}", shown(path)));
  // 5-6. The answer.
  if (symbols->empty()) return ok_outcome(fmt::format("No top-level definitions found in {}", shown(path)));
  std::string lines;
  for (Symbol const& s : *symbols) {
    if (!lines.empty()) lines.push_back('\n');
    lines += fmt::format("{}\t{}\t{}", s.line, code_index::symbol_kind_name(s.kind), s.name);
  }
  return ok_outcome(truncate_chars(
      fmt::format("{} definitions in {} (line\tkind\tname):\n{}", symbols->size(), shown(path), lines), kAnswerChars));
}

// --- os.code.find ------------------------------------------------------------------------

ToolOutcome code_find(ToolCallPayload const& call, ToolContext& context) {
  // 1. The name, as given.
  auto name = require_string_arg(call.args, "name");
  if (!name) return error_outcome(std::move(name).error());
  // 2. The kind filter: trimmed and ASCII lower-cased; a value that is not a string is none.
  std::optional<SymbolKind> kind;
  if (call.args.is_object()) {
    // An empty string is not the same as no kind: it reaches parse_symbol_kind, fails there and
    // ends the call with an error, while `5` leaves the filter off.
    if (auto it = call.args.find("kind"); it != call.args.end() && it->is_string()) {
      std::string const& given = it->get_ref<std::string const&>();
      kind = code_index::parse_symbol_kind(lower_ascii(utils::trim_whitespace(given)));
      if (!kind)
        return error_outcome(fmt::format(
            "Unsupported kind `{}`; use class, struct, enum, trait, interface, method, function, macro, type, module, "
            "or constant",
            given));
    }
  }
  // 3. The limit per root and pass.
  std::size_t const limit = get_bounded_count_arg(call.args, "limit", 50, 500);
  // 4. The roots as they are now; the lock is not held for the file work.
  std::vector<ConnectedRoot> const roots =
      context.connected_roots ? context.connected_roots->snapshot() : std::vector<ConnectedRoot>{};
  // 5. Per root: refresh, then the exact pass, else the case-insensitive partial one.
  std::string const lower_name = lower_ascii(*name);
  std::vector<std::string> lines;
  std::vector<bool> partial_flags;
  bool truncated = false;
  // The limit starts again for each root: with limit 1 and two matching roots the answer has two
  // lines.
  for (ConnectedRoot const& root : roots) {
    CodeIndexRefresh const index = refresh_code_index(context.code_index_folder, root.path);
    truncated = truncated || index.truncated;
    // Collects matches in the map's order and stops at the limit. The kind filter applies in both
    // passes, so an exact name of another kind does not hold back the partial pass: `parse` with
    // kind struct passes over a function `parse` and can then find a struct `Parser`.
    auto pass = [&](auto&& matches) {
      std::vector<std::string> found;
      for (auto const& [key, entry] : index.files) {
        for (Symbol const& s : entry.symbols) {
          if (found.size() == limit) return found;
          if ((kind && s.kind != *kind) || !matches(s)) continue;
          found.push_back(fmt::format("{}/{}:{}\t{}\t{}", shown(root.path), key, s.line,
                                      code_index::symbol_kind_name(s.kind), s.name));
        }
      }
      return found;
    };
    bool partial = false;
    std::vector<std::string> found = pass([&](Symbol const& s) { return s.name == *name; });
    if (found.empty()) {
      partial = true;
      found = pass([&](Symbol const& s) { return lower_ascii(s.name).find(lower_name) != std::string::npos; });
    }
    if (found.empty()) continue;
    partial_flags.push_back(partial);
    lines.insert(lines.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // 7. The answer.
  if (lines.empty())
    return ok_outcome(
        fmt::format("No definition of `{}` in the connected workspace roots.{}", *name,
                    truncated ? " The index hit its size limit, so this is not proof the symbol is absent." : ""));
  std::string heading = fmt::format("{} definition(s) of `{}`", lines.size(), *name);
  // The note needs every contributing root to have fallen back; one exact match anywhere leaves it
  // out. There is at least one flag here, since the empty answer has already returned.
  if (std::all_of(partial_flags.begin(), partial_flags.end(), [](bool p) { return p; }))
    heading += " \u2014 no exact match, showing case-insensitive partial matches";
  if (truncated) heading += " (index truncated: results may be incomplete)";
  return ok_outcome(truncate_chars(fmt::format("{}:\n{}", heading, fmt::join(lines, "\n")), kAnswerChars));
}

// --- os.code.refs ------------------------------------------------------------------------

struct Occurrence {
  std::string path;
  std::uint32_t line = 0;
  std::string text;
};

// The 0-based rows of the leaves whose text is `name`, comments and strings left out.
std::vector<std::uint32_t> identifier_rows(TSTree* tree, std::string_view text, std::string_view name) {
  std::vector<std::uint32_t> rows;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  for (;;) {
    TSNode const node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_child_count(node) == 0) {
      std::string_view const type = ts_node_type(node);
      // Looks at the leaf's own type, not at its ancestors, so `target` in the template
      // `${target}` counts although it stands inside a template string.
      if (type.find("comment") == std::string_view::npos && type.find("string") == std::string_view::npos) {
        std::uint32_t const start = ts_node_start_byte(node);
        std::uint32_t const end = ts_node_end_byte(node);
        if (end >= start && end <= text.size() && end - start == name.size() && text.substr(start, end - start) == name)
          rows.push_back(ts_node_start_point(node).row);
      }
    }
    // Depth first: the first child, else the next sibling of this node or of an ancestor.
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    // Climbs until some ancestor has a next sibling. Failing to reach a parent means the cursor is
    // back at the root and the tree is done. With no recursion, deeply nested code does not use up
    // the call stack.
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return rows;
      }
    }
  }
}

// The file's path below `base` with "/" between components; the file name when that is empty or
// the file lies elsewhere; "" when there is none.
std::string display_path(fs::path const& base, fs::path const& file) {
  std::string const& b = base.native();
  std::string const& f = file.native();
  std::string rest;
  // The separator is checked so that `/ws2/a.ts` is not taken as lying below `/ws`. A base equal
  // to the file leaves `rest` empty, and the file name is used.
  if (!b.empty() && b.back() == '/' && f.size() > b.size() && f.starts_with(b))
    rest = f.substr(b.size());
  else if (f.size() > b.size() + 1 && f.starts_with(b) && f[b.size()] == '/')
    rest = f.substr(b.size() + 1);
  if (!rest.empty()) return utils::to_utf8_lossy(rest);
  return utils::to_utf8_lossy(file.filename().native());
}

// Trims before counting, so indentation does not use up the limit. 400 characters stay whole; 401
// become 400 and an ellipsis.
std::string cut_line(std::string_view line) {
  std::string_view const trimmed = utils::trim_whitespace(line);
  if (utils::count_code_points(trimmed) <= kMaxLineChars) return std::string(trimmed);
  return std::string(utils::cut_code_points(trimmed, kMaxLineChars)) + "\u2026";
}

ToolOutcome code_refs(ToolCallPayload const& call, ToolContext& context) {
  // 1. The arguments.
  auto name = require_string_arg(call.args, "name");
  if (!name) return error_outcome(std::move(name).error());
  fs::path path = context.working_folder;
  if (call.args.is_object())
    if (auto it = call.args.find("path"); it != call.args.end() && it->is_string())
      path = resolve_tool_path(context.working_folder, it->get_ref<std::string const&>());
  std::size_t const limit = get_bounded_count_arg(call.args, "limit", 100, 1000);

  std::vector<Occurrence> found;
  // Counts files that were read as valid UTF-8, whether or not they hold the name. Files without a
  // parser, too large or unreadable are left out.
  std::size_t scanned = 0;
  bool truncated = false;
  // 3. One file of the walk.
  auto scan = [&](fs::path const& file) -> bool {
    auto const language = code_index::language_for_extension(file);
    // True lets the walk go on to the next file; only reaching the limit returns false.
    if (!language) return true;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxRefsFileBytes) return true;
    auto text = utils::read_file(file);
    if (!text || !utils::is_valid_utf8(*text)) return true;
    ++scanned;
    // A plain search spares the parse: a leaf cannot equal a name that the text does not contain.
    if (text->find(*name) == std::string::npos) return true;
    auto tree = code_index::parse_source(*language, *text);
    if (!tree) return true;
    std::vector<std::uint32_t> rows = identifier_rows(tree->get(), *text, *name);
    // Several uses on one line give one occurrence: `target(target, target);` yields its row three
    // times and is listed once.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty()) return true;
    std::string const shown_path = display_path(path, file);
    std::vector<std::string_view> lines;
    // Splits so that a tree-sitter row is also the index into `lines`; the piece after the last
    // newline is kept, even when empty. A carriage return goes only where a newline follows it.
    for (std::string_view rest = *text;;) {
      std::size_t const nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    for (std::uint32_t row : rows) {
      // Checked before adding, so the answer is called truncated only when a further line is
      // waiting. Exactly `limit` lines in total are not reported as cut.
      if (found.size() == limit) {
        truncated = true;
        return false;
      }
      found.push_back({shown_path, row + 1, row < lines.size() ? cut_line(lines[row]) : std::string()});
    }
    return true;
  };
  // 2. A file is scanned alone; a folder is walked on this thread, in the walk's order.
  if (is_regular_file_no_follow(path)) {
    (void)scan(path);
  } else {
    std::string const root = path.native();
    utils::walk_ignoring(root, {}, [&](utils::WalkEntry const& entry) {
      if (entry.kind != utils::WalkEntryKind::File) return true;
      return scan(fs::path(entry.path));
    });
  }
  // 4. The answer.
  if (found.empty())
    return ok_outcome(fmt::format("No identifier occurrences of `{}` in {} scanned file(s).", *name, scanned));
  std::string heading = fmt::format("{} occurrence(s) of `{}` across {} file(s)", found.size(), *name, scanned);
  if (truncated) heading += fmt::format(" \u2014 stopped at the {} result limit", limit);
  heading +=
      ". These are identifier matches, not resolved references: same-named symbols from other modules are "
      "included.";
  std::string lines;
  for (Occurrence const& o : found) {
    if (!lines.empty()) lines.push_back('\n');
    lines += fmt::format("{}:{}\t{}", o.path, o.line, o.text);
  }
  return ok_outcome(truncate_chars(fmt::format("{}\n{}", heading, lines), kAnswerChars));
}

}  // namespace

// The lock is taken before the old index is read and released after the new one is stored, so a
// second caller for the same root reads what the first one wrote. The mutex is not recursive:
// nothing called from here may refresh the same root again.
CodeIndexRefresh refresh_code_index(fs::path const& index_folder, fs::path const& root,
                                    code_index::IndexLimits const& limits) {
  // 1. Where the root's index lives; one refresh of it at a time.
  std::string const text = code_index::root_text(root);
  fs::path const file = index_folder / code_index::index_file_name(text);
  std::shared_ptr<std::mutex> const lock = root_lock(file);
  std::lock_guard const one_at_a_time(*lock);
  // 2. The previous index, when it is whole and of this root.
  std::optional<code_index::IndexFile> previous;
  if (!index_folder.empty())
    if (auto read = utils::read_file(file)) previous = code_index::parse_index(*read);
  FileMap files = code_index::reusable_files(std::move(previous), text);
  // 3-4. The walk; its threads share the seen keys and the new entries, each behind its lock.
  std::mutex seen_lock;
  std::vector<std::string> seen;  // guarded by seen_lock
  std::mutex indexed_lock;
  std::vector<IndexedFile> indexed;  // guarded by indexed_lock
  // Runs on several threads at once. `files` is read here without a lock, which holds because the
  // merge into it waits until the threads are joined.
  auto step = [&](fs::path const& path) {
    code_index::FileStep result = code_index::index_file_step(root, path, files, limits);
    // Seen keys and new entries are kept apart so that the merge can tell a file still present
    // without a new entry from one that is gone.
    if (result.seen) {
      std::lock_guard const l(seen_lock);
      seen.push_back(std::move(*result.seen));
    }
    if (result.indexed) {
      std::lock_guard const l(indexed_lock);
      indexed.push_back(std::move(*result.indexed));
    }
  };
  // The walk only lists; the steps (stat, read, parse) run spread over the threads, since one
  // folder's files come from one walker thread.
  std::vector<fs::path> listed;
  if (is_regular_file_no_follow(root)) {
    listed.push_back(root);
  } else {
    std::mutex listed_lock;
    utils::walk_ignoring_parallel(root.native(), {}, 0, [&](utils::WalkEntry const& entry) {
      if (entry.kind != utils::WalkEntryKind::File || !code_index::language_for_extension(entry.path)) return true;
      std::lock_guard const l(listed_lock);
      listed.emplace_back(entry.path);
      return true;
    });
  }
  // hardware_concurrency may return 0, hence the floor of 1. With 16 cores and 5 files this gives
  // 5: the caller and 4 pool threads. With no files it gives 0, no thread starts and the caller's
  // own worker returns at once.
  std::size_t const threads =
      std::min<std::size_t>({kMaxIndexThreads, std::max(1u, std::thread::hardware_concurrency()), listed.size()});
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < listed.size(); i = next.fetch_add(1)) step(listed[i]);
  };
  {
    // The jthreads are joined when `pool` goes out of scope, so the block must close before `seen`
    // and `indexed` are used without their locks.
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
  }
  // 5-7. Merge, then the caps.
  code_index::merge_refresh(files, seen, std::move(indexed));
  CodeIndexRefresh out;
  out.truncated = code_index::apply_index_caps(files, limits);
  // 8. Store; a failure only costs the next call a full re-index.
  code_index::IndexFile index{code_index::kIndexVersion, text, std::move(files)};
  if (auto stored = store_index(index_folder, file, code_index::serialize_index(index)); !stored)
    QC_LOG_WARN(kCodeTarget, "[code-index] could not cache {}: {}", shown(root), stored.error());
  out.files = std::move(index.files);
  return out;
}

// Any name other than the first two gets the refs answer, so a fourth name registered with this
// body needs its own branch.
ToolOutcome run_code_tool(ToolCallPayload const& call, ToolContext& context) {
  if (call.tool == "os.code.symbols") return code_symbols(call, context);
  if (call.tool == "os.code.find") return code_find(call, context);
  return code_refs(call, context);
}

void register_code_tools(ToolBodies& bodies) {
  for (char const* name : {"os.code.symbols", "os.code.find", "os.code.refs"}) bodies.add(name, run_code_tool);
}

}  // namespace qc::agent::tools
