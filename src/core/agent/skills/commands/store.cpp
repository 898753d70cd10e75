/*
 * Turns a scan of the skills folder into sorted list rows, into one skill's detail and into the
 * JSON of both, and stores the on/off switch. Reads go from load_agent_skills through
 * build_skill_list, and the detail picks its row from that same list, so list and detail agree on
 * names and order. Switching a skill scans too, changes a copy of the scan's disabled set and
 * writes the whole set to a temporary file that is renamed into place. A failed scan is passed on
 * as the error of the call.
 */
#include "core/agent/skills/commands/store.h"

#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qc::agent::skills {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Starts from an explicit array because a default-constructed JSON value is null; an empty list
// must come out as [].
OJson texts(std::vector<std::string> const& items) {
  OJson out = OJson::array();
  for (auto const& s : items) out.push_back(s);
  return out;
}

// Whole milliseconds since the epoch of the file's last change, unless unreadable or before 1970.
std::optional<std::uint64_t> modified_at_ms(fs::path const& file) {
  struct stat st {};
  // The test for negative seconds has to precede the casts below, which would turn a time before
  // 1970 into a huge unsigned number.
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // For example, 12 s and 345678901 ns give 12000 + 345 = 12345; the rest of the nanoseconds is
  // cut off, not rounded.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Loops because write() may take fewer bytes than offered: if 4 of 10 are taken, the next round
// offers the remaining 6. A call interrupted by a signal is repeated with the same bytes.
tl::expected<void, std::string> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces <root>/.disabled.json through its own temporary file; the temporary file is gone
// after any failure past its creation.
tl::expected<void, std::string> replace_disabled_state(fs::path const& root, std::string const& text) {
  fs::path const target = root / ".disabled.json";
  // Lies in the same folder as the target so that the rename stays within one file system and
  // swaps the file in one step. The fresh UUID keeps two writers from sharing a temporary file.
  fs::path const temp = root / (".disabled.json." + utils::uuid_v4() + ".tmp");
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return tl::make_unexpected(
        fmt::format("Failed to create disabled skills state: {}", utils::last_os_error().message));
  // The message is a finished string by the time this runs, so closing and unlinking cannot
  // disturb the errno it was made from.
  auto fail = [&](std::string message) {
    fd.reset();
    ::unlink(temp.c_str());
    return tl::make_unexpected(std::move(message));
  };
  if (auto w = write_fully(fd.get(), text); !w)
    return fail(fmt::format("Failed to write disabled skills state: {}", w.error()));
  // Flushed before the rename; otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd.get()) != 0)
    return fail(fmt::format("Failed to sync disabled skills state: {}", utils::last_os_error().message));
  // Closed by hand because a late write error can surface here. release() gives up ownership
  // first, so the reset in `fail` does not close the descriptor a second time.
  if (::close(fd.release()) != 0)
    return fail(fmt::format("Failed to write disabled skills state: {}", utils::last_os_error().message));
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(fmt::format("Failed to commit disabled skills state: {}", utils::last_os_error().message));
  // The move itself reaches the disk with the folder.
  utils::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    return tl::make_unexpected(
        fmt::format("Failed to commit disabled skills state: {}", utils::last_os_error().message));
  return {};
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the answer.
OJson skill_list_entry_json(SkillListEntry const& e) {
  OJson j = OJson::object();
  j["name"] = e.name;
  j["description"] = e.description;
  j["version"] = e.version;
  j["requiresTools"] = texts(e.requires_tools);
  j["requiresScripts"] = texts(e.requires_scripts);
  j["dangerous"] = e.dangerous;
  // No platform list at all becomes null, which stays distinct from a list that is present but
  // empty.
  if (e.platforms) {
    OJson p = OJson::array();
    for (SkillPlatform platform : *e.platforms) p.push_back(std::string(platform_name(platform)));
    j["platforms"] = std::move(p);
  } else {
    j["platforms"] = nullptr;
  }
  j["enabled"] = e.enabled;
  j["compatible"] = e.compatible;
  j["reserved"] = e.reserved;
  j["unavailableReasons"] = texts(e.unavailable_reasons);
  j["error"] = e.error ? OJson(*e.error) : OJson(nullptr);
  j["modifiedAtMs"] = e.modified_at_ms ? OJson(*e.modified_at_ms) : OJson(nullptr);
  return j;
}

OJson skill_detail_json(SkillDetail const& d) {
  OJson j = skill_list_entry_json(d.entry);
  j["body"] = d.body;
  return j;
}

OJson skill_list_json(std::vector<SkillListEntry> const& rows) {
  OJson out = OJson::array();
  for (auto const& r : rows) out.push_back(skill_list_entry_json(r));
  return out;
}

std::vector<SkillListEntry> build_skill_list(SkillCatalog const& catalog) {
  std::vector<SkillListEntry> rows;
  rows.reserve(catalog.skills.size() + catalog.invalid.size());
  for (auto const& [name, skill] : catalog.skills) {
    SkillListEntry r;
    SkillManifest const& m = skill.manifest;
    r.name = m.name;
    r.description = m.description;
    r.version = m.version;
    r.requires_tools = m.requires_tools;
    r.requires_scripts = m.requires_scripts;
    r.dangerous = m.dangerous;
    r.platforms = m.platforms;
    r.enabled = skill.enabled;
    r.compatible = skill.compatible;
    r.reserved = skill.bundled;
    r.unavailable_reasons = skill.unavailable_reasons;
    r.modified_at_ms = modified_at_ms(skill.directory / "SKILL.md");
    rows.push_back(std::move(r));
  }
  // The remaining fields keep their defaults, so such a row is neither enabled nor compatible and
  // has no time. A set `error` is what marks it for get_skill_detail.
  for (auto const& issue : catalog.invalid) {
    SkillListEntry r;
    r.name = issue.name;
    r.reserved = issue.bundled;
    r.error = issue.error;
    rows.push_back(std::move(r));
  }
  // Stable, so that an installed skill stays ahead of an issue with the same name;
  // get_skill_detail relies on this by taking the first match. Upper case sorts before lower case:
  // `Z` comes before `a`.
  std::stable_sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
  return rows;
}

tl::expected<SkillDetail, std::string> get_skill_detail(fs::path const& data_folder, std::string_view name) {
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  // The temporary list lives until the loop ends, and its rows are not const, so the matching one
  // can be moved out.
  for (SkillListEntry& row : build_skill_list(*catalog)) {
    if (row.name != name) continue;
    SkillDetail d;
    // An issue row gets no body, and its body stays empty.
    if (!row.error) {
      auto it = catalog->skills.find(name);
      if (it != catalog->skills.end()) d.body = it->second.body;
    }
    d.entry = std::move(row);
    return d;
  }
  return tl::make_unexpected(fmt::format("Skill `{}` was not found", name));
}

tl::expected<std::vector<SkillListEntry>, std::string> agent_list_skills(fs::path const& data_folder) {
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  return build_skill_list(*catalog);
}

tl::expected<SkillDetail, std::string> agent_get_skill(fs::path const& data_folder, std::string_view name) {
  return get_skill_detail(data_folder, name);
}

std::string disabled_skills_state_text(std::set<std::string, std::less<>> const& disabled) {
  OJson names = OJson::array();
  for (auto const& n : disabled) names.push_back(n);
  OJson state = OJson::object();
  state["disabled"] = std::move(names);
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
  // a folder name with such bytes.
  return state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<void, std::string> agent_set_skill_enabled(fs::path const& data_folder, std::string_view name,
                                                        bool enabled) {
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  // Looks among the installed skills only, so a folder that did not load cannot be switched and is
  // reported as not found.
  if (!catalog->skills.contains(name)) return tl::make_unexpected(fmt::format("Skill `{}` was not found", name));
  auto disabled = catalog->disabled;
  if (enabled) {
    // Erases through an iterator because std::set accepts a string_view in find() here, while
    // erasing by such a key needs C++23. Enabling a skill that is already on changes nothing in
    // the set.
    if (auto it = disabled.find(name); it != disabled.end()) disabled.erase(it);
  } else {
    disabled.emplace(name);
  }
  // Runs even when the set is unchanged, so repeating a switch rewrites the file with the same
  // names.
  return replace_disabled_state(catalog->root, disabled_skills_state_text(disabled));
}

}  // namespace qc::agent::skills
