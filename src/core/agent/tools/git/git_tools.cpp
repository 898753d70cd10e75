#include "core/agent/tools/git/git_tools.h"

#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "utils/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qc::agent::tools {

namespace {

std::optional<std::string> string_arg(Json const& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

tl::expected<std::vector<std::string>, ToolOutcome> git_tool_arguments(ToolCallPayload const& call) {
  Json const& args = call.args;
  std::string_view const name = call.tool;
  std::vector<std::string> out;
  if (name == "os.git.status") {
    out = {"status", "--porcelain=v1", "--branch"};
  } else if (name == "os.git.log") {
    std::uint64_t const count = get_bounded_count_arg(args, "maxCount", 20, 200);
    // No signature check: it would start the repository's gpg.program.
    out = {"log", "--no-show-signature", "--date=iso-strict", "--pretty=format:%H%x09%an%x09%ad%x09%s",
           fmt::format("--max-count={}", count)};
    if (auto path = string_arg(args, "path")) out.insert(out.end(), {"--", *path});
  } else if (name == "os.git.diff") {
    // After the subcommand: the repository's diff.external and textconv filters stay unused.
    out = {"diff", "--no-ext-diff", "--no-textconv"};
    if (auto it = args.is_object() ? args.find("staged") : args.end();
        args.is_object() && it != args.end() && *it == Json(true))
      out.push_back("--staged");
    if (auto revision = string_arg(args, "revision")) out.insert(out.end(), {"--end-of-options", *revision});
    if (auto path = string_arg(args, "path")) out.insert(out.end(), {"--", *path});
  } else if (name == "os.git.show") {
    auto revision = require_string_arg(args, "revision");
    if (!revision) return tl::make_unexpected(error_outcome(std::move(revision).error()));
    out = {"show",   "--no-ext-diff",   "--no-textconv",    "--no-show-signature",
           "--stat", "--format=fuller", "--end-of-options", *revision};
  } else if (name == "os.git.blame") {
    auto path = require_string_arg(args, "path");
    if (!path) return tl::make_unexpected(error_outcome(std::move(path).error()));
    // blame runs a textconv filter of the repository's attributes too.
    out = {"blame", "--no-textconv", "--", *path};
  } else if (name == "os.git.branch") {
    out = {"branch", "--all", "--no-color"};
  } else {
    return tl::make_unexpected(error_outcome(fmt::format("Unsupported git tool: {}", name)));
  }
  return out;
}

namespace {

// The settings every run takes before the repository's: none of them names a program.
std::vector<std::pair<std::string, std::string>> git_config_overrides(std::vector<std::string> const& filter_drivers) {
  std::vector<std::pair<std::string, std::string>> settings{
      // The file-system monitor hook.
      {"core.fsmonitor", "false"},
      // Hooks (status runs post-index-change when it refreshes the index): nothing can lie below
      // /dev/null. An empty value would not do: git 2.39 then looks for hooks in "/".
      {"core.hooksPath", "/dev/null"},
      // The lazy fetch of a partial clone, and with it the ssh command, the upload-pack program
      // and the credential helper that a remote's settings name: no transport is allowed.
      {"protocol.allow", "never"},
      {"log.showSignature", "false"},
  };
  for (std::string const& driver : filter_drivers) {
    for (char const* command : {"clean", "smudge", "process"})
      settings.emplace_back(fmt::format("filter.{}.{}", driver, command), "");
    // A required filter without a command would fail the command instead of leaving the file as it is.
    settings.emplace_back(fmt::format("filter.{}.required", driver), "false");
  }
  return settings;
}

// The environment of every git run: the overrides through GIT_CONFIG_COUNT, which git reads
// after every config file (and passes on to the git programs it starts), no optional index
// write, and no pager.
std::vector<std::pair<std::string, std::string>> git_environment(std::vector<std::string> const& filter_drivers) {
  auto const settings = git_config_overrides(filter_drivers);
  std::vector<std::pair<std::string, std::string>> env{
      {"GIT_CONFIG_COUNT", std::to_string(settings.size())}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_PAGER", "cat"}};
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
  }
  return env;
}

// The names of the filter drivers whose commands the effective config names (includes and
// conditional includes followed, as git reads them for the command itself). A driver's name is
// free-form, so its commands can only be blanked once it is known.
tl::expected<std::vector<std::string>, ToolOutcome> configured_filter_drivers(std::filesystem::path const& cwd) {
  utils::SpawnOptions options;
  options.argv = {"git", "config", "-z", "--name-only", "--get-regexp", R"(^filter\..+\.(clean|smudge|process)$)"};
  options.env = git_environment({});
  if (!cwd.empty()) options.cwd = cwd;
  auto run = utils::run_capture_with(std::move(options));
  if (!run) return tl::make_unexpected(error_outcome(fmt::format("Could not run git: {}", run.error().message)));
  // 1: no such setting.
  if (run->status.code == 1 && run->stdout_bytes.empty()) return std::vector<std::string>{};
  if (run->status.code != 0)
    return tl::make_unexpected(command_output_outcome_from_texts(
        exit_code_of(run->status), command_output_text(run->stdout_bytes), command_output_text(run->stderr_bytes)));
  std::vector<std::string> drivers;
  std::string_view rest = run->stdout_bytes;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\0');
    std::string_view const key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "filter.<driver>.<command>": the driver is everything between the first and the last dot.
    std::size_t const last = key.rfind('.');
    if (!key.starts_with("filter.") || last == std::string_view::npos || last <= 7) continue;
    std::string driver(key.substr(7, last - 7));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return drivers;
}

}  // namespace

ToolOutcome run_git_tool(ToolCallPayload const& call, ToolContext& context) {
  std::filesystem::path cwd = context.working_folder;
  if (auto folder = string_arg(call.args, "cwd")) cwd = resolve_tool_path(context.working_folder, *folder);
  auto arguments = git_tool_arguments(call);
  if (!arguments) return std::move(arguments).error();
  // The repository is outside input: no program its config, includes or attributes name runs.
  auto drivers = configured_filter_drivers(cwd);
  if (!drivers) return std::move(drivers).error();
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), arguments->begin(), arguments->end());
  return run_program_to_outcome(std::move(argv), cwd, git_environment(*drivers), "Could not run git: ");
}

void register_git_tools(ToolBodies& bodies) { bodies.add_prefix("os.git.", run_git_tool); }

}  // namespace qc::agent::tools
