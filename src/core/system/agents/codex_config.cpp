/*
 * Points Codex at the local API server through a profile file that carries a recognisable opening
 * text, and cuts an older marked block out of config.toml. Connecting and the startup check both
 * clear that block before a profile is written; disconnecting deletes the profile first and then
 * clears the block. The block step reports its result as a variant, which the connect and
 * disconnect paths turn into an error string and the startup path turns into log lines. No state
 * is kept between calls: ownership and contents are read from disk again each time.
 */
#include "core/system/agents/codex_config.h"
#include "core/system/agents/log_target.h"

#include "utils/console.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// A missing file comes back as an empty optional inside a successful result, so callers must test
// both levels before using the text.
tl::expected<std::optional<std::string>, std::string> read_text_or_none(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) {
    // read_config_text's own texts already name the path; invalid UTF-8 is a read failure here.
    std::string const& e = text.error();
    // The prefix decides the wording: an error that does not begin this way is reported as bad
    // UTF-8, so rewording read_config_text's messages would change what the user is told here.
    if (e.starts_with("Could not read ")) return tl::make_unexpected(e);
    return tl::make_unexpected("Could not read " + path.string() + ": stream did not contain valid UTF-8");
  }
  return text;
}

// The first backup has no number and the second ends in "-2", so no name ends in "-1".
fs::path backup_name(fs::path const& dir, int n) {
  std::string name(kCodexBackupName);
  if (n > 1) name += "-" + std::to_string(n);
  return dir / name;
}

// write may accept fewer bytes than asked or be interrupted by a signal, so the view shrinks by
// what was taken and the loop goes on until it is empty. On false, errno still holds the cause for
// the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new numbered copy (never over an existing one), flushed, with the original's mode bits.
tl::expected<fs::path, std::string> take_backup(fs::path const& dir, std::string_view text,
                                                std::optional<mode_t> mode) {
  auto failed = [](std::string const& e) { return tl::make_unexpected("Could not back up Codex's config.toml: " + e); };
  for (int n = 1; n <= 999; ++n) {
    fs::path const path = backup_name(dir, n);
    // O_EXCL makes the existence check and the creation one step, so a name taken by another
    // process in the meantime gives EEXIST and the next number is tried. With no known mode the
    // copy is readable by its owner alone.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0600));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failed(utils::last_os_error().message);
    }
    // The copy is flushed before the caller rewrites config.toml, so the old text is on disk by
    // the time the original is replaced.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // The mode given to open is cut down by the umask; with umask 077 a 0640 file would come out
    // as 0600, and fchmod puts the missing bits back.
    if (ok && mode) ok = ::fchmod(fd, *mode) == 0;
    // The error is taken before close and unlink, since either call may overwrite errno.
    auto const err = utils::last_os_error();
    ::close(fd);
    // A half-written copy is deleted, so it cannot be mistaken for a full backup and its number
    // becomes free again.
    if (!ok) {
      ::unlink(path.c_str());
      return failed(err.message);
    }
    return path;
  }
  return failed("too many earlier backups");
}

}  // namespace

// An unset and an empty CODEX_HOME both mean ".codex" under the home directory; a set value has
// its "~" expanded against that same home.
tl::expected<fs::path, std::string> codex_dir(AgentEnvironment const& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  auto value = read_user_env_var(env, "CODEX_HOME");
  if (!value || value->empty()) return *home / ".codex";
  return expand_home(*value, *home);
}

tl::expected<fs::path, std::string> write_codex_profile(fs::path const& dir, std::string_view base_url,
                                                        std::string_view model, bool key_in_use,
                                                        std::optional<std::uint32_t> context_length) {
  fs::path const path = dir / std::string(kCodexProfileFile);
  auto existing = read_text_or_none(path);
  if (!existing) return tl::make_unexpected(std::move(existing).error());
  // Ownership is judged by the opening text alone: a file that starts differently belongs to the
  // user and is not overwritten.
  if (*existing && !(*existing)->starts_with(kCodexProfilePrefix))
    return tl::make_unexpected(path.string() +
                               " already exists and was not written by Quorix Chat. Rename or remove it, then "
                               "connect Codex again.");
  std::string const text = codex_profile_text(base_url, model, key_in_use, context_length);
  // The generated text is parsed before it reaches the disk, so a value that broke the TOML leaves
  // an existing profile as it was.
  if (auto failure = toml_error_message(text))
    return tl::make_unexpected("Quorix Chat built an invalid Codex profile (" + *failure + ")");
  if (auto w = write_file_replacing_with_attributes(path, text, std::nullopt); !w)
    return tl::make_unexpected(std::move(w).error());
  return path;
}

// Works in the order scan, re-read, backup, replace; each step that fails returns before
// config.toml is touched.
LegacyBlockOutcome migrate_legacy_codex_block(fs::path const& dir) {
  fs::path const path = dir / "config.toml";
  auto first = read_text_or_none(path);
  if (!first) return LegacyFailed{first.error()};
  if (!*first) return LegacyNothingToDo{};
  LegacyScan scan = scan_legacy_codex_text(**first);
  switch (scan.kind) {
    case LegacyScan::Kind::NothingToDo:
      return LegacyNothingToDo{};
    case LegacyScan::Kind::Unsafe:
      return LegacyRefused{fmt::format(
          "{} still has settings an earlier Quorix Chat wrote, and they could not be removed safely: {}. Nothing "
          "was changed. Delete the lines from \"{}\" to \"{}\" by hand, then try again.",
          path.string(), scan.reason, kCodexLegacyOpen, kCodexLegacyClose)};
    // The remainder is checked as well as the block, so a file that is broken elsewhere is left
    // for the user to mend.
    case LegacyScan::Kind::InvalidAfter:
      return LegacyRefused{fmt::format(
          "{} would still not be valid TOML after removing Quorix Chat's settings ({}). Nothing was changed. Fix "
          "that line, then try again.",
          path.string(), scan.reason)};
    case LegacyScan::Kind::Removable:
      break;
  }
  // The scan worked on the first read; if the file was edited or deleted since then, writing
  // scan.new_text would undo that change, so the two texts must match byte for byte.
  auto second = read_text_or_none(path);
  if (!second) return LegacyFailed{second.error()};
  if (!*second || **second != **first)
    return LegacyRefused{path.string() +
                         " changed while Quorix Chat was repairing it. Nothing was changed; try again."};
  std::optional<mode_t> mode;
  // The mask keeps the permission bits and drops the file type. If stat fails the mode stays empty
  // and the backup falls back to 0600.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto backup = take_backup(dir, **first, mode);
  if (!backup) return LegacyFailed{backup.error()};
  if (auto w = write_file_replacing_with_attributes(path, scan.new_text, mode); !w) return LegacyFailed{w.error()};
  return LegacyRemoved{*backup, std::move(scan.model), std::move(scan.base_url), scan.env_key};
}

// The profile goes first, so a refusal over config.toml still leaves the profile deleted; a later
// call then has just the block left to deal with.
tl::expected<void, std::string> disconnect_codex_config(fs::path const& dir) {
  fs::path const profile = dir / std::string(kCodexProfileFile);
  auto text = read_text_or_none(profile);
  if (!text) return tl::make_unexpected(std::move(text).error());
  if (*text && (*text)->starts_with(kCodexProfilePrefix)) {
    std::error_code ec;
    fs::remove(profile, ec);
    if (ec) return tl::make_unexpected("Could not delete " + profile.string() + ": " + utils::os_error(ec).message);
  }
  auto outcome = migrate_legacy_codex_block(dir);
  if (auto* r = std::get_if<LegacyRefused>(&outcome)) return tl::make_unexpected(r->message);
  if (auto* f = std::get_if<LegacyFailed>(&outcome)) return tl::make_unexpected(f->error);
  return {};
}

tl::expected<void, std::string> configure_codex(AgentEnvironment& env, ConfigureArgs const& args) {
  auto dir = codex_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());

  utils::SpawnOptions options;
  options.argv = {"codex", "--version"};
  set_agent_path_env(env, options);
  // The gate blocks a connect just when codex runs, exits with success and prints a version that
  // parses as too old. A codex that cannot be started does not stop the set-up.
  if (auto run = utils::run_capture_with(std::move(options)); run && run->status.success()) {
    if (auto version = parse_codex_version(utils::to_utf8_lossy(run->stdout_bytes)))
      if (auto refusal = codex_version_refusal(*version)) return tl::make_unexpected(*refusal);
  }

  // Comes before the profile is written, so a block that cannot be removed ends the connect
  // without leaving a new profile behind.
  auto outcome = migrate_legacy_codex_block(*dir);
  if (auto* r = std::get_if<LegacyRefused>(&outcome)) return tl::make_unexpected(r->message);
  if (auto* f = std::get_if<LegacyFailed>(&outcome)) return tl::make_unexpected(f->error);

  std::string const model = args.model.value_or("");
  // An empty key counts as no key, so the profile then gets no env_key line.
  bool const key_in_use = args.api_key && !args.api_key->empty();
  auto profile = write_codex_profile(*dir, args.api_url, model, key_in_use, args.context_length);
  if (!profile) return tl::make_unexpected(std::move(profile).error());
  QC_LOG_INFO(kCommands, "Codex configured: profile={}, base_url={}, model={}", profile->string(),
              utils::scrub(args.api_url), model);
  return {};
}

tl::expected<void, std::string> disconnect_codex(AgentEnvironment& env) {
  auto dir = codex_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  if (auto r = disconnect_codex_config(*dir); !r) return r;
  QC_LOG_INFO(kLogTargetCodex, "Codex disconnected from Quorix Chat");
  return {};
}

void migrate_codex_config_at_startup(AgentEnvironment const& env) {
  auto dir = codex_dir(env);
  if (!dir) {
    QC_LOG_WARN(kLogTargetCodex, "Could not resolve Codex's directory: {}", dir.error());
    return;
  }
  auto outcome = migrate_legacy_codex_block(*dir);
  if (auto* f = std::get_if<LegacyFailed>(&outcome)) {
    QC_LOG_WARN(kLogTargetCodex, "Could not check Codex's config.toml: {}", f->error);
    return;
  }
  if (auto* r = std::get_if<LegacyRefused>(&outcome)) {
    QC_LOG_WARN(kLogTargetCodex, "{}", r->message);
    return;
  }
  // Refusals and failures have returned by now, so a null here means there was no block, and
  // startup stays silent.
  auto* removed = std::get_if<LegacyRemoved>(&outcome);
  if (removed == nullptr) return;
  QC_LOG_INFO(kLogTargetCodex,
              "Removed Quorix Chat's earlier settings from Codex's config.toml; the previous file is {}",
              removed->backup.string());
  fs::path const profile = *dir / std::string(kCodexProfileFile);
  auto existing = read_text_or_none(profile);
  // An existing profile wins over the old settings. A block that lacked a model or a base URL
  // cannot fill a profile, so its values remain in the backup alone.
  if (!existing || *existing || !removed->model || !removed->base_url) return;
  // The removed block yields no context length, so the profile is written without the two limit
  // lines.
  auto written = write_codex_profile(*dir, *removed->base_url, *removed->model, removed->env_key, std::nullopt);
  if (!written) {
    QC_LOG_WARN(kLogTargetCodex, "Could not write the Codex profile: {}", written.error());
    return;
  }
  QC_LOG_INFO(kLogTargetCodex, "Moved them to the Codex profile {}", written->string());
}

}  // namespace qc::agents
