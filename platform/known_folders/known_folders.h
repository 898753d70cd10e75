#pragma once

// The Linux counterparts of the user's known folders:
//
//   roaming application data   $XDG_CONFIG_HOME, else <user profile>/.config
//   user profile               $HOME, else the password database's home folder
//   local application data     $XDG_DATA_HOME, else <user profile>/.local/share
//   runtime folder             $XDG_RUNTIME_DIR
//   resource folder            the folder of the running executable (/proc/self/exe)
//
// As the XDG base-directory rules say, an XDG variable that is empty or holds a relative
// path is ignored. An empty HOME counts as unset. A folder that cannot be determined is an
// error value, never an exception.

#include "platform/known_folders/environment.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qc::platform {

struct KnownFolderError {
  enum class Code {
    NotDetermined,  // no variable and no fallback names the folder
    Io,             // the system could not tell (e.g. /proc/self/exe unreadable)
  };
  Code code = Code::NotDetermined;
  std::string message;
};

[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> user_profile_dir(Environment const& env);

[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> roaming_app_data_dir(Environment const& env);

[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> local_app_data_dir(Environment const& env);

[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> runtime_dir(Environment const& env);

// The per-application configuration folder: the roaming application-data folder joined
// with the application identifier.
[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> app_config_dir(Environment const& env,
                                                                                   std::string_view identifier);

// The folder that holds the running executable, with links resolved.
[[nodiscard]] tl::expected<std::filesystem::path, KnownFolderError> resource_dir();

}  // namespace qc::platform
