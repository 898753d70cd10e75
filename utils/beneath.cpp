/*
 * Finds where a path really lies under a root, then reaches it through folder handles instead of
 * by its full name. confined_place joins the two steps: confined_relative judges the path and
 * open_folder_beneath walks to its parent, leaving the last name to the caller. open_beneath
 * serves callers that already hold a folder handle; it tries openat2 and otherwise walks by
 * itself, with a process-wide flag remembering which way works.
 */
#include "utils/beneath.h"

#include "utils/path.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace qc::utils {

namespace fs = std::filesystem;

// The root must exist, or canonical() fails and the answer is nullopt; the tail of `path` may be
// missing.
std::optional<fs::path> confined_relative(fs::path const& root, fs::path const& path) {
  std::error_code ec;
  fs::path const real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path const real = canonicalize_allowing_missing(normalize_path(path));
  if (!real.is_absolute() || !path_is_inside(real, real_root)) return std::nullopt;
  // lexically_relative would give "." here, a name open_folder_beneath refuses, so the root is
  // returned as an empty path.
  if (real == real_root) return fs::path();
  return real.lexically_relative(real_root);
}

tl::expected<UniqueFd, OsError> open_folder_beneath(fs::path const& root, fs::path const& relative,
                                                    MissingFolders missing) {
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd at(::open(root.c_str(), kFolderFlags));
  if (!at) return tl::make_unexpected(last_os_error());
  for (fs::path const& part : relative) {
    std::string const name = part.native();
    if (name.empty()) continue;
    // Iterating an absolute path yields "/" as its first part, so this also refuses a `relative`
    // that is not relative.
    if (name == "." || name == ".." || name == "/") return tl::make_unexpected(os_error(EINVAL));
    int fd = ::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::Create) {
      // EEXIST means someone else made the name in the meantime. The second open then decides, and
      // still refuses a link.
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return tl::make_unexpected(last_os_error());
      fd = ::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (fd < 0) return tl::make_unexpected(last_os_error());
    at = UniqueFd(fd);
  }
  return at;
}

namespace {

// Whether the kernel offers openat2; cleared at the first ENOSYS (an old kernel, or a sandbox
// that filters the call).
std::atomic<bool> g_have_openat2{true};

bool plain_component(std::string_view name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

}  // namespace

tl::expected<UniqueFd, OsError> open_beneath(int folder, std::string_view relative, int flags, mode_t mode) {
  // The components, each checked; empty ones (doubled or trailing slashes) are skipped.
  std::vector<std::string_view> parts;
  // Running to at == size handles an empty last name: "a/" yields "a" and "", after which `at`
  // passes the end. In "a//b" the middle name is empty and skipped.
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view const name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!plain_component(name)) return tl::make_unexpected(os_error(EINVAL));
    parts.push_back(name);
  }
  // The loop drops the empty name before a leading slash, so "/etc" would otherwise be opened as
  // "etc" below the folder.
  if (!relative.empty() && relative.front() == '/') return tl::make_unexpected(os_error(EINVAL));
  flags |= O_CLOEXEC;
  // There is nothing to create or truncate when the folder itself is meant, so those flags are
  // removed.
  if (parts.empty()) {
    // The folder itself, opened anew with the flags asked for.
    int const fd = ::openat(folder, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC));
    if (fd < 0) return tl::make_unexpected(last_os_error());
    return UniqueFd(fd);
  }
  // Relaxed order is enough: a thread that reads an old true just makes one more call that fails
  // with ENOSYS.
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    // Rebuilt from the checked parts, so "a//b/" is passed as "a/b".
    std::string joined;
    joined.reserve(relative.size());
    for (std::string_view const part : parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // Unlike openat, openat2 rejects a mode when nothing is to be created.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    do {
      // EINTR and EAGAIN are treated as passing failures, and the call is repeated.
      fd = ::syscall(SYS_openat2, folder, joined.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only a missing call leads to the fallback. Other errors, such as ELOOP for a link, are the
    // final answer.
    if (errno != ENOSYS) return tl::make_unexpected(last_os_error());
    g_have_openat2.store(false, std::memory_order_relaxed);
  }
  // One component at a time: folders with O_NOFOLLOW | O_DIRECTORY, the last with O_NOFOLLOW.
  UniqueFd at;
  int current = folder;
  // Stops before the last part: for "a/b/c" it opens a and b, and c is opened below with the
  // caller's flags. A single part skips the loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int const fd = ::openat(current, std::string(parts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(last_os_error());
    at = UniqueFd(fd);
    // `current` only borrows the number; `at` keeps the handle open for the next step, and the
    // caller's `folder` stays the caller's.
    current = at.get();
  }
  int const fd = ::openat(current, std::string(parts.back()).c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return tl::make_unexpected(last_os_error());
  return UniqueFd(fd);
}

tl::expected<ConfinedPlace, std::string> confined_place(fs::path const& root, fs::path const& path,
                                                        MissingFolders missing) {
  auto relative = confined_relative(root, path);
  // The root itself has no file name, so it is refused with the same message as a path outside.
  if (!relative || !relative->has_filename())
    return tl::make_unexpected(fmt::format("{} leads outside {}", path.string(), root.string()));
  auto folder = open_folder_beneath(root, relative->parent_path(), missing);
  if (!folder)
    return tl::make_unexpected(fmt::format("cannot open the folder of {}: {}", path.string(), folder.error().message));
  // The final name has not been opened, so it may not exist or may be a link; the caller's next
  // call must deal with that.
  return ConfinedPlace{std::move(*folder), relative->filename().native()};
}

}  // namespace qc::utils
