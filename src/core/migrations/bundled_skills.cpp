/*
 * Installs the shipped skills in one pass that stops at its first error. install_bundled_skills
 * hands the source to run, which prunes, lists the names and then takes them one by one through
 * manifest check, staging copy and rename. The helpers return their errors as text, and only
 * install_bundled_skills logs them. Nothing is rolled back: skills installed before a failure
 * stay, and a half-filled staging folder waits for the next run that reaches its skill.
 */
#include "core/migrations/bundled_skills.h"

#include "core/agent/skills/skill_manifest.h"
#include "utils/expected.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qc::migrations {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kRetiredStarterSkills = {"ddgr-web-search", "exa-web-search"};

// Paths may hold bytes that are not UTF-8; the lossy conversion keeps them printable in error
// texts.
std::string text_of(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

// Returns the names in the order the system lists them, which is not sorted; a caller that needs a
// fixed order sorts them itself. Hidden entries are included.
tl::expected<std::vector<std::string>, std::string> entry_names(fs::path const& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tl::make_unexpected(utils::last_os_error().message);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be zero before each call.
    errno = 0;
    struct dirent const* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved first, because closedir may overwrite errno.
      int const err = errno;
      ::closedir(dir);
      if (err != 0) return tl::make_unexpected(utils::os_error(err).message);
      return names;
    }
    std::string_view const name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as present
// and gets removed instead of blocking a later rename.
bool exists_no_follow(fs::path const& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

tl::expected<void, std::string> run(fs::path const& source, fs::path const& data_folder) {
  auto root = agent::skills::ensure_skills_dir(data_folder);
  if (!root) return tl::make_unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Failed to create agent skills directory: {}", utils::os_error(ec).message));

  // Pruning comes before the source is looked at, so the retired skills go even when nothing is
  // shipped.
  for (std::string_view name : kRetiredStarterSkills) {
    fs::path const old = *root / std::string(name);
    if (!exists_no_follow(old)) continue;
    fs::remove_all(old, ec);
    if (ec)
      return tl::make_unexpected(
          fmt::format("Failed to prune starter skill `{}`: {}", name, utils::os_error(ec).message));
  }

  std::vector<std::string> names;
  // With ec passed, a missing source gives false instead of an exception; names then stays empty
  // and the run still writes an empty list.
  if (fs::is_directory(source, ec)) names = list_starter_skills(source);
  // The sorted order decides which skills are already in place when a later one fails, and unique
  // drops repeats only when they are neighbours.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<std::string> installed;
  for (std::string const& name : names) {
    fs::path const skill_source = source / name;
    auto text = utils::read_file(skill_source / "SKILL.md");
    if (!text)
      return tl::make_unexpected(fmt::format("Failed to read bundled skill `{}`: {}", name, text.error().message));
    auto parsed = agent::skills::parse_skill_md(*text);
    if (!parsed) return tl::make_unexpected(fmt::format("Invalid bundled skill `{}`: {}", name, parsed.error()));
    // The folder name becomes the installed name, so a manifest that declares another one is
    // refused: folder bbb with name other-name ends the run here.
    if (parsed->manifest.name != name)
      return tl::make_unexpected(fmt::format("Bundled skill `{}` declares name `{}`", name, parsed->manifest.name));

    // Staging sits beside the target, for example .alpha.seed-tmp next to alpha, because a rename
    // cannot move a folder to another file system.
    fs::path const staging = *root / ("." + name + ".seed-tmp");
    // copy_skill_tree merges into a folder that exists, so files left by an interrupted run would
    // otherwise end up in the installed skill.
    if (exists_no_follow(staging)) {
      fs::remove_all(staging, ec);
      if (ec)
        return tl::make_unexpected(
            fmt::format("Failed to clear temporary starter skill `{}`: {}", name, utils::os_error(ec).message));
    }
    // The whole copy is made before the target is touched; if it fails, the skill installed
    // earlier is still intact.
    if (auto copied = copy_skill_tree(skill_source, staging); !copied) return copied;
    fs::path const target = *root / name;
    // The old folder has to go first: a rename cannot replace a folder that has entries. This also
    // drops files the new version no longer ships.
    if (exists_no_follow(target)) {
      fs::remove_all(target, ec);
      if (ec)
        return tl::make_unexpected(
            fmt::format("Failed to replace starter skill `{}`: {}", name, utils::os_error(ec).message));
    }
    fs::rename(staging, target, ec);
    if (ec)
      return tl::make_unexpected(
          fmt::format("Failed to install starter skill `{}`: {}", name, utils::os_error(ec).message));
    installed.push_back(name);
  }

  std::string text;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
    // text.
    text = nlohmann::json(installed).dump(2);
  } catch (nlohmann::json::exception const& e) {
    return tl::make_unexpected(fmt::format("Failed to serialize bundled skill names: {}", e.what()));
  }
  RETURN_IF_ERROR(utils::write_in_place(*root / ".bundled.json", text), [](utils::OsError const& e) {
    return fmt::format("Failed to persist bundled skill names: {}", e.message);
  });
  return {};
}

}  // namespace

fs::path bundled_skills_source(fs::path const& resource_folder) {
  return resource_folder / "resources" / "agent-skills";
}

std::vector<std::string> list_starter_skills(fs::path const& source) {
  std::vector<std::string> names;
  auto entries = entry_names(source);
  if (!entries) return names;
  for (std::string const& name : *entries) {
    struct stat st {};
    if (::stat((source / name / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      names.push_back(utils::to_utf8_lossy(name));
  }
  return names;
}

// Calls itself for subfolders and creates the destination first, so empty folders are copied too.
// An error returns at once and leaves what was copied so far; clearing it is up to the caller.
tl::expected<void, std::string> copy_skill_tree(fs::path const& source, fs::path const& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Failed to create bundled skill directory: {}", utils::os_error(ec).message));
  auto names = entry_names(source);
  if (!names) return tl::make_unexpected(fmt::format("Failed to scan bundled skill directory: {}", names.error()));
  // With a fixed order, the same bad folder reports the same entry first on every machine.
  std::sort(names->begin(), names->end());
  for (std::string const& name : *names) {
    fs::path const from = source / name;
    struct stat st {};
    // stat would report the target of a link, and the symlink check below would never match.
    if (::lstat(from.c_str(), &st) != 0)
      return tl::make_unexpected(
          fmt::format("Failed to scan bundled skill directory: {}", utils::last_os_error().message));
    if (S_ISLNK(st.st_mode))
      return tl::make_unexpected(fmt::format("Bundled skill entry `{}` must not be a symlink", text_of(from)));
    if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_skill_tree(from, destination / name); !copied) return copied;
      continue;
    }
    // Whatever is neither a link nor a folder comes here; copy_file reports an error for special
    // files such as pipes.
    fs::copy_file(from, destination / name, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return tl::make_unexpected(fmt::format("Failed to copy bundled skill file: {}", utils::os_error(ec).message));
  }
  return {};
}

// Nothing is returned, so the log is the only sign of a failure and the caller carries on either
// way.
void install_bundled_skills(tl::expected<fs::path, std::string> const& source, fs::path const& data_folder) {
  if (!source) {
    QC_LOG_ERROR(kAppLibTarget, "Failed to resolve bundled Agent skills: {}", source.error());
    return;
  }
  if (auto done = run(*source, data_folder); !done) QC_LOG_ERROR(kAppLibTarget, "{}", done.error());
}

}  // namespace qc::migrations
