#include "platform/known_folders/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qc::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not guarantee.
    std::string const key(name);
    char const* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> passwd_home() const override {
    long const hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    // The entry can outgrow the hint (long GECOS fields); grow until it fits, within reason.
    while (buffer.size() <= (1u << 20)) {
      passwd entry{};
      passwd* result = nullptr;
      int const rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
      if (rc == ERANGE) {
        // Starting at 4096, the doubling reaches 1048576, which is still tried; the next step ends
        // the loop with nullopt.
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
      // pw_dir points into buffer, so it must be copied before returning.
      return std::string(result->pw_dir);
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string, std::string>> variables() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view const text(*entry);
      std::size_t const eq = text.find('=');
      // Only the first '=' separates: "A=b=c" gives "A" and "b=c". Entries with no '=' or an empty
      // name are dropped.
      if (eq == std::string_view::npos || eq == 0) continue;
      out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
  }
};

}  // namespace

Environment const& process_environment() {
  static ProcessEnvironment const instance;
  return instance;
}

FakeEnvironment& FakeEnvironment::set(std::string name, std::string value) {
  m_vars.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

FakeEnvironment& FakeEnvironment::unset(std::string_view name) {
  // Removing a name that is not there does nothing.
  if (auto it = m_vars.find(name); it != m_vars.end()) m_vars.erase(it);
  return *this;
}

FakeEnvironment& FakeEnvironment::set_passwd_home(std::optional<std::string> home) {
  m_passwd_home = std::move(home);
  return *this;
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  if (auto it = m_vars.find(name); it != m_vars.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> FakeEnvironment::passwd_home() const { return m_passwd_home; }

std::vector<std::pair<std::string, std::string>> FakeEnvironment::variables() const {
  return {m_vars.begin(), m_vars.end()};
}

}  // namespace qc::platform
