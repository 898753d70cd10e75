/*
 * Resolves each folder from the Environment passed in, except the resource folder, which comes
 * from /proc/self/exe. The configuration and data folders share one helper that takes the XDG
 * variable first and falls back to a path below the user profile. The application folder builds on
 * the configuration folder, and failures travel up as error values. No folder is created or
 * checked for existence.
 */
#include "platform/known_folders/known_folders.h"

#include "utils/os_error.h"

#include <fmt/format.h>

#include <system_error>

namespace qc::platform {
namespace {

namespace fs = std::filesystem;

tl::unexpected<KnownFolderError> not_determined(std::string message) {
  return tl::make_unexpected(KnownFolderError{KnownFolderError::Code::NotDetermined, std::move(message)});
}

// An XDG base-directory variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(Environment const& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

tl::expected<fs::path, KnownFolderError> xdg_or_home(Environment const& env, std::string_view name,
                                                     fs::path const& below_home) {
  // The home is looked up only after the variable fails to give a path, so an absolute XDG value
  // works even for a user with no known home.
  if (auto dir = xdg_dir(env, name)) return *dir;
  auto home = user_profile_dir(env);
  // Joins both reasons, so the message names the XDG variable as well as the missing home.
  if (!home) return not_determined(fmt::format("{} is not set and {}", name, home.error().message));
  return *home / below_home;
}

}  // namespace

tl::expected<fs::path, KnownFolderError> user_profile_dir(Environment const& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.passwd_home()) return fs::path(*home);
  return not_determined("HOME is not set and the user database names no home folder");
}

tl::expected<fs::path, KnownFolderError> roaming_app_data_dir(Environment const& env) {
  return xdg_or_home(env, "XDG_CONFIG_HOME", ".config");
}

tl::expected<fs::path, KnownFolderError> local_app_data_dir(Environment const& env) {
  return xdg_or_home(env, "XDG_DATA_HOME", fs::path(".local") / "share");
}

tl::expected<fs::path, KnownFolderError> runtime_dir(Environment const& env) {
  if (auto dir = xdg_dir(env, "XDG_RUNTIME_DIR")) return *dir;
  return not_determined("XDG_RUNTIME_DIR is not set to an absolute path");
}

tl::expected<fs::path, KnownFolderError> app_config_dir(Environment const& env, std::string_view identifier) {
  auto roaming = roaming_app_data_dir(env);
  if (!roaming) return tl::make_unexpected(std::move(roaming).error());
  // The identifier must be relative: operator/ drops the left side when the right side is an
  // absolute path.
  return *roaming / identifier;
}

tl::expected<fs::path, KnownFolderError> resource_dir() {
  std::error_code ec;
  // The error_code overload reports a failed read through ec instead of throwing.
  fs::path const exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty())
    return tl::make_unexpected(KnownFolderError{
        KnownFolderError::Code::Io, fmt::format("cannot read /proc/self/exe: {}", utils::os_error(ec).message)});
  // /opt/q/bin/app gives /opt/q/bin.
  return exe.parent_path();
}

}  // namespace qc::platform
