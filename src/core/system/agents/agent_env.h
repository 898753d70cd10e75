#pragma once

// The environment the integrations see, as a newly opened terminal would: the user's and the
// machine's persistent variables (platform::UserEnvStore), then the program's own environment
// (through an overlay that hides variables the integrations removed). Everything reads afresh
// on each call.

#include "core/app/commands.h"
#include "platform/known_folders/environment.h"
#include "platform/user_env/user_env.h"
#include "utils/process.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agents {

class AgentEnvironment {
 public:
  // `settings` names the program's environment (the base of the overlay) and identity.
  explicit AgentEnvironment(
      app::SettingsContext const& settings,
      std::filesystem::path machine_env_file = std::filesystem::path(platform::kDefaultMachineEnvFile));

  [[nodiscard]] platform::OverlayEnvironment& process() { return *m_process; }
  [[nodiscard]] platform::OverlayEnvironment const& process() const { return *m_process; }
  [[nodiscard]] platform::UserEnvStore& store() { return *m_store; }
  [[nodiscard]] platform::UserEnvStore const& store() const { return *m_store; }
  // The shell's settings context over the overlay (for the data folder).
  [[nodiscard]] app::SettingsContext const& settings() const { return m_settings; }

 private:
  std::unique_ptr<platform::OverlayEnvironment> m_process;
  std::unique_ptr<platform::UserEnvStore> m_store;
  app::SettingsContext m_settings;
};

// HOME; "environment variable not found", or "environment variable was not valid unicode: "
// followed by the value quoted.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> user_home_dir(AgentEnvironment const& env);

// "~" -> home; "~/rest" -> home/rest; anything else unchanged.
[[nodiscard]] std::filesystem::path expand_home(std::string_view text, std::filesystem::path const& home);
// Trimmed; empty -> nothing; "~" forms under home; otherwise only absolute paths.
[[nodiscard]] std::optional<std::filesystem::path> expand_home_absolute(std::filesystem::path const& home,
                                                                        std::optional<std::string> const& text);

// The program's own variable when it is not blank (untrimmed).
[[nodiscard]] std::optional<std::string> non_empty_env_var(AgentEnvironment const& env, std::string_view name);

using NameLookup = std::function<std::optional<std::string>(std::string_view)>;

// Rule A (a stored user variable): "%NAME%" is replaced by the lookup's value when it knows the
// name, else kept; a "%" without a later "%", or followed directly by "%", stays, and scanning
// goes on after it; after a reference (expanded or not) scanning goes on after its closing "%".
[[nodiscard]] std::string expand_stored_value(std::string_view text, NameLookup const& lookup);
// Rule B (expandable values): "%NAME%" with a non-empty, known name is replaced and scanning
// goes on after it; otherwise the "%" is kept and scanning goes on right after it.
[[nodiscard]] std::string expand_percent_vars(std::string_view text, NameLookup const& lookup);

// The user's stored variable (expanded by rule A from the program's environment, trimmed),
// else the program's own (trimmed); blank counts as unset.
[[nodiscard]] std::optional<std::string> read_user_env_var(AgentEnvironment const& env, std::string_view name);

// The PATH for agent tools: the machine PATH, the user PATH, ~/.local/bin (where npm installs
// user commands), then the program's PATH; split at ":", trimmed, empty entries and exact
// repeats dropped (the first kept). Nothing when the first three are all absent.
[[nodiscard]] std::optional<std::string> agent_search_path(AgentEnvironment const& env);
// The pure merge of the sources above.
[[nodiscard]] std::optional<std::string> merge_search_path(std::vector<std::optional<std::string>> const& sources);

// A child's explicit environment: the program's (overlay) variables, with PATH set to
// agent_search_path when it has a result.
void set_agent_path_env(AgentEnvironment const& env, utils::SpawnOptions& options);

}  // namespace qc::agents
