/*
 * Builds the skills catalogue from a folder on disk. load_agent_skills() first gathers what the
 * entries are judged against, namely the bundled names, the built-in tool names, the canonical
 * root and the disabled names, and then walks the folders in a fixed order. read_skill() turns one
 * folder into an entry or a reason for refusal, and the loop adds the state that depends on the
 * gathered sets. Failures in the shared steps end the load with an error, while a refused folder
 * is only recorded in `invalid`.
 */
#include "core/agent/runtime/skills_catalogue.h"

#include "core/agent/runtime/tool_catalogue.h"
#include "core/agent/skills/required_tools.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace qc::agent::runtime {

namespace {

std::string error_text(std::error_code ec) { return utils::os_error(ec).message; }

// Collecting into a set makes repeated names harmless: ["alpha","alpha"] yields one name. One
// element that is not a string refuses the whole list. The message has no file context; the
// callers add it.
tl::expected<std::set<std::string, std::less<>>, std::string> read_name_list(nlohmann::json const& value) {
  if (!value.is_array()) return tl::make_unexpected(std::string("invalid type: expected a sequence"));
  std::set<std::string, std::less<>> names;
  for (auto const& e : value) {
    if (!e.is_string()) return tl::make_unexpected(fmt::format("invalid type: {}, expected a string", e.dump()));
    names.insert(e.get<std::string>());
  }
  return names;
}

// Only an array at the root is accepted, so {"alpha":true} is an error here, unlike the disabled
// list, which also has an object form.
tl::expected<std::set<std::string, std::less<>>, std::string> read_bundled(fs::path const& file) {
  auto text = utils::read_file(file);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read bundled skill names: {}", text.error().message));
  auto doc = utils::parse_json_sorted(*text);
  if (!doc) return tl::make_unexpected(fmt::format("Invalid bundled skill names state: {}", doc.error().message));
  auto names = read_name_list(*doc);
  if (!names) return tl::make_unexpected(fmt::format("Invalid bundled skill names state: {}", names.error()));
  return names;
}

// DisabledSkillsState: {"disabled": [...]} (other keys ignored, a missing key is the empty set),
// or the record in its array form, [[...]].
tl::expected<std::set<std::string, std::less<>>, std::string> read_disabled(fs::path const& file) {
  auto text = utils::read_file(file);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read disabled skills state: {}", text.error().message));
  auto doc = utils::parse_json_sorted(*text);
  if (!doc) return tl::make_unexpected(fmt::format("Invalid disabled skills state: {}", doc.error().message));
  // Points into `doc`, so it may be used only while `doc` is alive; the names are copied out
  // before the function returns.
  nlohmann::json const* names_value = nullptr;
  if (doc->is_array()) {
    // The array form holds one element, which is itself the list: [["alpha"]] disables alpha, []
    // disables nothing, and [["a"],["b"]] has length 2 and is refused.
    if (doc->size() > 1)
      return tl::make_unexpected(fmt::format(
          "Invalid disabled skills state: invalid length {}, expected struct DisabledSkillsState with 1 element",
          doc->size()));
    if (doc->empty()) return std::set<std::string, std::less<>>{};
    names_value = &(*doc)[0];
  } else if (doc->is_object()) {
    auto it = doc->find("disabled");
    if (it == doc->end()) return std::set<std::string, std::less<>>{};
    names_value = &*it;
  } else {
    return tl::make_unexpected(fmt::format(
        "Invalid disabled skills state: invalid type: {}, expected struct DisabledSkillsState", doc->dump()));
  }
  auto names = read_name_list(*names_value);
  if (!names)
    return tl::make_unexpected(fmt::format("Invalid disabled skills state: {} for field `disabled`", names.error()));
  return names;
}

// The link itself is examined, not its target. A dangling link therefore counts as existing, and
// the caller goes on to read it instead of treating the state file as absent.
bool exists_no_follow(fs::path const& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// One folder's skill, or why it is refused.
tl::expected<SkillEntry, std::string> read_skill(fs::path const& folder, std::string const& name,
                                                 fs::path const& canonical_root) {
  std::error_code ec;
  fs::path const dir = fs::canonical(folder, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve skill directory: {}", error_text(ec)));
  // Both sides are canonical, so comparing the parent is enough to require a direct child of the
  // root. A folder nested deeper would fail as well as one outside.
  if (dir.parent_path() != canonical_root)
    return tl::make_unexpected(std::string("Skill directory resolves outside the global skills root"));

  fs::path const manifest_path = dir / "SKILL.md";
  // The status must not follow links; otherwise a linked SKILL.md would look like a regular file
  // and pass the checks below.
  auto const status = fs::symlink_status(manifest_path, ec);
  if (ec || !fs::exists(status)) {
    // A missing file can be reported through the status alone with `ec` clear, so the usual "not
    // found" code is supplied to give the message its text.
    std::error_code const reason = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return tl::make_unexpected(fmt::format("Failed to inspect SKILL.md: {}", error_text(reason)));
  }
  if (fs::is_symlink(status)) return tl::make_unexpected(std::string("SKILL.md must not be a symbolic link"));
  if (!fs::is_regular_file(status)) return tl::make_unexpected(std::string("SKILL.md must be a regular file"));

  fs::path const manifest_canonical = fs::canonical(manifest_path, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve SKILL.md: {}", error_text(ec)));
  if (manifest_canonical.parent_path() != dir)
    return tl::make_unexpected(std::string("SKILL.md resolves outside its skill directory"));

  auto text = utils::read_file(manifest_canonical);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read SKILL.md: {}", text.error().message));
  if (!utils::is_valid_utf8(*text))
    return tl::make_unexpected(std::string("Failed to read SKILL.md: stream did not contain valid UTF-8"));
  auto parsed = skills::parse_skill_md(*text);
  if (!parsed) return tl::make_unexpected(std::move(parsed).error());
  // Comparison is exact, including case: a folder "Upper" whose manifest says "upper" is refused.
  // A loaded skill can therefore be found by its folder name and its manifest name alike.
  if (parsed->manifest.name != name)
    return tl::make_unexpected(fmt::format("Manifest name `{}` does not match its directory", parsed->manifest.name));

  SkillEntry entry;
  entry.manifest = std::move(parsed->manifest);
  entry.body = std::move(parsed->body);
  entry.directory = dir;
  return entry;
}

}  // namespace

// Chosen at compile time; a target that is neither Windows nor Apple counts as Linux.
skills::SkillPlatform running_skill_platform() {
#if defined(_WIN32)
  return skills::SkillPlatform::Win32;
#elif defined(__APPLE__)
  return skills::SkillPlatform::Darwin;
#else
  return skills::SkillPlatform::Linux;
#endif
}

tl::expected<SkillsCatalogue, std::string> load_agent_skills(fs::path const& data_folder,
                                                             skills::SkillPlatform platform) {
  // 1. The folder, created.
  auto root = skills::ensure_skills_dir(data_folder);
  if (!root) return tl::make_unexpected(std::move(root).error());
  SkillsCatalogue catalogue;

  // 2. The names installed from the program's resources.
  std::set<std::string, std::less<>> bundled;
  // Read before the scan because refused folders carry the bundled flag too. An absent file leaves
  // the set empty, but an unreadable or malformed one ends the load.
  if (exists_no_follow(*root / ".bundled.json")) {
    auto names = read_bundled(*root / ".bundled.json");
    if (!names) return tl::make_unexpected(std::move(names).error());
    bundled = std::move(*names);
  }

  // 3. The tools a skill may require: the built-in ones.
  std::set<std::string, std::less<>> available;
  // Only catalogue tools enter the set, so a skill that requires "mcp.files.read" gets an
  // unavailable reason for it.
  for (ToolSpec const& spec : kToolCatalogue) available.emplace(spec.name);

  // 4. The canonical root, for the containment checks.
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to create agent skills directory: {}", error_text(ec)));
  fs::path const canonical_root = fs::canonical(*root, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve agent skills directory: {}", error_text(ec)));
  catalogue.root = canonical_root;

  // 5. The names the user switched off.
  if (exists_no_follow(*root / ".disabled.json")) {
    auto names = read_disabled(*root / ".disabled.json");
    if (!names) return tl::make_unexpected(std::move(names).error());
    catalogue.disabled = std::move(*names);
  }

  // 6. The entries, by the bytes of their names.
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(*root, ec);
  // An error while opening or advancing stops the loop and is reported after it, so a partial
  // listing is never used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return tl::make_unexpected(fmt::format("Failed to scan agent skills directory: {}", error_text(ec)));
  // Directory iteration has no defined order; sorting makes `invalid` repeatable. Native names
  // compare by code unit, so "Upper" comes before "broken".
  std::sort(entries.begin(), entries.end(),
            [](auto const& a, auto const& b) { return a.path().filename().native() < b.path().filename().native(); });

  // 7. Each skill folder.
  for (fs::directory_entry const& e : entries) {
    std::string const name = utils::to_utf8_lossy(e.path().filename().native());
    // Passes over the two state files as well as folders such as ".git", without listing them as
    // invalid.
    if (name.starts_with(".")) continue;
    std::error_code sec;
    // Does not follow links, so a link to a skill folder is passed over here and never reaches
    // read_skill().
    auto const status = e.symlink_status(sec);
    if (sec || !fs::is_directory(status)) continue;  // plain files and links are not skills
    bool const is_bundled = bundled.contains(name);
    auto entry = read_skill(e.path(), name, canonical_root);
    if (!entry) {
      catalogue.invalid.push_back({name, std::move(entry).error(), is_bundled});
      continue;
    }
    // The earlier folder in sort order keeps the name; the later one is recorded as invalid.
    if (catalogue.skills.contains(entry->manifest.name)) {
      catalogue.invalid.push_back({name, "Duplicate skill name", is_bundled});
      continue;
    }
    // `next` carries the position in the list from one call to the next, so each round finds a
    // further missing tool until none is left. It must start at zero for each skill.
    std::size_t next = 0;
    while (auto reason = skills::first_missing_required_tool(entry->manifest.requires_tools, available, next))
      entry->unavailable_reasons.push_back(std::move(*reason));
    entry->enabled = !catalogue.disabled.contains(entry->manifest.name);
    auto const& platforms = entry->manifest.platforms;
    // No platform list means the skill fits all platforms, whereas an empty list fits none.
    entry->compatible = !platforms || std::find(platforms->begin(), platforms->end(), platform) != platforms->end();
    entry->bundled = is_bundled;
    // Copied out first, because the name lives inside the entry that the next call moves.
    std::string key = entry->manifest.name;
    catalogue.skills.emplace(std::move(key), std::move(*entry));
  }
  return catalogue;
}

}  // namespace qc::agent::runtime
