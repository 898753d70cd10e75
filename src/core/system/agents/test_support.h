#pragma once

// A temporary folder for the agent tests, removed with the fixture.

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qc::agents::testing {

// The shared test folder, named for these tests.
class TempDir : public utils::TempDir {
 public:
  TempDir() : utils::TempDir("qc-agents") {}
};

inline void write_text(std::filesystem::path const& path, std::string const& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t mode_of(std::filesystem::path const& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace qc::agents::testing

#include "core/system/agents/agent_env.h"
#include "platform/known_folders/environment.h"

namespace qc::agents::testing {

// A temporary home (<tmp>/home) and configuration folder (<tmp>/config) seen through an
// AgentEnvironment whose machine variables file is <tmp>/etc-environment.
struct AgentHome {
  TempDir tmp;
  platform::FakeEnvironment fake;
  app::SettingsContext settings;
  std::unique_ptr<AgentEnvironment> env;

  AgentHome() {
    fake.set("HOME", (tmp.path() / "home").string())
        .set("XDG_CONFIG_HOME", (tmp.path() / "config").string())
        .set("QUORIX_CHAT_PROFILE_DIR", (tmp.path() / "profile").string())
        .set("PATH", "/usr/bin:/bin");
    settings.environment = &fake;
    std::filesystem::create_directories(tmp.path() / "home");
    reset();
  }
  // A new view of the environment (after changing `fake`).
  void reset() { env = std::make_unique<AgentEnvironment>(settings, tmp.path() / "etc-environment"); }
  [[nodiscard]] std::filesystem::path home() const { return tmp.path() / "home"; }
};

}  // namespace qc::agents::testing
