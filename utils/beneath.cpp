#include "utils/beneath.h"

#include "utils/path.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qc::utils {

namespace fs = std::filesystem;

std::optional<fs::path> confined_relative(fs::path const& root, fs::path const& path) {
  std::error_code ec;
  fs::path const real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path const real = canonicalize_allowing_missing(normalize_path(path));
  if (!real.is_absolute() || !path_is_inside(real, real_root)) return std::nullopt;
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
    if (name == "." || name == ".." || name == "/") return tl::make_unexpected(os_error(EINVAL));
    int fd = ::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::Create) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return tl::make_unexpected(last_os_error());
      fd = ::openat(at.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (fd < 0) return tl::make_unexpected(last_os_error());
    at = UniqueFd(fd);
  }
  return at;
}

tl::expected<ConfinedPlace, std::string> confined_place(fs::path const& root, fs::path const& path,
                                                        MissingFolders missing) {
  auto relative = confined_relative(root, path);
  if (!relative || !relative->has_filename())
    return tl::make_unexpected(fmt::format("{} leads outside {}", path.string(), root.string()));
  auto folder = open_folder_beneath(root, relative->parent_path(), missing);
  if (!folder)
    return tl::make_unexpected(fmt::format("cannot open the folder of {}: {}", path.string(), folder.error().message));
  return ConfinedPlace{std::move(*folder), relative->filename().native()};
}

}  // namespace qc::utils
