#include "core/agent/policy/replace_through_temp.h"

#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qc::agent::policy {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ask(ReplaceStepHook const& hook, ReplaceStep step) {
  if (!hook) return std::nullopt;
  return hook(step);
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::last_os_error().message;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

tl::expected<void, std::string> move_file_replace(fs::path const& from, fs::path const& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  fs::path const folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

tl::expected<void, ReplaceFailure> replace_through_temp(fs::path const& folder, std::string_view name,
                                                        std::string_view bytes, ReplaceStepHook const& hook) {
  fs::path const target = folder / std::string(name);
  fs::path const temp = folder / (std::string(name) + "." + utils::uuid_v4() + ".tmp");
  auto fail = [&temp](ReplaceStep step, std::string error) {
    ::unlink(temp.c_str());  // a failed removal leaves only a stray temporary name
    return tl::make_unexpected(ReplaceFailure{step, std::move(error)});
  };
  // 1. Create: the name is fresh, so an existing entry (a planted link) is never followed.
  if (auto e = ask(hook, ReplaceStep::Create)) return tl::make_unexpected(ReplaceFailure{ReplaceStep::Create, *e});
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return tl::make_unexpected(ReplaceFailure{ReplaceStep::Create, utils::last_os_error().message});
  // 2. Write every byte.
  if (auto e = ask(hook, ReplaceStep::Write)) return fd.reset(), fail(ReplaceStep::Write, *e);
  if (auto e = write_all(fd.get(), bytes)) return fd.reset(), fail(ReplaceStep::Write, *e);
  // 3. Flush to disk and close.
  if (auto e = ask(hook, ReplaceStep::Sync)) return fd.reset(), fail(ReplaceStep::Sync, *e);
  if (::fsync(fd.get()) != 0) {
    std::string error = utils::last_os_error().message;
    return fd.reset(), fail(ReplaceStep::Sync, std::move(error));
  }
  if (::close(fd.release()) != 0) return fail(ReplaceStep::Sync, utils::last_os_error().message);
  // 4. Move over the target in one step.
  if (auto e = ask(hook, ReplaceStep::Commit)) return fail(ReplaceStep::Commit, *e);
  if (auto moved = move_file_replace(temp, target); !moved) {
    // The rename may have happened before the folder flush failed; then the temporary name is
    // gone already and the unlink does nothing.
    return fail(ReplaceStep::Commit, moved.error());
  }
  return {};
}

}  // namespace qc::agent::policy
