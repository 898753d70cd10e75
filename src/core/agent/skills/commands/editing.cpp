/*
 * Creates, updates and deletes skills, each a folder under "agent-skills" in the data folder with
 * a SKILL.md inside. A request read from JSON goes to create or update, which build the new
 * manifest text and parse it back before they write anything, then answer with the detail as
 * loaded again. Create makes a new folder and removes it if the write fails; update swaps the
 * manifest through a temporary file and a rename. Update and delete first look the skill up in a
 * freshly loaded catalog, refuse built-in ones, and check the canonical folder against the root.
 * Failures come back as message strings.
 */
#include "core/agent/skills/commands/editing.h"

#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace qc::agent::skills {

namespace fs = std::filesystem;

namespace detail {

// Keeps a name from changing which folder a joined path means: "a/b" would go a level deeper, ".."
// would leave the root, an absolute path would replace the root, and a NUL would cut the path
// short in a system call. It looks at text only, so a symbolic link passes here and is caught by
// the callers' comparison of canonical paths.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Bytes that are not valid UTF-8 do not survive this conversion, so the result is for display and
// not for opening the path again.
std::string path_text(fs::path const& p) { return utils::to_utf8_lossy(p.native()); }

}  // namespace detail

namespace {

using detail::is_plain_component;

std::string os_text(std::error_code ec) { return utils::os_error(ec).message; }

std::string trimmed(std::string_view s) { return std::string(utils::trim_whitespace(s)); }

// Expects text that is already trimmed; instructions of blanks alone would otherwise count as not
// empty.
tl::expected<void, std::string> check_instructions(std::string const& instructions) {
  if (instructions.empty()) return tl::make_unexpected(std::string("Skill instructions must not be empty"));
  // The limit counts code points, not bytes, so an accented letter of two bytes counts once. A
  // text of exactly the limit is accepted.
  if (utils::count_code_points(instructions) > kMaxSkillInstructionsChars)
    return tl::make_unexpected(
        fmt::format("Skill instructions must be at most {} characters", kMaxSkillInstructionsChars));
  return {};
}

// One write call may take only part of the data, so the loop goes on with the rest: if 4 of 10
// bytes are taken, the next call gets the remaining 6. Empty input succeeds without a call. The
// descriptor stays with the caller, and after an error part of the text may already be in the
// file.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are sent again.
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A file's own fsync does not cover its entry in the folder, so after a create or rename the
// folder is flushed too. This is best effort: a failure here is dropped and the caller still
// reports success, as the file itself is already in place.
void sync_folder(fs::path const& folder) {
  utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

// The new SKILL.md of a fresh folder, flushed.
tl::expected<void, std::string> write_new_file(fs::path const& file, std::string_view text) {
  // O_EXCL makes the call fail if the name exists, so this never overwrites a file. The mode is
  // still narrowed by the process umask.
  utils::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return tl::make_unexpected(utils::last_os_error().message);
  if (auto w = write_all(fd.get(), text); !w) return w;
  // The flush comes first because a write error may surface only there. The descriptor is released
  // as it is closed, so that fd does not close the same number a second time. If the flush fails,
  // close is skipped and fd keeps ownership.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

tl::expected<std::string, std::string> read_text_file(fs::path const& file) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link; links in the folders
  // above it are still followed.
  utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(utils::last_os_error().message);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t const n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text and not per block, because a character of several bytes can lie
  // across the 64 KiB edge between two reads.
  if (!utils::is_valid_utf8(out)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// The rewrite of an installed skill's SKILL.md (the update's file work).
tl::expected<void, std::string> rewrite_skill_manifest(fs::path const& folder, SkillEditRequest const& request) {
  fs::path const file = folder / "SKILL.md";
  // 1. The manifest as it is now.
  auto text = read_text_file(file);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read skill `{}`: {}", request.name, text.error()));
  // The old manifest is needed as more than a check: it is passed to rewritten_skill_md together
  // with the new description and instructions, so a file that does not parse cannot be updated
  // here.
  auto current = parse_skill_md(*text);
  if (!current) return tl::make_unexpected(std::move(current).error());
  // 2. The name as sent, untrimmed.
  if (request.name != current->manifest.name)
    return tl::make_unexpected(std::string("Skill update name does not match its manifest"));
  // 3. The new values.
  std::string const description = trimmed(request.description);
  if (description.empty()) return tl::make_unexpected(std::string("Skill description must not be empty"));
  std::string const instructions = trimmed(request.instructions);
  if (auto ok = check_instructions(instructions); !ok) return tl::make_unexpected(ok.error());
  // 4. The rewritten text, which must read back.
  auto next = rewritten_skill_md(current->manifest, description, instructions);
  if (!next) return tl::make_unexpected(fmt::format("Failed to serialize skill manifest: {}", next.error()));
  // Done before the temporary file exists, so a text that the parser rejects leaves the disk
  // untouched.
  if (auto check = parse_skill_md(*next); !check) return tl::make_unexpected(std::move(check).error());
  // 5. A fresh temporary file, flushed, then renamed over SKILL.md.
  fs::path const temp = sibling_temp_path(file);
  // The temporary file lies beside the target because rename cannot cross file systems. O_EXCL
  // turns a leftover file of the same name into an error instead of reusing it.
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return tl::make_unexpected(
        fmt::format("Failed to create temporary skill file: {}", utils::last_os_error().message));
  // Callers format the message before this runs, so the close and unlink below cannot overwrite
  // the errno it reports. SKILL.md is still the old file on each path that ends here.
  auto fail = [&](std::string message) {
    fd.reset();
    ::unlink(temp.c_str());
    return tl::make_unexpected(std::move(message));
  };
  if (auto w = write_all(fd.get(), *next); !w)
    return fail(fmt::format("Failed to write temporary skill file: {}", w.error()));
  // The contents must be on disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete data. After release, the reset in fail has nothing left to close.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
    return fail(fmt::format("Failed to write temporary skill file: {}", utils::last_os_error().message));
  // The rename replaces the old file in one step, so a reader opens either the full old text or
  // the full new one.
  if (::rename(temp.c_str(), file.c_str()) != 0)
    return fail(fmt::format("Failed to replace skill manifest: {}", utils::last_os_error().message));
  sync_folder(folder);
  return {};
}

}  // namespace

// Takes the values exactly as sent; trimming and content checks come later. Fields other than
// these three are ignored.
tl::expected<SkillEditRequest, std::string> read_skill_edit_request(nlohmann::ordered_json const& value) {
  if (!value.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected an object", value.type_name()));
  SkillEditRequest r;
  // The first entry spells out its type so that the list's element type can be deduced. The order
  // also decides which problem is reported when several fields are wrong.
  for (auto [key, field] : {std::pair<char const*, std::string*>{"name", &r.name},
                            {"description", &r.description},
                            {"instructions", &r.instructions}}) {
    auto it = value.find(key);
    // A field that is present but null gets past this test and fails the next one, with "null" as
    // the type in the message.
    if (it == value.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
      return tl::make_unexpected(
          fmt::format("invalid type: {}, expected a string for field `{}`", it->type_name(), key));
    *field = it->get<std::string>();
  }
  return r;
}

// Finds the folder of an existing skill. Canonical paths need every part to exist, so a missing
// root or skill is an error and nothing is created.
tl::expected<fs::path, std::string> resolve_skill_folder(fs::path const& data_folder, std::string_view name) {
  if (!is_plain_component(name)) return tl::make_unexpected(std::string("Skill target must be a direct child name"));
  std::error_code ec;
  // The root is resolved too, so that both sides of the later comparison have the same form even
  // when the data folder is reached through a link.
  fs::path const root = fs::canonical(data_folder / "agent-skills", ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve Agent skills directory: {}", os_text(ec)));
  fs::path const folder = fs::canonical(root / std::string(name), ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve skill `{}`: {}", name, os_text(ec)));
  // A link agent-skills/x that leads to /srv/y resolves to /srv/y, whose parent is /srv and not
  // the root, so it is refused.
  if (folder.parent_path() != root)
    return tl::make_unexpected(std::string("Skill target is not a direct child of the skills root"));
  return folder;
}

// Does not check the name; the caller must have validated it, as agent_create_skill does. A root
// that already exists is no error, while an existing skill folder is.
tl::expected<fs::path, std::string> create_skill_folder(fs::path const& data_folder, std::string_view name) {
  fs::path const root = data_folder / "agent-skills";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to create Agent skills directory: {}", os_text(ec)));
  fs::path const folder = root / std::string(name);
  // One call both tests for the name and claims it. If two creates race, one gets EEXIST, where a
  // separate existence check could let both through.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno == EEXIST) return tl::make_unexpected(fmt::format("A skill named `{}` already exists", name));
    return tl::make_unexpected(fmt::format("Failed to create skill `{}`: {}", name, utils::last_os_error().message));
  }
  return folder;
}

// Builds a hidden name in the target's own folder. For /d/s/SKILL.md in process 4711, the third
// call gives /d/s/.SKILL.md.tmp-4711-2. It creates nothing, so the caller must open the file
// exclusively.
fs::path sibling_temp_path(fs::path const& target) {
  // Shared by all calls in the process and atomic, so threads get different numbers; the process
  // id keeps running processes apart.
  static std::atomic<std::uint64_t> counter{0};
  std::string const file = target.has_filename() ? target.filename().native() : std::string("skill");
  std::uint64_t const n = counter.fetch_add(1);
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}", file, ::getpid(), n);
}

// All checks on the request come before the first change on disk, so a rejected one leaves no
// folder behind.
tl::expected<SkillDetail, std::string> agent_create_skill(fs::path const& data_folder,
                                                          SkillEditRequest const& request) {
  // 1. The name.
  std::string const name = trimmed(request.name);
  if (!validate_skill_name(name))
    return tl::make_unexpected(
        std::string("Skill name must be kebab-case (a-z, 0-9, '-'), 2-64 chars, not start/end with '-'"));
  // 2. The instructions.
  std::string const instructions = trimmed(request.instructions);
  if (auto ok = check_instructions(instructions); !ok) return tl::make_unexpected(ok.error());
  // 3. The text, which must read back.
  std::string const description = trimmed(request.description);
  auto text = new_skill_md(name, description, instructions);
  if (!text) return tl::make_unexpected(fmt::format("Failed to serialize skill description: {}", text.error()));
  if (auto check = parse_skill_md(*text); !check) return tl::make_unexpected(std::move(check).error());
  // 4. The folder.
  auto folder = create_skill_folder(data_folder, name);
  // From here on the folder is known to be new, since an existing one would have failed. That is
  // why the cleanup below may remove it whole without touching an earlier skill.
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  // 5. SKILL.md; a failure takes the new folder away again.
  if (auto written = write_new_file(*folder / "SKILL.md", *text); !written) {
    // Receives the cleanup's own error, which is dropped so that the answer names the write
    // failure that caused it.
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return tl::make_unexpected(fmt::format("Failed to write skill `{}`: {}", name, written.error()));
  }
  sync_folder(*folder);
  // 6. The answer.
  return get_skill_detail(data_folder, name);
}

tl::expected<SkillDetail, std::string> agent_update_skill(fs::path const& data_folder,
                                                          SkillEditRequest const& request) {
  // The trimmed name serves the lookup, the path and the answer, but the request is passed on
  // unchanged. A name sent as " notes " therefore finds the skill notes and is then refused,
  // because the rewrite compares the name as sent with the manifest.
  std::string const name = trimmed(request.name);
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  auto it = catalog->skills.find(name);
  if (it == catalog->skills.end())
    return tl::make_unexpected(fmt::format("Skill `{}` was not found or is invalid", name));
  // Stops before the folder is resolved, so a built-in skill's files are never opened for editing.
  if (it->second.bundled) return tl::make_unexpected(fmt::format("Bundled skill `{}` cannot be edited", name));
  auto folder = resolve_skill_folder(data_folder, name);
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  if (auto done = rewrite_skill_manifest(*folder, request); !done) return tl::make_unexpected(done.error());
  return get_skill_detail(data_folder, name);
}

// Unlike create and update, this takes the name exactly as given: one with blanks around it is
// looked up with those blanks.
tl::expected<void, std::string> agent_delete_skill(fs::path const& data_folder, std::string_view name) {
  // 1-3. A listed row, not built in.
  auto catalog = runtime::load_agent_skills(data_folder);
  if (!catalog) return tl::make_unexpected(std::move(catalog).error());
  auto const rows = build_skill_list(*catalog);
  auto row = std::find_if(rows.begin(), rows.end(), [&](SkillListEntry const& r) { return r.name == name; });
  if (row == rows.end()) return tl::make_unexpected(fmt::format("Skill `{}` was not found", name));
  if (row->reserved) return tl::make_unexpected(fmt::format("Bundled skill `{}` cannot be deleted", name));
  // 4-5. One plain component whose canonical folder lies directly in the root.
  if (!is_plain_component(name))
    return tl::make_unexpected(std::string("Skill deletion target must be a direct child name"));
  std::error_code ec;
  fs::path const root = fs::canonical(data_folder / "agent-skills", ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve Agent skills directory: {}", os_text(ec)));
  fs::path const folder = fs::canonical(root / std::string(name), ec);
  if (ec) return tl::make_unexpected(fmt::format("Failed to resolve skill `{}`: {}", name, os_text(ec)));
  // The same containment test as in resolve_skill_folder, with messages that speak of deletion. It
  // must stay ahead of the removal, which is recursive and acts on the resolved folder.
  if (folder.parent_path() != root)
    return tl::make_unexpected(std::string("Skill deletion target is not a direct child of the skills root"));
  // 6. The folder and all it holds; links inside are removed, not followed.
  fs::remove_all(folder, ec);
  // The removal is not one step: when it fails midway, entries already deleted stay deleted.
  if (ec) return tl::make_unexpected(fmt::format("Failed to delete skill `{}`: {}", name, os_text(ec)));
  return {};
}

}  // namespace qc::agent::skills
