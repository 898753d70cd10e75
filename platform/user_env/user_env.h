#pragma once

// The environment as a newly opened terminal sees it: the persistent variables of the user and
// of the machine, and the program's own environment. On Linux the user's persistent variables
// live in a file of ours that systemd's user session reads at login,
// <config>/environment.d/60-quorix-chat.conf (<config> is XDG_CONFIG_HOME, else ~/.config),
// read together with the other *.conf files there in name order (a later file wins); changes
// are written to our file only, whole (mode 0600). The machine's variables are read from
// /etc/environment (a setting), never written.
//
// The program's own environment is read through an overlay: a variable removed "from the
// process environment" is hidden there, because changing the real environment while other
// threads read it is not safe.

#include "platform/known_folders/environment.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qc::platform {

inline constexpr std::string_view kUserEnvFileName = "60-quorix-chat.conf";
inline constexpr std::string_view kDefaultMachineEnvFile = "/etc/environment";

enum class EnvScope { User, Machine };

class UserEnvStore {
 public:
  virtual ~UserEnvStore() = default;
  // The stored value, nothing when the variable is not stored, or why the store cannot be read.
  [[nodiscard]] virtual tl::expected<std::optional<std::string>, std::string> read(EnvScope scope,
                                                                                   std::string_view name) const = 0;
  // Stores a user variable (our file only).
  [[nodiscard]] virtual tl::expected<void, std::string> set_user(std::string_view name, std::string_view value) = 0;
  // Removes a user variable from our file; false when our file did not hold it.
  [[nodiscard]] virtual tl::expected<bool, std::string> remove_user(std::string_view name) = 0;
};

// The environment.d store over the folders `env` names.
class FileUserEnvStore final : public UserEnvStore {
 public:
  explicit FileUserEnvStore(Environment const& env,
                            std::filesystem::path machine_file = std::filesystem::path(kDefaultMachineEnvFile));

  [[nodiscard]] tl::expected<std::optional<std::string>, std::string> read(EnvScope scope,
                                                                           std::string_view name) const override;
  [[nodiscard]] tl::expected<void, std::string> set_user(std::string_view name, std::string_view value) override;
  [[nodiscard]] tl::expected<bool, std::string> remove_user(std::string_view name) override;

  // <config>/environment.d, or nothing when neither XDG_CONFIG_HOME nor HOME is set.
  [[nodiscard]] std::optional<std::filesystem::path> user_folder() const;

 private:
  Environment const& m_env;
  std::filesystem::path m_machine_file;
};

// The assignments of an environment.d or /etc/environment text, in order: NAME=VALUE lines,
// '#' comments and blank lines skipped, an optional leading "export ", values in single quotes
// (literal) or double quotes (backslash escapes) or bare (trailing white space trimmed).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_env_assignments(std::string_view text);

// One line NAME=VALUE that parse_env_assignments reads back as the same value; values with
// characters other than letters, digits and _ . / : , + = @ % ~ - are double-quoted.
[[nodiscard]] tl::expected<std::string, std::string> env_assignment_line(std::string_view name, std::string_view value);

// The program's own environment with removals hidden. Thread-safe.
class OverlayEnvironment final : public Environment {
 public:
  explicit OverlayEnvironment(Environment const& base) : m_base(base) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> passwd_home() const override { return m_base.passwd_home(); }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const override;

  void remove(std::string_view name);

 private:
  Environment const& m_base;
  mutable std::mutex m_mutex;
  std::set<std::string, std::less<>> m_removed;
};

}  // namespace qc::platform
