#include "core/agent/tools/fs/fs_internal.h"

#include "utils/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "outside the folders this call may reach";

fs::path canonical_or_given(fs::path const& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  return ec ? utils::normalize_path(folder) : real;
}

}  // namespace

ToolRoots::ToolRoots(std::vector<fs::path> const& folders) {
  auto const add = [this](fs::path folder) {
    if (std::any_of(m_folders.begin(), m_folders.end(), [&](Root const& r) { return r.path == folder; })) return;
    // The root itself is the run's own choice and is opened as it stands.
    auto handle = std::make_shared<utils::UniqueFd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int const error = *handle ? 0 : errno;
    m_folders.push_back({std::move(folder), std::move(handle), error});
  };
  // A root is known by its canonical form and by the form given: a root that is itself a link is
  // the run's own choice, and a path may name it either way.
  for (fs::path const& f : folders) {
    if (f.empty() || !f.is_absolute()) continue;
    add(canonical_or_given(f));
    add(utils::normalize_path(f));
  }
}

ToolRoots ToolRoots::of_call(ToolContext const& context, Use use) {
  std::vector<fs::path> folders{context.working_folder};
  if (context.connected_roots)
    for (ConnectedRoot const& root : context.connected_roots->snapshot()) folders.push_back(root.path);
  if (use == Use::Read)
    for (fs::path const& root : context.read_only_roots) folders.push_back(root);
  return ToolRoots(folders);
}

tl::expected<ToolRoots::Rooted, utils::OsError> ToolRoots::locate(fs::path const& path) const {
  // Both sides are normal absolute paths, so a root holds the path when its text leads the
  // path's up to a "/".
  fs::path const normal = utils::normalize_path(path);
  std::string const& text = normal.native();
  Root const* best = nullptr;
  std::size_t rest = 0;  // where the path below the best root starts
  if (normal.is_absolute()) {
    for (Root const& root : m_folders) {
      std::string const& r = root.path.native();
      if (r.empty() || !text.starts_with(r)) continue;
      std::size_t const at = r.back() == '/' ? r.size() : r.size() + 1;
      if (text.size() != r.size() && (r.back() != '/' && text[r.size()] != '/')) continue;
      if (best == nullptr || r.size() > best->path.native().size()) {
        best = &root;
        rest = std::min(at, text.size());
      }
    }
  }
  if (best == nullptr) return tl::make_unexpected(utils::OsError{EXDEV, std::string(kOutside)});
  if (best->error != 0) return tl::make_unexpected(utils::os_error(best->error));
  return Rooted{best->path, fs::path(text.substr(rest)), best->handle->get()};
}

tl::expected<utils::UniqueFd, utils::OsError> ToolRoots::open(fs::path const& path, int flags, mode_t mode) const {
  auto rooted = locate(path);
  if (!rooted) return tl::make_unexpected(std::move(rooted).error());
  return utils::open_beneath(rooted->handle, rooted->relative.native(), flags, mode);
}

tl::expected<utils::ConfinedPlace, utils::OsError> ToolRoots::place(fs::path const& path,
                                                                    utils::MissingFolders missing) const {
  auto rooted = locate(path);
  if (!rooted) return tl::make_unexpected(std::move(rooted).error());
  if (!rooted->relative.has_filename()) return tl::make_unexpected(utils::os_error(EINVAL));
  // One folder at a time from the root, each made when missing and asked to, none of them a link.
  auto opened = utils::open_beneath(rooted->handle, {}, O_RDONLY | O_DIRECTORY);
  if (!opened) return tl::make_unexpected(std::move(opened).error());
  utils::UniqueFd folder = std::move(*opened);
  for (fs::path const& part : rooted->relative.parent_path()) {
    auto next = utils::open_beneath(folder.get(), part.native(), O_RDONLY | O_DIRECTORY);
    if (!next && next.error().code == ENOENT && missing == utils::MissingFolders::Create) {
      if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return tl::make_unexpected(utils::last_os_error());
      next = utils::open_beneath(folder.get(), part.native(), O_RDONLY | O_DIRECTORY);
    }
    if (!next) return tl::make_unexpected(std::move(next).error());
    folder = std::move(*next);
  }
  return utils::ConfinedPlace{std::move(folder), rooted->relative.filename().native()};
}

std::optional<fs::path> open_folder_place(int folder) {
  // The kernel's name for the open folder: where it is now, whatever links led to it.
  char buffer[PATH_MAX];
  std::string const link = "/proc/self/fd/" + std::to_string(folder);
  ssize_t const n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0 || buffer[0] != '/') return std::nullopt;
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

bool ToolRoots::holds_open_folder(int folder) const {
  auto const real = open_folder_place(folder);
  return real && std::any_of(m_folders.begin(), m_folders.end(),
                             [&](Root const& root) { return utils::path_is_inside(*real, root.path); });
}

}  // namespace qc::agent::tools
