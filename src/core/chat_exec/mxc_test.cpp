/*
 * Pins the results of the sandbox helper's functions: which folders the configuration lists, its
 * exact JSON text and size limit, how replies and probe answers are read, how arguments are quoted
 * and which variables a child gets. Inputs are literal values and a fake environment, and no test
 * starts a process. Where a test has a table of cases, it loops over the rows and puts a scoped
 * trace around each, so a failure names its row.
 */
#include "core/chat_exec/mxc.h"

#include "utils/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::chat_exec {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using Texts = std::vector<std::string>;

// Both keys must be in the document, even for an empty list, because operator[] on a const
// document cannot insert a missing one.
Texts listed(nlohmann::ordered_json const& doc, char const* key) { return doc["filesystem"][key].get<Texts>(); }

// The lists are compared as sequences, so the order of the folders is fixed here as well as their
// choice: the work folder comes first, then the surviving candidates in the order given.
TEST(MxcConfigTest, FoldsTheGrantedFolders) {
  struct Case {
    std::string_view name;
    Paths rw;
    Paths ro;
    Texts expected_rw;
    Texts expected_ro;
  };
  // In the row with three read-only folders, "/p/docs" lies in the granted "/p" and "/w/.tmp" in
  // the work folder "/w", so just "/q" is left. "/wide" stays beside "/w" because the two share
  // letters but no path component.
  Case const cases[] = {
      {"a read-write folder inside the work folder is not listed", {"/w/sub"}, {}, {"/w"}, {}},
      {"one containing the work folder comes after it", {"/p/x", "/"}, {}, {"/w", "/p/x"}, {}},
      {"a containing read-write folder replaces the ones inside it", {"/p/a", "/p/b", "/p"}, {}, {"/w", "/p"}, {}},
      {"the work folder stays first even inside a candidate", {"/"}, {}, {"/w"}, {}},
      {"a read-only folder containing another leaves only itself", {}, {"/usr/bin", "/usr"}, {"/w"}, {"/usr"}},
      {"a read-only folder inside an earlier one is dropped", {}, {"/usr", "/usr/lib"}, {"/w"}, {"/usr"}},
      {"a read-only folder inside a read-write one is dropped",
       {"/p"},
       {"/p/docs", "/w/.tmp", "/q"},
       {"/w", "/p"},
       {"/q"}},
      {"the root is never listed", {"/"}, {"/", "/srv"}, {"/w"}, {"/srv"}},
      {"components, not prefixes, decide", {"/wide"}, {"/usrx", "/usr"}, {"/w", "/wide"}, {"/usrx", "/usr"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    MxcLaunch launch;
    launch.work_folder = "/w";
    launch.readwrite_candidates = c.rw;
    launch.readonly_candidates = c.ro;
    auto const doc = build_mxc_config(launch);
    EXPECT_EQ(listed(doc, "readwritePaths"), c.expected_rw);
    EXPECT_EQ(listed(doc, "readonlyPaths"), c.expected_ro);
  }
}

// Comparing the dumped text rather than parsed values makes a moved, renamed or added key fail.
// This relies on ordered_json, which keeps keys in insertion order.
TEST(MxcConfigTest, DocumentKeepsItsKeyOrderAndNetworkRights) {
  // The values are matched to the members by position, so reordering MxcLaunch would shift them.
  // The value "b=c" checks that an equals sign inside a value survives the joining into "A=b=c".
  MxcLaunch launch{"quorix-1", "echo hi", "/w", "/w", {}, {{"PATH", "/usr/bin"}, {"A", "b=c"}}, {}, 5000, false};
  EXPECT_EQ(
      build_mxc_config(launch).dump(),
      R"({"version":"1.0.0","containerId":"quorix-1","containment":"processcontainer",)"
      R"("lifecycle":{"destroyOnExit":true,"preservePolicy":false},)"
      R"("process":{"commandLine":"echo hi","cwd":"/w","env":["PATH=/usr/bin","A=b=c"],"inheritDefaultEnv":false,"timeout":5000},)"
      R"("filesystem":{"readwritePaths":["/w"],"readonlyPaths":[],"deniedPaths":[]},)"
      R"("fallback":{"allowDaclMutation":false},)"
      R"("network":{"egress":{"default":"deny"},"ingress":{"default":"deny"}},)"
      R"("ui":{"disable":false,"clipboard":"none","injection":false},)"
      R"("processContainer":{"leastPrivilege":false,"capabilities":[],"filesystem":{"enumeratePaths":[]}}})");
  // Turning the network on has to change two places together: the egress default and the
  // capability list.
  launch.network = true;
  auto const open = build_mxc_config(launch);
  EXPECT_EQ(open["network"]["egress"]["default"], "allow");
  EXPECT_EQ(open["processContainer"]["capabilities"], nlohmann::ordered_json::array({"internetClient"}));
}

TEST(MxcConfigTest, EncodingAcceptsExactly30000Characters) {
  MxcLaunch launch{"quorix-1", "", "/w", "/w", {}, {}, {}, 1000, false};
  // An 'x' needs no JSON escape, so each one adds exactly one byte to the size measured with an
  // empty command. Padding with 22500 - base of them therefore hits the limit exactly, however
  // long the fixed part is.
  std::size_t const base = build_mxc_config(launch).dump().size();
  // 22500 bytes of JSON make exactly 30000 Base64 characters; 22501 bytes make 30004.
  launch.command_line = std::string(22500 - base, 'x');
  auto const fits = encode_mxc_config(build_mxc_config(launch));
  // An ASSERT rather than an EXPECT, since the next lines dereference the result and must not run
  // without one.
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), 30000u);
  EXPECT_EQ(utils::base64_decode(*fits).value(), build_mxc_config(launch).dump());
  // Base64 works in groups of three bytes, so this single byte opens a new padded group and adds
  // four characters at once.
  launch.command_line.push_back('x');
  EXPECT_EQ(encode_mxc_config(build_mxc_config(launch)).error(),
            "This command is too long to run in the Linux sandbox. Put it in a script with run_script instead.");
}

TEST(MxcReplyTest, ReadsTheFirstOrTheLastNonBlankLine) {
  struct Case {
    std::string_view name;
    std::string_view out;
    std::optional<MxcReplyError> expected;
  };
  // The code is required and the message is not: a message of 3 still gives a reply with an empty
  // message, while a code of 5 gives no reply at all.
  Case const cases[] = {
      {"a refusal", "\n  {\"error\":{\"code\":\"PolicyValidation\",\"message\":\"no\"}}  \n",
       MxcReplyError{"PolicyValidation", "no"}},
      {"a message that is no text", R"({"error":{"code":"X","message":3}})", MxcReplyError{"X", ""}},
      {"a time-out after the output",
       "partial output\nmore\n\n{\"error\":{\"code\":\"Timeout\",\"message\":\"late\"}}\n",
       MxcReplyError{"Timeout", "late"}},
      {"no reply", "hello\nworld\n", std::nullopt},
      {"blank", " \n\t\n", std::nullopt},
      {"a code that is no text", R"({"error":{"code":5}})", std::nullopt},
      {"an error that is no object", R"({"error":"PolicyValidation"})", std::nullopt},
      {"a reply in the middle is not one", "a\n{\"error\":{\"code\":\"X\"}}\nb\n", std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mxc_reply(c.out), c.expected);
  }
  // Case, underscores, hyphens and spaces go, digits stay. chat_exec_run compares codes in this
  // form, so "Timed-Out 2" would count there as a time-out because it contains "timedout".
  EXPECT_EQ(normalize_reply_code("Policy_Validation"), "policyvalidation");
  EXPECT_EQ(normalize_reply_code("Timed-Out 2"), "timedout2");
}

// No reason means the tier is usable. Otherwise the first warning that is text goes in brackets:
// of [1,"no user namespaces","y"] the number is skipped and "y" is not reached.
TEST(MxcProbeTest, TierSpellingsAndWarningSuffix) {
  struct Case {
    char const* answer;
    std::optional<std::string> reason;
  };
  Case const cases[] = {
      {R"({"tier":"basecontainer"})", std::nullopt},
      {R"({"tier":"BaseContainer","warnings":["x"]})", std::nullopt},
      {R"({"tier":"base_container"})", std::nullopt},
      {R"({"tier":"appcontainer","warnings":[1,"no user namespaces","y"]})",
       "This Linux only offers the 'appcontainer' sandbox tier, which needs administrator setup (no user namespaces)."},
      {R"({"tier":"appcontainer","warnings":[2]})",
       "This Linux only offers the 'appcontainer' sandbox tier, which needs administrator setup."},
      {R"({"tier":"","warnings":["bubblewrap could not create its namespaces: denied"]})",
       "This Linux has no usable process isolation (bubblewrap could not create its namespaces: denied)."},
      {R"({"tier":7})", "This Linux has no usable process isolation."},
      {R"([1,2])", "This Linux has no usable process isolation."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(probe_tier_reason(nlohmann::json::parse(c.answer)), c.reason);
  }
}

// Each failing line changes one thing from the passing call, which shows that no single mark is
// enough. The extra neighbor line fails although all the good lines are still present, so
// unexpected output counts too.
TEST(MxcProbeTest, TestRunMustShowEveryMarkOfIsolation) {
  std::string const good = "QUORIX-LISTED-inside.txt\nQUORIX-DENIED\nQUORIX-NEIGHBOR-work\n";
  EXPECT_TRUE(probe_run_isolated(0, true, good));
  EXPECT_FALSE(probe_run_isolated(0, true, good + "QUORIX-NEIGHBOR-outside.txt\n"));
  EXPECT_FALSE(probe_run_isolated(0, false, good));
  EXPECT_FALSE(probe_run_isolated(1, true, good));
  EXPECT_FALSE(probe_run_isolated(std::nullopt, true, good));
  EXPECT_FALSE(probe_run_isolated(0, true, "QUORIX-LISTED-inside.txt\nQUORIX-LEAK\n"));
}

TEST(MxcQuotingTest, PosixAndWindowsArguments) {
  struct Case {
    std::string_view text;
    std::string_view posix;
    std::string_view windows;
  };
  // POSIX quoting closes the quotes around an apostrophe, writes it escaped and opens them again.
  // Windows quoting doubles backslashes just where a quote follows: in the last row two become
  // four, plus one to escape the quote, while the one after "C:" stays single.
  Case const cases[] = {
      {"/usr/bin/python3", "/usr/bin/python3", "/usr/bin/python3"},
      {"", "''", "\"\""},
      {"with space", "'with space'", "\"with space\""},
      {"it's", "'it'\\''s'", "it's"},
      {"$HOME;rm", "'$HOME;rm'", "$HOME;rm"},
      {"C:\\dir with\\", "'C:\\dir with\\'", "\"C:\\dir with\\\\\""},
      {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "'a\\\\\"b'", "\"a\\\\\\\\\\\"b\""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_posix_argument(c.text), c.posix);
    EXPECT_EQ(quote_windows_argument(c.text), c.windows);
  }
}

// The sandbox environment takes neither SECRET nor the host's "/opt/bin", and TZ, whose value is
// not valid UTF-8, is missing as well. The helper's own launch differs: it keeps the host's PATH
// and TMPDIR.
TEST(MxcEnvironmentTest, BaseEnvironmentAndLaunch) {
  platform::FakeEnvironment host;
  host.set("LANG", "C.UTF-8").set("TZ", "\xff").set("PATH", "/opt/bin:/usr/bin").set("SECRET", "x").set("TMPDIR", "/t");
  EXPECT_EQ(
      sandbox_base_environment("/data/chat/t", {"/py/bin", "/tools"}, host),
      (EnvList{
          {"PATH", "/py/bin:/tools:/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/data/chat/t"}, {"LANG", "C.UTF-8"}}));
  auto const launch = mxc_process_launch("/res/resources/bin/mxc/wxc-exec", "QUJD", host);
  EXPECT_EQ(launch.args, (Texts{"--config-base64", "QUJD"}));
  EXPECT_EQ(launch.cwd, fs::path("/res/resources/bin/mxc"));
  EXPECT_TRUE(launch.clear_env);
  EXPECT_EQ(launch.env, (EnvList{{"PATH", "/opt/bin:/usr/bin"}, {"TMPDIR", "/t"}}));
  EXPECT_EQ(windows_root_dir(host), "C:\\Windows");
  host.set("WINDIR", "D:\\Win");
  EXPECT_EQ(windows_root_dir(host), "D:\\Win");
}

}  // namespace
}  // namespace qc::chat_exec
