/*
 * Rewrites a model's chat template on disk without ever leaving a half-written file under its
 * name. The model id is checked before it becomes part of a path; then the template is read,
 * rewritten in memory, written to a temporary file beside it and moved into place. The text step
 * touches no files and reports when there is nothing to do, in which case nothing is written.
 */
#include "core/vodurid_template/vodurid_template.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <re2/re2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qc::vodurid_template {

namespace fs = std::filesystem;

namespace {

// name['function'] accesses, and the template's hard failure on tool-call arguments that are not
// an object. Compiled once; RE2 matches in linear time whatever the template holds.
RE2 const& pattern_a() {
  // The captured name is what the rewrite repeats; in tool['function'] it is "tool". Only the form
  // with single quotes matches.
  static RE2 const re(R"(\b([A-Za-z_][A-Za-z0-9_]*)\['function'\])");
  return re;
}
RE2 const& pattern_b() {
  // Only the start of the message is fixed, so its ending may vary, and the whitespace-control
  // dashes are optional.
  static RE2 const re(
      R"(\{\{-?\s*raise_exception\("chat_template: tool_calls\[\]\.function\.arguments must be a JSON object[^"]*"\)\s*-?\}\})");
  return re;
}

tl::expected<void, utils::OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest, and it repeats a
    // call that a signal interrupted.
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool is_single_path_component(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool is_windows_single_path_component(std::string_view id) {
  if (!is_single_path_component(id)) return false;
  if (id.find('\\') != std::string_view::npos) return false;
  // "C:x" is refused, but "ab:c" passes, as its second character is no colon.
  bool const drive =
      id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
  return !drive;
}

tl::expected<void, utils::OsError> move_file_replace(fs::path const& from, fs::path const& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(utils::last_os_error());
  // The rename is durable once the folder that holds the name is on disk.
  fs::path const folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return tl::make_unexpected(utils::last_os_error());
  int const rc = ::fsync(dir);
  // Taken before the close, which could change errno; it is used only when the flush failed.
  auto const err = utils::last_os_error();
  ::close(dir);
  if (rc != 0) return tl::make_unexpected(err);
  return {};
}

std::optional<std::string> repaired_template(std::string_view text) {
  // A repaired text still contains ['function'], so without this check each run would wrap it
  // again.
  if (text.starts_with(kMarkerLine)) return std::nullopt;
  if (!RE2::PartialMatch(text, pattern_a())) return std::nullopt;
  std::string out(text);
  // tool['function'] becomes (tool['function'] if tool['function'] else tool). The parentheses
  // make a following ['name'] apply to whichever was chosen.
  RE2::GlobalReplace(&out, pattern_a(), R"((\1['function'] if \1['function'] else \1))");
  RE2::GlobalReplace(&out, pattern_b(), "{{- function['arguments'] | trim -}}");
  return std::string(kMarkerLine) + out;
}

fs::path template_path(fs::path const& data_folder, std::string_view model_id) {
  return data_folder / "vodurid-local" / "models" / fs::path(std::string(model_id)) / "chat_template.jinja";
}

tl::expected<bool, std::string> repair_chat_template(fs::path const& data_folder, std::string_view model_id,
                                                     RepairOptions const& options) {
  // 1. One plain folder name.
  if (!is_single_path_component(model_id)) return tl::make_unexpected(std::string(kInvalidModelId));
  // 2. The template, as UTF-8.
  fs::path const path = template_path(data_folder, model_id);
  auto bytes = utils::read_file(path);
  if (!bytes) {
    // A model without a template is nothing to do, not an error.
    if (bytes.error().code == ENOENT) return false;
    return tl::make_unexpected("Could not read the chat template: " + bytes.error().message);
  }
  if (!utils::is_valid_utf8(*bytes))
    return tl::make_unexpected(std::string("Could not read the chat template: stream did not contain valid UTF-8"));
  // 3-7. Nothing to do, or the new text.
  auto const repaired = repaired_template(*bytes);
  if (!repaired) return false;
  // 8. A fresh file beside the template, flushed, then moved over it in one step.
  fs::path temp = path;
  // Gives chat_template.jinja.<uuid>.tmp in the same folder, because a rename cannot cross file
  // systems.
  temp.replace_extension("jinja." + utils::uuid_v4() + ".tmp");
  auto fail = [&temp](std::string const& error) -> tl::expected<bool, std::string> {
    std::error_code ec;
    fs::remove(temp, ec);
    return tl::make_unexpected("Could not update the chat template: " + error);
  };
  // O_EXCL: the name is fresh, and an existing entry (a planted link) is never followed.
  int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Does not go through fail(), as no file was created here and the name might belong to another.
  if (fd < 0) return tl::make_unexpected("Could not update the chat template: " + utils::last_os_error().message);
  auto written = write_all(fd, *repaired);
  // The bytes must reach the disk before the move, or a crash could leave the template's name on
  // incomplete content.
  if (written && ::fsync(fd) != 0) written = tl::make_unexpected(utils::last_os_error());
  // The file is closed even after a failed write, and the first error is the one kept.
  if (::close(fd) != 0 && written) written = tl::make_unexpected(utils::last_os_error());
  if (!written) return fail(written.error().message);
  if (auto moved = options.move(temp, path); !moved) return fail(moved.error().message);
  QC_LOG_INFO(kLogTarget, "repaired the chat template of Vodurid Local model {}", model_id);
  return true;
}

}  // namespace qc::vodurid_template
