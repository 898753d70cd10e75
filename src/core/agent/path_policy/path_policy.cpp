/*
 * Turns the path arguments of an agent's tool call into resolved absolute paths and reports
 * whether they stay inside the folders open to the agent. check_tool_call_paths works on one
 * Check, which holds a copy of the arguments and the list of touched resources. Attachment
 * references are replaced first, then argument shapes are checked, then paths are resolved,
 * written back and recorded, and containment is tested last, on the recorded resources. Malformed
 * arguments and unresolvable paths end in an error text, whereas a path outside the roots is a
 * normal outcome with escapes_roots set and, for file tools, a request for the folder.
 */
#include "core/agent/path_policy/path_policy.h"

#include "core/agent/runtime/folders.h"
#include "core/agent/tools/patch_targets.h"
#include "platform/known_folders/known_folders.h"
#include "platform/known_folders/user_dirs.h"
#include "utils/digest.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>

namespace qc::agent::path_policy {

namespace {

namespace fs = std::filesystem;
using Error = tl::unexpected<std::string>;

// The unexpected value converts to any tl::expected with a string error, so one helper serves
// functions with different result types.
Error fail(std::string message) { return tl::make_unexpected(std::move(message)); }

std::string missing_string(std::string_view key) { return fmt::format("Missing non-empty string argument `{}`", key); }

std::string error_text(std::error_code const& ec) { return utils::os_error(ec).message; }

// The first of the key and its aliases whose value is a string; an empty primary key is not
// replaced by an alias.
tl::expected<std::string, std::string> require_string_argument(Json const& args, std::string_view key,
                                                               std::initializer_list<std::string_view> aliases = {}) {
  auto it = args.find(key);
  if (it != args.end() && it->is_string()) {
    std::string const& value = it->get_ref<std::string const&>();
    if (value.empty()) return fail(missing_string(key));
    return value;
  }
  // Reached when the key is absent or not a string. Empty aliases are skipped, and if none is
  // usable the message names the primary key.
  for (std::string_view const alias : aliases) {
    auto a = args.find(alias);
    if (a != args.end() && a->is_string() && !a->get_ref<std::string const&>().empty()) return a->get<std::string>();
  }
  return fail(missing_string(key));
}

// Absent passes, but an explicit null is refused like any other value that is not a boolean.
tl::expected<void, std::string> require_boolean_if_present(Json const& args, std::string_view key) {
  auto it = args.find(key);
  if (it != args.end() && !it->is_boolean()) return fail(fmt::format("`{}` must be a boolean", key));
  return {};
}

// What one check records and rewrites.
struct Check {
  // Both references point to objects of check_tool_call_paths, so a Check must not outlive that
  // call.
  fs::path const& working_folder;
  platform::Environment const& env;
  // A copy, so the caller's payload keeps the original arguments while this one is rewritten.
  Json args;
  // Kept in the order of resolution, because the first entry outside the roots decides which
  // folder is asked for.
  std::vector<policy::ApprovalResource> resources;

  void record(fs::path const& path, std::string_view operation) {
    resources.push_back({"path", path.string(), std::string(operation)});
  }

  // The first string among the key and its aliases, else the default; resolved against `base`,
  // written back under the key, the aliases removed, recorded.
  tl::expected<fs::path, std::string> resolve_path_argument(std::string_view key,
                                                            std::initializer_list<std::string_view> aliases,
                                                            std::optional<std::string_view> fallback,
                                                            std::string_view operation, fs::path const& base) {
    // An empty string counts as given: it blocks the aliases and the default and then fails. For
    // os.fs.list, a missing `path` becomes ".", while "" is an error. A value that is not a string
    // counts as missing.
    std::optional<std::string> text;
    if (auto it = args.find(key); it != args.end() && it->is_string()) text = it->get<std::string>();
    for (std::string_view const alias : aliases) {
      if (text) break;
      auto it = args.find(alias);
      if (it != args.end() && it->is_string()) text = it->get<std::string>();
    }
    if (!text && fallback) text = std::string(*fallback);
    if (!text || text->empty()) return fail(missing_string(key));
    auto resolved = resolve_tool_path(*text, base, env);
    if (!resolved) return tl::make_unexpected(std::move(resolved).error());
    // The tool receives the very path that is recorded and tested, not the text it came from.
    args[std::string(key)] = resolved->string();
    // Without this an unresolved second spelling, such as `dest` beside `destination`, would
    // travel on with the checked arguments.
    for (std::string_view const alias : aliases) args.erase(std::string(alias));
    record(*resolved, operation);
    return *resolved;
  }

  tl::expected<std::vector<fs::path>, std::string> resolve_path_array_argument(std::string_view key,
                                                                               std::string_view operation,
                                                                               fs::path const& base) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return fail(fmt::format("Missing array argument `{}`", key));
    if (it->empty()) return fail(fmt::format("Array argument `{}` must not be empty", key));
    // All elements are checked before the first is resolved, so a malformed array records nothing.
    for (Json const& element : *it)
      if (!element.is_string() || element.get_ref<std::string const&>().empty())
        return fail(fmt::format("Array argument `{}` must contain non-empty strings", key));
    std::vector<fs::path> out;
    // Filled separately because the loop still reads the original array inside args, which may be
    // replaced only after the loop.
    Json written = Json::array();
    for (Json const& element : *it) {
      auto resolved = resolve_tool_path(element.get_ref<std::string const&>(), base, env);
      if (!resolved) return tl::make_unexpected(std::move(resolved).error());
      record(*resolved, operation);
      written.push_back(resolved->string());
      out.push_back(std::move(*resolved));
    }
    args[std::string(key)] = std::move(written);
    return out;
  }
};

// Tools whose `path` may be an attachment reference. vision.describe is handled apart because it
// takes an array, and for other tools the text is left as it is.
bool is_attachment_tool(std::string_view tool) {
  return tool == "os.fs.read" || tool == "os.fs.read_document" || tool == "os.fs.hash" ||
         tool == "os.fs.archive.list" || tool == "os.fs.archive.read_entry" || tool == "os.fs.archive.extract" ||
         tool == "os.media.transcribe";
}

constexpr std::string_view kAttachmentPrefix = "attachment://";

tl::expected<void, std::string> rewrite_attachments(Json& args, std::string_view tool,
                                                    std::span<fs::path const> roots) {
  // Values without the prefix, including ones that are not strings, pass unchanged and are judged
  // by the later steps. A match is replaced by an absolute file path, so the rest of the check
  // treats it like any other path.
  auto rewrite = [&roots](Json& value) -> tl::expected<void, std::string> {
    if (!value.is_string() || !value.get_ref<std::string const&>().starts_with(kAttachmentPrefix)) return {};
    auto file = resolve_attachment_reference(value.get_ref<std::string const&>(), roots);
    if (!file) return tl::make_unexpected(std::move(file).error());
    value = file->string();
    return {};
  };
  if (is_attachment_tool(tool)) {
    // Only `path` is rewritten. For os.fs.archive.extract that is the archive, while the
    // destination cannot be an attachment.
    if (auto it = args.find("path"); it != args.end()) return rewrite(*it);
  } else if (tool == "vision.describe") {
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (Json& element : *it)
        if (auto done = rewrite(element); !done) return done;
    }
  }
  return {};
}

// The argument checks of the file tools, before any path is resolved.
tl::expected<void, std::string> check_arguments(Json const& args, std::string_view tool) {
  if (tool == "os.fs.write") {
    if (auto p = require_string_argument(args, "path"); !p) return tl::make_unexpected(p.error());
    // Unlike `path`, `content` may be empty; it only has to be a string.
    if (auto c = args.find("content"); c == args.end() || !c->is_string())
      return fail("Missing string argument `content`");
    // A missing `mode` passes, but null or any other word is refused.
    if (auto m = args.find("mode"); m != args.end() && !(m->is_string() && (*m == "replace" || *m == "append")))
      return fail("`mode` must be \"replace\" or \"append\"");
  } else if (tool == "os.fs.mkdir") {
    if (auto p = require_string_argument(args, "path"); !p) return tl::make_unexpected(p.error());
    return require_boolean_if_present(args, "recursive");
  } else if (tool == "os.fs.edit") {
    if (auto p = require_string_argument(args, "path"); !p) return tl::make_unexpected(p.error());
    auto old_string = require_string_argument(args, "oldString");
    if (!old_string) return tl::make_unexpected(old_string.error());
    // `newString` may be empty, which replaces the text with nothing. A string equal to
    // `oldString` is refused because the edit would change nothing.
    auto n = args.find("newString");
    if (n == args.end() || !n->is_string()) return fail("Missing string argument `newString`");
    if (n->get_ref<std::string const&>() == *old_string) return fail("`newString` must differ from `oldString`");
    return require_boolean_if_present(args, "replaceAll");
  } else if (tool == "os.fs.trash") {
    // `path` is required only when `paths` is absent. The shape of `paths` itself is checked in
    // check_trash.
    if (!args.contains("paths"))
      if (auto p = require_string_argument(args, "path"); !p) return tl::make_unexpected(p.error());
  } else if (tool == "os.fs.patch") {
    if (auto p = require_string_argument(args, "patch"); !p) return tl::make_unexpected(p.error());
    return require_boolean_if_present(args, "apply");
  } else if (tool == "os.fs.archive.extract") {
    if (auto p = require_string_argument(args, "path"); !p) return tl::make_unexpected(p.error());
    // The alias must match the one given in resolve_paths, otherwise a call accepted here would
    // fail there.
    if (auto d = require_string_argument(args, "destination", {"dest"}); !d) return tl::make_unexpected(d.error());
    return require_boolean_if_present(args, "overwrite");
  }
  return {};
}

// The literal leading components of a glob pattern, up to the first component with a wildcard;
// "." when there is none.
std::string glob_literal_base(std::string_view pattern) {
  std::string base = pattern.starts_with('/') ? "/" : "";
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    std::size_t const slash = pattern.find('/', pos);
    std::size_t const end = slash == std::string_view::npos ? pattern.size() : slash;
    std::string_view const component = pattern.substr(pos, end - pos);
    if (component.find_first_of("*?[{") != std::string_view::npos) break;
    // Empty components come from a leading or doubled slash and are dropped; the leading slash is
    // already in base.
    if (!component.empty()) {
      if (!base.empty() && base.back() != '/') base += '/';
      base += component;
    }
    pos = end + 1;
  }
  return base.empty() ? "." : base;
}

// A patch target may only name a place below the working folder.
bool is_plain_relative(std::string_view target) {
  if (target.starts_with('/')) return false;
  // Whole components are compared, so "a..b" passes, while "a/../b" is refused even though it
  // would fold to a place below the folder.
  for (auto const& component : fs::path(target)) {
    std::string const name = component.string();
    if (name == "..") return false;
    if (name == "/") return false;
  }
  return true;
}

// Merges `path` and `paths` into one array, resolves it, and then refuses duplicates and protected
// folders. These last tests run on resolved paths, so another spelling or a link is compared by
// the place it leads to.
tl::expected<void, std::string> check_trash(Check& check) {
  Json& args = check.args;
  std::optional<Json> single;
  // Copied before the erase below. When both keys are given, `paths` is used and `path` is
  // dropped.
  if (auto it = args.find("path"); it != args.end()) single = *it;
  args.erase("path");
  // With neither key the array holds a null, which the element check below turns into an error.
  if (!args.contains("paths")) args["paths"] = Json::array({single ? *single : Json()});
  Json const& paths = args["paths"];
  if (!paths.is_array() || paths.empty()) return fail("`paths` must be a non-empty array of strings");
  // Tested before resolution, which reads the file system for each entry. It also bounds the
  // pairwise duplicate search below to 500 * 499 / 2 = 124750 comparisons.
  if (paths.size() > 500) return fail(fmt::format("`paths` accepts at most {} entries (got {})", 500, paths.size()));
  for (Json const& element : paths)
    if (!element.is_string() || element.get_ref<std::string const&>().empty())
      return fail("`paths` must contain only non-empty strings");
  auto resolved = check.resolve_path_array_argument("paths", "trash", check.working_folder);
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());
  // The protected roots: the working folder and the user's own folders, canonical.
  std::vector<fs::path> protected_roots{check.working_folder};
  // Canonical because the targets are: a home folder reached through a link would otherwise not
  // compare equal. A folder that cannot be resolved, for example a missing Desktop, is left out
  // rather than failing the call.
  auto add_protected = [&protected_roots](std::optional<fs::path> const& folder) {
    if (!folder || folder->empty()) return;
    std::error_code ec;
    fs::path canonical = fs::canonical(*folder, ec);
    if (!ec) protected_roots.push_back(std::move(canonical));
  };
  if (auto home = platform::user_profile_dir(check.env)) add_protected(*home);
  for (platform::UserDir const which :
       {platform::UserDir::Desktop, platform::UserDir::Documents, platform::UserDir::Downloads}) {
    if (auto folder = platform::user_dir(check.env, which)) add_protected(*folder);
  }
  for (std::size_t i = 0; i < resolved->size(); ++i) {
    fs::path const& target = (*resolved)[i];
    // "a.txt" and "./a.txt" resolve to the same path and count as duplicates.
    for (std::size_t j = 0; j < i; ++j)
      if ((*resolved)[j] == target) return fail(fmt::format("Duplicate trash target: {}", target.string()));
    // The file system root has nothing after its root part, so it is refused without being in the
    // list.
    bool const is_root = !target.has_relative_path();
    // Equality is tested, not containment, so a file inside Documents can be trashed while
    // Documents itself cannot.
    bool const is_protected = std::any_of(protected_roots.begin(), protected_roots.end(), [&](fs::path const& root) {
      return utils::normalize_path(root) == utils::normalize_path(target);
    });
    if (is_root || is_protected)
      return fail(
          fmt::format("Refusing to trash protected root '{}'; select concrete child paths instead", target.string()));
  }
  return {};
}

// Collects the targets named in the patch text, then resolves and records each distinct one. The
// patch itself is not rewritten; the resolved paths are added beside it.
tl::expected<void, std::string> check_patch(Check& check) {
  // Relies on check_arguments having established that `patch` is a non-empty string.
  std::string const patch = check.args["patch"].get<std::string>();
  // The cursor keeps its place in the text, so repeated calls of first_patch_target_path deliver
  // one target after another.
  tools::PatchLineCursor lines(patch);
  std::vector<std::string> targets;
  while (auto target = tools::first_patch_target_path(lines)) targets.push_back(std::move(*target));
  if (targets.empty()) return fail("Patch must contain at least one file target");
  std::vector<fs::path> seen;
  Json written = Json::array();
  for (std::string const& target : targets) {
    if (!is_plain_relative(target))
      return fail(fmt::format("Patch target must be relative and must not traverse parents: {}", target));
    auto resolved = resolve_tool_path(target, check.working_folder, check.env);
    if (!resolved) return tl::make_unexpected(std::move(resolved).error());
    // A file may appear several times in a patch, so a repeat is skipped here, whereas check_trash
    // treats it as an error.
    if (std::find(seen.begin(), seen.end(), *resolved) != seen.end()) continue;
    check.record(*resolved, "patch");
    written.push_back(resolved->string());
    seen.push_back(std::move(*resolved));
  }
  // Overwrites any `patch_paths` the call itself supplied, so later readers see only the paths
  // resolved here.
  check.args["patch_paths"] = std::move(written);
  return {};
}

// Maps each tool to its path arguments, their defaults and an operation name. The name matters
// beyond the record: is_read_only_access uses it to decide whether the read-only roots count for
// that path.
tl::expected<void, std::string> resolve_paths(Check& check, std::string_view tool) {
  fs::path const& base = check.working_folder;
  // Drops the resolved path and keeps only success or the error, as the path is already written
  // back and recorded.
  auto done = [](auto&& resolved) -> tl::expected<void, std::string> {
    if (!resolved) return tl::make_unexpected(std::move(resolved).error());
    return {};
  };
  if (tool == "os.fs.read" || tool == "os.fs.read_document" || tool == "os.fs.hash" || tool == "os.media.transcribe" ||
      tool == "os.fs.archive.list" || tool == "os.fs.archive.read_entry" || tool == "os.code.symbols")
    return done(check.resolve_path_argument("path", {}, std::nullopt, "read", base));
  if (tool == "os.fs.list") return done(check.resolve_path_argument("path", {}, ".", "list", base));
  if (tool == "os.fs.grep") return done(check.resolve_path_argument("path", {}, ".", "grep", base));
  if (tool == "os.code.refs") return done(check.resolve_path_argument("path", {}, ".", "read", base));
  // "shell_cwd" and "spawn_cwd" are not reading operations, so a command cannot start in a folder
  // that is only a read-only root.
  if (tool == "os.shell.run") return done(check.resolve_path_argument("cwd", {}, ".", "shell_cwd", base));
  if (tool == "os.proc.spawn") return done(check.resolve_path_argument("cwd", {}, ".", "spawn_cwd", base));
  if (tool == "os.fs.write") return done(check.resolve_path_argument("path", {}, std::nullopt, "write", base));
  if (tool == "os.fs.mkdir")
    return done(check.resolve_path_argument("path", {}, std::nullopt, "create-directory", base));
  if (tool == "os.fs.edit") return done(check.resolve_path_argument("path", {}, std::nullopt, "edit", base));
  if (tool == "os.fs.diff") {
    if (auto a = check.resolve_path_argument("pathA", {}, std::nullopt, "read", base); !a) return done(a);
    return done(check.resolve_path_argument("pathB", {}, std::nullopt, "read", base));
  }
  // The archive may lie in a read-only root, since it is only read, but "extract" requires a
  // connected root for the destination.
  if (tool == "os.fs.archive.extract") {
    if (auto a = check.resolve_path_argument("path", {}, std::nullopt, "read", base); !a) return done(a);
    return done(check.resolve_path_argument("destination", {"dest"}, std::nullopt, "extract", base));
  }
  if (tool == "vision.describe") return done(check.resolve_path_array_argument("paths", "read", base));
  if (tool == "os.fs.trash") return check_trash(check);
  if (tool == "os.fs.patch") return check_patch(check);
  if (tool == "os.fs.glob") {
    auto cwd = check.resolve_path_argument("cwd", {}, ".", "glob", base);
    if (!cwd) return done(cwd);
    // check_arguments has no case for glob, so the pattern is checked here.
    auto pattern = require_string_argument(check.args, "pattern");
    if (!pattern) return tl::make_unexpected(std::move(pattern).error());
    auto literal = resolve_tool_path((*cwd / glob_literal_base(*pattern)).string(), *cwd, check.env);
    if (!literal) return done(literal);
    check.record(*literal, "glob");
    return {};
  }
  if (tool.starts_with("os.git.")) {
    auto cwd = check.resolve_path_argument("cwd", {}, ".", "git_read", base);
    if (!cwd) return done(cwd);
    // Relative to the resolved `cwd`, not to the working folder: with cwd "sub", "a.c" means
    // "sub/a.c".
    if (check.args.contains("path")) return done(check.resolve_path_argument("path", {}, std::nullopt, "read", *cwd));
    return {};
  }
  // A tool without a branch above keeps its arguments and records nothing, so containment has
  // nothing to test. A new tool that takes paths needs its own branch.
  return {};
}

// For other tools, such as os.shell.run, an outside path still sets escapes_roots but comes
// without a folder request.
bool asks_for_folders(std::string_view tool) {
  return tool.starts_with("os.fs.") || tool.starts_with("os.git.") || tool == "vision.describe" ||
         tool == "os.media.transcribe";
}

// The nearest existing folder at or above an outside path, canonical.
tl::expected<fs::path, std::string> containing_folder(fs::path const& outside) {
  // Climbs until it meets a directory. For "/data/new/a.txt" with only "/data" present it passes
  // "a.txt" and "new" and returns "/data"; for an existing file it returns the file's folder.
  fs::path candidate = outside;
  while (true) {
    std::error_code ec;
    fs::file_status const status = fs::status(candidate, ec);
    // Must come before the test of ec, which is also set when the path does not exist; otherwise a
    // missing file would end the climb with an error.
    if (status.type() == fs::file_type::not_found) {
      fs::path parent = candidate.parent_path();
      if (parent.empty() || parent == candidate)
        return fail(fmt::format("Could not find an existing folder for '{}'", outside.string()));
      candidate = std::move(parent);
      continue;
    }
    if (ec) return fail(fmt::format("Could not inspect folder candidate '{}': {}", candidate.string(), error_text(ec)));
    if (status.type() != fs::file_type::directory) {
      fs::path parent = candidate.parent_path();
      if (parent.empty() || parent == candidate)
        return fail(fmt::format("Could not find a containing folder for '{}'", outside.string()));
      candidate = std::move(parent);
      continue;
    }
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return fail(fmt::format("Could not resolve folder '{}': {}", candidate.string(), error_text(ec)));
    return canonical;
  }
}

}  // namespace

// The names must match those that resolve_paths records. Any name not listed here, including a new
// one, is treated as more than reading and needs a connected root.
bool is_read_only_access(std::string_view operation) {
  return operation == "read" || operation == "list" || operation == "glob" || operation == "grep" ||
         operation == "git_read";
}

tl::expected<PathPolicyOutcome, std::string> check_tool_call_paths(fs::path const& working_folder,
                                                                   std::span<fs::path const> read_only_roots,
                                                                   tools::ConnectedRoots const& connected_roots,
                                                                   tools::ToolCallPayload const& call,
                                                                   platform::Environment const& env) {
  // 1. The canonical working folder is the base of every relative path.
  auto base = runtime::canonicalize_agent_roots(working_folder);
  if (!base) return tl::make_unexpected(std::move(base).error());
  // 2. The arguments are an object.
  if (!call.args.is_object()) return fail("Tool arguments must be a JSON object");
  Check check{*base, env, call.args, {}};
  // 3. attachment:// names become files of the read-only roots.
  if (auto done = rewrite_attachments(check.args, call.tool, read_only_roots); !done)
    return tl::make_unexpected(std::move(done).error());
  // 4. The argument shapes of the file tools.
  if (auto done = check_arguments(check.args, call.tool); !done) return tl::make_unexpected(std::move(done).error());
  // 5-8. Every path argument resolved, written back and recorded.
  if (auto done = resolve_paths(check, call.tool); !done) return tl::make_unexpected(std::move(done).error());

  // 9. Containment in the connected roots (and the read-only roots for reading accesses).
  PathPolicyOutcome outcome;
  outcome.args = std::move(check.args);
  outcome.resources = std::move(check.resources);
  // Taken once, so all resources of the call are compared with the same set of roots even if a
  // folder is connected or removed meanwhile.
  std::vector<tools::ConnectedRoot> const roots = connected_roots.snapshot();
  for (policy::ApprovalResource const& resource : outcome.resources) {
    fs::path const path(resource.value);
    bool inside = std::any_of(roots.begin(), roots.end(),
                              [&](tools::ConnectedRoot const& root) { return utils::path_is_inside(path, root.path); });
    // Read-only roots are a second chance for reading operations; a write, edit or trash inside
    // them still counts as outside.
    if (!inside && is_read_only_access(resource.operation))
      inside = std::any_of(read_only_roots.begin(), read_only_roots.end(),
                           [&](fs::path const& root) { return utils::path_is_inside(path, root); });
    if (inside) continue;
    outcome.escapes_roots = true;
    if (asks_for_folders(call.tool)) {
      auto folder = containing_folder(path);
      if (!folder) return tl::make_unexpected(std::move(folder).error());
      std::string const text = folder->string();
      std::string const name = folder->filename().string();
      // The root folder has no file name, so its full path serves as the display name.
      outcome.folder_request = policy::FolderAccessRequest{
          call.tool, text, name.empty() ? text : name, workspace_root_id(*folder),
          fmt::format("{} needs access to a folder outside the connected roots", call.tool)};
    }
    // The first outside path settles the outcome, so a call asks for one folder at most. The
    // resources after it remain listed in the outcome.
    break;
  }
  // 10. The outcome.
  return outcome;
}

// The result may name something that does not exist yet, so new files can be checked too. With
// base "/w" and only "/w" present, "new/x/../a.txt" folds to "/w/new/a.txt", the search climbs to
// "/w", and "new" and "a.txt" are appended again. Folding happens on the text before links are
// followed, so "link/../x" means "x" beside the link.
tl::expected<fs::path, std::string> resolve_tool_path(std::string_view text, fs::path const& base,
                                                      platform::Environment const& env) {
  // 1. "~" expanded.
  auto expanded = runtime::expand_home_path(text, env);
  if (!expanded) return tl::make_unexpected(std::move(expanded).error());
  // 2. Relative paths below the base.
  fs::path path = expanded->is_absolute() ? *expanded : base / *expanded;
  // 3. "." and ".." folded.
  path = normalize_path_lexically(path);
  // 4. An existing path (a link counts, even one that points nowhere) is canonicalised.
  std::error_code ec;
  // symlink_status sees the link itself. A link that points nowhere therefore reaches canonical
  // and fails, instead of passing as a missing name under its parent while a write would follow it
  // elsewhere.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(fmt::format("Could not resolve path '{}': {}", path.string(), error_text(ec)));
    return canonical;
  }
  // 5. Otherwise the nearest existing ancestor, canonical, with the missing names appended.
  std::vector<fs::path> missing;
  fs::path ancestor = path;
  while (true) {
    // Ends the climb at the root, which has no file name and is its own parent.
    if (!ancestor.has_filename() || ancestor.parent_path() == ancestor)
      return fail(fmt::format("Could not find an existing ancestor for '{}'", path.string()));
    // Names are gathered from the deepest upwards, which is why they are appended in reverse
    // below.
    missing.push_back(ancestor.filename());
    ancestor = ancestor.parent_path();
    std::error_code sec;
    if (fs::symlink_status(ancestor, sec).type() != fs::file_type::not_found && !sec) break;
  }
  // Links in the existing part are followed, so a new file under a linked folder is tested at its
  // real location.
  fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) return fail(fmt::format("Could not resolve path '{}': {}", ancestor.string(), error_text(ec)));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return resolved;
}

tl::expected<fs::path, std::string> resolve_attachment_reference(std::string_view reference,
                                                                 std::span<fs::path const> roots) {
  // 1. The name after the prefix.
  if (!reference.starts_with(kAttachmentPrefix)) return fail("Invalid attachment reference");
  std::string_view const name = reference.substr(kAttachmentPrefix.size());
  // 2. One plain file name.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name == "." || name == "..")
    return fail(fmt::format("Attachment reference must contain one safe file name: {}", reference));
  // 3. Exactly one root holds it, as a file of that root itself.
  std::optional<fs::path> found;
  // Goes through all roots instead of stopping at the first hit, because a name found in two of
  // them must be refused. A root that cannot be resolved fails the lookup even if another holds
  // the file.
  for (fs::path const& root : roots) {
    std::error_code ec;
    fs::path const canonical_root = fs::canonical(root, ec);
    if (ec) return fail(fmt::format("Could not resolve attachment root: {}", error_text(ec)));
    fs::path file = fs::canonical(canonical_root / name, ec);
    // Must precede the general error test: a name missing from one root may still be found in the
    // next.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return fail(fmt::format("Could not resolve attachment reference {}: {}", reference, error_text(ec)));
    // canonical has followed links by now, so an entry that links to a place outside the root, or
    // into a subfolder of it, is refused.
    if (file.parent_path() != canonical_root)
      return fail(fmt::format("Attachment reference escapes its trusted root: {}", reference));
    if (found) return fail(fmt::format("Attachment reference is ambiguous: {}", reference));
    found = std::move(file);
  }
  // 4. None holds it.
  if (!found) return fail(fmt::format("Attachment reference was not found: {}", reference));
  return *found;
}

fs::path normalize_path_lexically(fs::path const& path) {
  fs::path out = utils::normalize_path(path);
  // A non-empty path folded to nothing becomes "/" or ".", so callers do not get an empty path for
  // it. An empty input is returned as normalized.
  if (out.empty() && !path.empty()) return path.is_absolute() ? fs::path("/") : fs::path(".");
  return out;
}

// Derived from the path text alone, so the same folder gets the same id without a stored table.
// The id is 69 characters long: "root-" and 64 hex digits. Pass a canonical path, since two
// spellings of one folder give different ids.
std::string workspace_root_id(fs::path const& path) {
  return "root-" + utils::sha256_hex(utils::to_utf8_lossy(path.string()));
}

}  // namespace qc::agent::path_policy
