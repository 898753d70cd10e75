/*
 * Feeds word lists to parse_command_line and checks the typed command or the refusal that comes
 * back. The accepted lines cover a full daemon call, one with defaults and the two other commands;
 * the refused ones sit in a table.
 */
#include "core-process/args.h"

#include <gtest/gtest.h>

namespace qc::core_process {
namespace {

std::vector<std::string> words(std::initializer_list<char const*> list) { return {list.begin(), list.end()}; }

TEST(ArgsTest, ReadsTheDaemonCommandLineTheHostBuilds) {
  auto const args = words({"daemon", "--data-folder", "/d", "--control-port", "0", "--resources-dir",
                           "/r/resources/bin", "--cloudflared-bin", "/r/cloudflared", "--telemetry", "on"});
  auto command = parse_command_line(args);
  ASSERT_TRUE(command) << command.error();
  auto const& d = std::get<DaemonOptions>(*command);
  EXPECT_EQ(d.data_folder, "/d");
  EXPECT_EQ(d.control_port, 0);
  EXPECT_EQ(d.resources_dir, "/r/resources/bin");
  EXPECT_EQ(d.cloudflared_bin, std::filesystem::path("/r/cloudflared"));
  EXPECT_EQ(d.telemetry, Telemetry::On);
}

TEST(ArgsTest, OptionalPartsHaveDefaults) {
  // The word list is a temporary that is gone after this statement. The checks below still hold
  // because the command owns its paths and refers to nothing in the list.
  auto command = parse_command_line(words({"daemon", "--data-folder", "/d/../e"}));
  ASSERT_TRUE(command);
  auto const& d = std::get<DaemonOptions>(*command);
  // The ".." is resolved by text, so neither folder has to exist on the machine that runs the
  // test.
  EXPECT_EQ(d.data_folder, "/e");
  EXPECT_EQ(d.telemetry, Telemetry::Off);
  EXPECT_FALSE(d.cloudflared_bin);
}

TEST(ArgsTest, OtherCommands) {
  auto step = parse_command_line(words({"host-step", "exec", "/x/a b.request.json"}));
  ASSERT_TRUE(step);
  EXPECT_EQ(std::get<HostStepOptions>(*step).request_file, "/x/a b.request.json");
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(*parse_command_line(words({"--version"}))));
}

TEST(ArgsTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // The rows for the port, the telemetry word and the unknown flag carry a valid data folder: a
  // daemon line without one is refused in any case, so the row would prove nothing.
  std::vector<Case> const cases{
      {"nothing", {}},
      {"unknown command", words({"serve"})},
      {"no data folder", words({"daemon", "--telemetry", "on"})},
      {"empty data folder", words({"daemon", "--data-folder", ""})},
      {"flag without value", words({"daemon", "--data-folder"})},
      {"port too large", words({"daemon", "--data-folder", "/d", "--control-port", "70000"})},
      {"port not a number", words({"daemon", "--data-folder", "/d", "--control-port", "12a"})},
      {"telemetry word", words({"daemon", "--data-folder", "/d", "--telemetry", "yes"})},
      {"unknown flag", words({"daemon", "--data-folder", "/d", "--verbose"})},
      {"host-step without exec", words({"host-step", "run", "/x"})},
      {"host-step without file", words({"host-step", "exec"})},
  };
  for (auto const& c : cases) {
    // Adds the row's name to a failure message, as the expectation alone would not tell which row
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_command_line(c.args));
  }
}

}  // namespace
}  // namespace qc::core_process
