#pragma once

// A read-only view of what the process learns from its surroundings: environment
// variables and the user database. Code that locates folders takes one, so that tests
// can point it at temporary folders without touching the real environment.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::platform {

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable's value as raw bytes (not necessarily UTF-8), or nullopt when unset.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;

  // The current user's home folder as the password database records it, if any.
  [[nodiscard]] virtual std::optional<std::string> passwd_home() const = 0;

  // Every variable (name, value), for a child that is given an explicit environment.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> variables() const = 0;
};

// The real process environment (getenv) and password database (getpwuid_r for the real
// user id). The object lives for the whole process.
[[nodiscard]] Environment const& process_environment();

// An environment held in memory, for tests. Starts empty, with no password entry.
class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment& set(std::string name, std::string value);
  FakeEnvironment& unset(std::string_view name);
  FakeEnvironment& set_passwd_home(std::optional<std::string> home);

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> passwd_home() const override;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const override;

 private:
  std::map<std::string, std::string, std::less<>> m_vars;
  std::optional<std::string> m_passwd_home;
};

}  // namespace qc::platform
