/*
 * Pins down the runner's rules that can be tried without starting a process: which commands need
 * Python, which hint a failed run gets, the time limit, the child's variables and the request
 * decoder. The functions are called directly with literal values, so no shell, sandbox or work
 * folder has to exist. Three of the tests walk a table and put the row into SCOPED_TRACE, so that
 * a failure names the row that caused it.
 */
#include "core/chat_exec/runner.h"

#include <gtest/gtest.h>

namespace qc::chat_exec {
namespace {

using OJson = nlohmann::ordered_json;

// Characters outside the word set cut the command: "/usr/bin/python3" gives usr, bin and python3,
// while "python-config" and "pip_x" stay whole and match nothing. One ".exe" is taken off, so
// "python3.exe.exe" leaves python3.exe, which is no listed name; "python3." has no digits after
// its dot.
TEST(ChatExecRulesTest, PythonIsNeededByItsWordsOnly) {
  struct Case {
    std::string_view command;
    bool needs;
  };
  Case const cases[] = {
      {"python3.12 -V", true},
      {"pip.exe install x", true},
      {"echo hi && pip3 list", true},
      {"(python -c 1)", true},
      {"/usr/bin/python3 x", true},
      {"python3.", false},
      {"Python -V", false},
      {"python3.1x", false},
      {"mypython", false},
      {"python-config", false},
      {"pip_x", false},
      {"python3.exe.exe", false},
      {"ls|python3.11", true},
      {"echo python2", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(command_needs_python(c.command), c.needs);
  }
}

TEST(ChatExecRulesTest, HintsOfFailedRuns) {
  std::string const folder_hint =
      "This chat belongs to a secure environment project: commands reach only this chat's folder and the project's "
      "folders (read-only ones cannot be changed); every other location is blocked on purpose.";
  std::string const network_hint =
      "This chat belongs to a secure environment project with the network turned off: commands cannot reach the "
      "internet. If the failure looks like a network error, tell the user that instead of retrying.";
  struct Case {
    std::string_view name;
    bool secure;
    bool network;
    std::string_view output;
    std::optional<std::string> hint;
  };
  // The rows also fix which hint wins: "Access is denied." with the network off fits both, and
  // must give the folder hint.
  Case const cases[] = {
      {"a direct run gets none", false, false, "sh: Permission denied", std::nullopt},
      {"a denied write in a project", true, true, "sh: 1: cannot create ../x: Permission denied", folder_hint},
      {"the Windows phrase too", true, false, "Access is denied.", folder_hint},
      {"the Russian phrase too", true, true,
       "\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 \u0434\u043e\u0441\u0442\u0443\u043f\u0435",
       folder_hint},
      {"case matters: lower case is no folder failure", true, false, "access is denied", network_hint},
      {"lower case with the network on gets none", true, true, "access is denied", std::nullopt},
      {"any failure offline", true, false, "curl: (6) Could not resolve host", network_hint},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The os stays "linux" for the Windows and Russian phrases too, so they have to be recognised
    // here as well.
    EXPECT_EQ(failure_hint("linux", c.secure, c.network, c.output), c.hint);
  }
}

TEST(ChatExecRulesTest, TimeLimitAndChildEnvironment) {
  EXPECT_EQ(run_time_limit(std::nullopt), 120u);
  EXPECT_EQ(run_time_limit(0), 1u);
  EXPECT_EQ(run_time_limit(600), 600u);
  EXPECT_EQ(run_time_limit(601), 600u);
  auto const env = chat_exec_child_environment("/c/t");
  // Stops the test on a wrong count, because the fixed positions below would read past the end of
  // a shorter list.
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>{"TMPDIR", "/c/t/.tmp"}));
  EXPECT_EQ(env[4], (std::pair<std::string, std::string>{"PYTHONPATH", "/c/t/.packages"}));
  EXPECT_EQ(env[9], (std::pair<std::string, std::string>{"BUN_INSTALL", "/c/t/.bun"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"TERM", "dumb"}));
}

TEST(ChatExecRequestTest, DecoderRefusesMalformedRequests) {
  auto ok = read_chat_exec_request(OJson::parse(
      R"({"callId":"c","threadId":"t","kind":"script","language":"r","source":"x","timeoutSeconds":5,"extra":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->language, ChatExecLanguage::R);
  EXPECT_EQ(ok->timeoutSeconds, 5u);
  struct Case {
    char const* json;
    std::string_view error;
  };
  // Each row drops or spoils one key of an otherwise good request. -1 and 1.5 are valid JSON
  // numbers, yet must be refused as a wrong type and not rounded or wrapped into an unsigned
  // value.
  Case const cases[] = {
      {R"({"threadId":"t","kind":"command","source":"x"})", "missing field `callId`"},
      {R"({"callId":"c","kind":"command","source":"x"})", "missing field `threadId`"},
      {R"({"callId":"c","threadId":"t","source":"x"})", "missing field `kind`"},
      {R"({"callId":"c","threadId":"t","kind":"command"})", "missing field `source`"},
      {R"({"callId":"c","threadId":"t","kind":"program","source":"x"})", "unknown variant `program` for field `kind`"},
      {R"({"callId":"c","threadId":"t","kind":"script","language":"cobol","source":"x"})",
       "unknown variant `cobol` for field `language`"},
      {R"({"callId":"c","threadId":"t","kind":"command","source":"x","timeoutSeconds":-1})",
       "invalid type for field `timeoutSeconds`"},
      {R"({"callId":"c","threadId":"t","kind":"command","source":"x","timeoutSeconds":1.5})",
       "invalid type for field `timeoutSeconds`"},
      {R"({"callId":1,"threadId":"t","kind":"command","source":"x"})", "invalid type for field `callId`"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_chat_exec_request(OJson::parse(c.json));
    // Has to end the test on an accepted request, since error() may be read only when no value is
    // held.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace qc::chat_exec
