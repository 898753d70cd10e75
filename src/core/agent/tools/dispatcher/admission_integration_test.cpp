/*
 * Drives admission through a real dispatcher over a temporary folder tree and checks both the
 * outcome and what the gates were asked. The fixture makes one folder a connected root and leaves
 * its sibling outside, so a path alone decides whether a call passes, needs a folder grant or
 * needs approval. Echo bodies return the arguments they were given, which shows what the path
 * policy made of them. Scripted gates supply the answers and record requests and lookups, so a
 * test can also prove that nobody was asked. One test calls approval_preview directly.
 */
#include "core/agent/tools/dispatcher/admission.h"
#include "core/agent/tools/dispatcher/dispatcher.h"
#include "core/agent/tools/dispatcher/scripted_gates.h"

#include "core/agent/policy/fingerprint.h"
#include "core/agent/prompt/mcp_registry.h"
#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::agent::tools {
namespace {

namespace fs = std::filesystem;
using policy::ApprovalResource;
using testing::ScriptedApprovalGate;
using testing::ScriptedFolderGate;

// Builds the expected outcome with the same helper admission uses, so a comparison covers status,
// summary and details at once.
ToolOutcome denied(std::string summary, std::string_view reason) {
  return denied_reason_details(std::move(summary), reason);
}

// Admission through the real dispatcher on a real tree (a working folder and a sibling), with
// scripted gates and bodies that answer what they received.
class AdmissionTest : public ::testing::Test {
 protected:
  // Builds the tree before the context, since the roots and the working folder name directories
  // that must exist when paths are resolved. The built-in bodies are registered first and the echo
  // bodies after them.
  AdmissionTest() {
    fs::create_directories(work() / "sub");
    fs::create_directories(sibling());
    std::ofstream(work() / "a.txt") << "a";
    std::ofstream(sibling() / "s.txt") << "s";
    // HOME points into the temporary tree, so results do not depend on the account that runs the
    // tests.
    env.set("HOME", (dir.path() / "home").string());
    context.gate = &approvals;
    context.folder_gate = &folders;
    context.working_folder = work();
    // Only the working folder is connected. The sibling stays outside until a test grants it.
    context.connected_roots = std::make_shared<ConnectedRoots>(std::vector<ConnectedRoot>{{work(), true}});
    context.environment = &env;
    ToolBodies bodies;
    register_builtin_tool_bodies(bodies);
    // Puts the received arguments into `details`, where a test can read the paths as admission
    // completed them.
    auto echo = [](ToolCallPayload const& call, ToolContext&) {
      return ToolOutcome{ToolOutcomeStatus::Ok, "ran " + call.tool, call.args};
    };
    for (char const* name : {"os.fs.read", "os.fs.write", "os.fs.trash", "os.fs.patch", "os.code.symbols",
                             "os.http.request", "skill.run_script", "os.fs.archive.extract"})
      bodies.add(name, echo);
    bodies.add("os.shell.run", echo);  // the real one is tested on its own
    bodies.add_prefix("mcp.", echo);
    // The `command` argument becomes the text the script guard judges, so a test can choose the
    // verdict; without it the text is "bash run.sh". The skill name "missing" stands for a
    // resolver that fails.
    bodies.set_script_resolver(
        [this](ToolCallPayload const& call, ToolContext&) -> tl::expected<ResolvedScript, ToolOutcome> {
          std::string const skill = call.args.value("skill", "");
          if (skill == "missing") return tl::make_unexpected(error_outcome("Skill `missing` is missing"));
          return ResolvedScript{call.args.value("command", "bash run.sh"), skill, work() / "skills" / skill / "run.sh"};
        });
    dispatcher = std::make_unique<ToolDispatcher>(std::move(bodies));
  }
  fs::path work() const { return dir.path() / "work"; }
  fs::path sibling() const { return dir.path() / "sibling"; }
  // Json::parse throws on malformed text, so a typo in a test's arguments fails that test instead
  // of reaching the dispatcher.
  ToolOutcome dispatch(std::string tool, std::string const& args) {
    return dispatcher->dispatch_agent_tool({std::move(tool), Json::parse(args)}, context);
  }
  // Uses EXPECT because ASSERT needs a function that returns void. The empty request keeps back()
  // from being called on an empty vector after the count has failed.
  policy::ApprovalRequest only_request() {
    EXPECT_EQ(approvals.requests.size(), 1u);
    return approvals.requests.empty() ? policy::ApprovalRequest{} : approvals.requests.back();
  }

  // The context holds plain pointers to the environment and the gates. Members are destroyed in
  // reverse order, so declaring those first keeps them alive longer than the context and the
  // dispatcher, and the directory goes last.
  utils::TempDir dir;
  platform::FakeEnvironment env;
  ScriptedApprovalGate approvals;
  ScriptedFolderGate folders;
  ToolContext context;
  std::unique_ptr<ToolDispatcher> dispatcher;
};

TEST_F(AdmissionTest, CallsInsideTheRootsRunWithoutAQuestion) {
  ToolOutcome const read = dispatch("os.fs.read", R"({"path":"a.txt"})");
  EXPECT_EQ(read.status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(read.details->at("path"), (work() / "a.txt").string()) << "the body gets the resolved path";
  // Neither the file nor its parent folder exists yet, and the path still counts as inside the
  // root.
  EXPECT_EQ(dispatch("os.fs.write", R"({"path":"new/f.txt","content":""})").status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(approvals.requests.empty());
  // With no reason to ask, admission returns before it computes a fingerprint, so no lookup is
  // recorded either.
  EXPECT_TRUE(approvals.remembered_asks.empty());
  EXPECT_TRUE(folders.requests.empty());
}

TEST_F(AdmissionTest, AnApprovalGatedCallAsksAndCanBeRemembered) {
  approvals.fallback = true;
  // Makes the gate keep the fingerprint of an allowed call, which the second call below relies on.
  approvals.remember_on_allow = true;
  EXPECT_EQ(dispatch("os.fs.trash", R"({"paths":["a.txt"]})").status, ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  EXPECT_EQ(request.tool, "os.fs.trash");
  EXPECT_EQ(request.reason, "tool is approval-gated");
  EXPECT_TRUE(request.can_remember);
  EXPECT_EQ(request.affected_resources,
            (std::vector<ApprovalResource>{{"path", (work() / "a.txt").string(), "trash"}}));
  // The fingerprint covers the absolute path and not the "a.txt" that was sent, so it belongs to
  // this one file.
  EXPECT_EQ(request.fingerprint,
            policy::approval_fingerprint("os.fs.trash", Json{{"paths", {(work() / "a.txt").string()}}}));
  EXPECT_EQ(request.preview.dump(), Json({{"count", 1}, {"paths", {(work() / "a.txt").string()}}}).dump());
  // The same call again: remembered, not asked.
  EXPECT_EQ(dispatch("os.fs.trash", R"({"path":"a.txt"})").status, ToolOutcomeStatus::Ok);
  // The second call used `path` where the first used `paths`. Both are completed to the same list
  // of one absolute path, so the fingerprints match and no new question appears.
  EXPECT_EQ(approvals.requests.size(), 1u);
  // One lookup for each call: the first found nothing, the second found the stored approval.
  EXPECT_EQ(approvals.remembered_asks.size(), 2u);
  // Another target is another fingerprint.
  EXPECT_EQ(dispatch("os.fs.trash", R"({"path":"sub"})").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(approvals.requests.size(), 2u);
}

// For this tool a file outside the roots leads to an approval reason and not to a folder request.
// Leaving the roots is the only reason here, so `can_remember` has to be false.
TEST_F(AdmissionTest, AnEscapeWithoutAFolderToAskForCannotBeRemembered) {
  approvals.fallback = true;
  std::string const args = R"({"path":")" + (sibling() / "s.txt").string() + R"("})";
  EXPECT_EQ(dispatch("os.code.symbols", args).status, ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  EXPECT_EQ(request.reason, "one or more paths escape the connected workspace roots");
  EXPECT_FALSE(request.can_remember);
  EXPECT_TRUE(approvals.remembered_asks.empty()) << "never looked up";
  // Plants the fingerprint as if it had been approved earlier. The second call must still ask,
  // which proves that admission does not consult the store for such a call.
  approvals.remembered.insert(request.fingerprint);
  EXPECT_EQ(dispatch("os.code.symbols", args).status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(approvals.requests.size(), 2u);
}

TEST_F(AdmissionTest, TheShellGuardJudgesTheCommandText) {
  approvals.fallback = true;
  EXPECT_EQ(dispatch("os.shell.run", R"({"cmd":"rm","args":["-r","build"]})").status, ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  // The guard's reason comes first because the command is judged before the tool's class is looked
  // at.
  EXPECT_EQ(request.reason, "command may mutate, network, process, or system state; tool is approval-gated");
  // The call gave no `cwd`; the path policy filled in the working folder. Neither "rm" nor its
  // arguments appear in the preview.
  EXPECT_EQ(
      request.preview.dump(),
      Json({{"cwd", work().string()}, {"command", "<shell command omitted>"}, {"arguments", "<arguments omitted>"}})
          .dump());
  EXPECT_EQ(request.affected_resources, (std::vector<ApprovalResource>{{"path", work().string(), "shell_cwd"}}));
  struct Blocked {
    std::string args;
    std::string reason;
  };
  // The cases cover a plain command, a second line hidden behind a harmless first one, a command
  // nested in `sh -c`, and a blank command, which is refused with its own reason.
  for (Blocked const& b :
       {Blocked{R"({"cmd":"rm","args":["-rf","/"]})", "command matches a catastrophic system-destruction pattern"},
        Blocked{R"({"cmd":"ls\nrm -rf ~"})", "command matches a catastrophic system-destruction pattern"},
        Blocked{R"({"cmd":"sh","args":["-c","rm -rf /"]})",
                "command matches a catastrophic system-destruction pattern"},
        Blocked{R"({"cmd":" "})", "command is empty"}}) {
    SCOPED_TRACE(b.args);
    EXPECT_EQ(dispatch("os.shell.run", b.args), denied(b.reason, "command-blocked"));
  }
  // Arguments of the wrong type end the call while they are parsed, before the guard runs, so this
  // is an error and not a denial.
  EXPECT_EQ(dispatch("os.shell.run", R"({"cmd":"ls","args":[1]})"),
            error_outcome("Every `args` value must be a string"));
  // The single request is the one from `rm -r build` at the top of the test.
  EXPECT_EQ(approvals.requests.size(), 1u) << "refused commands ask nobody";
}

TEST_F(AdmissionTest, DenialShapes) {
  // The answers are used in order: first a "no", then a gate that fails. Both end as denials and
  // differ in summary and reason.
  approvals.answers = {false, tl::make_unexpected(std::string("the window is gone"))};
  EXPECT_EQ(dispatch("os.fs.trash", R"({"path":"a.txt"})"), denied("Approval denied", "approval-required"));
  EXPECT_EQ(dispatch("os.fs.trash", R"({"path":"a.txt"})"),
            denied("Approval failed: the window is gone", "approval-failed"));
  // The same pair for the folder gate. Here the failure is a plain error carrying the gate's text,
  // while the "no" is a denial.
  folders.answers = {false, tl::make_unexpected(std::string("no page"))};
  EXPECT_EQ(dispatch("os.fs.read", R"({"path":"../sibling/s.txt"})"),
            denied("Folder access denied for " + sibling().string(), "folder-access-denied"));
  EXPECT_EQ(dispatch("os.fs.read", R"({"path":"../sibling/s.txt"})"), error_outcome("no page"));
  // The path leaves the working folder, passes through the sibling and comes back: `sub/..` is
  // work, the next `..` its parent, `sibling/..` the parent again, then `work/a.txt`. Only where
  // it ends counts, so no grant is needed.
  EXPECT_EQ(dispatch("os.fs.read", R"({"path":"sub/../../sibling/../work/a.txt","x":1})").status,
            ToolOutcomeStatus::Ok);
  EXPECT_EQ(dispatch("os.fs.patch", R"({"patch":"--- ../x\n"})"),
            error_outcome("Patch target must be relative and must not traverse parents: ../x"));
}

TEST_F(AdmissionTest, AGrantedFolderJoinsTheRootsForTheRestOfTheRun) {
  folders.fallback = true;
  ToolOutcome const read = dispatch("os.fs.read", R"({"path":"../sibling/s.txt"})");
  EXPECT_EQ(read.status, ToolOutcomeStatus::Ok);
  // ASSERT stops the test here, because the next lines index the first request.
  ASSERT_EQ(folders.requests.size(), 1u);
  // The gate is asked for the folder that holds the file, not for the file itself.
  EXPECT_EQ(folders.requests[0].path, sibling().string());
  EXPECT_EQ(folders.requests[0].display_name, "sibling");
  // The granted folder is added at the end of the shared list, behind the working folder.
  EXPECT_EQ(context.connected_roots->snapshot().back(), (ConnectedRoot{sibling(), true}));
  EXPECT_TRUE(approvals.requests.empty()) << "a read inside a granted folder needs no approval";
  EXPECT_EQ(dispatch("os.fs.write", R"({"path":"../sibling/t.txt","content":"x"})").status, ToolOutcomeStatus::Ok);
  // The write went to a different file in the same folder and used the earlier grant, so the count
  // stays at one.
  EXPECT_EQ(folders.requests.size(), 1u);
}

TEST_F(AdmissionTest, AGrantedFolderThatVanishesEndsTheCall) {
  class VanishingGate final : public policy::FolderAccessGate {
   public:
    // Deletes the folder and then allows it, so it disappears between the answer and the step that
    // resolves it to a root.
    policy::GateDecision request_folder_access(policy::FolderAccessRequest const& request, std::stop_token) override {
      fs::remove_all(request.path);
      return true;
    }
  } vanishing;
  context.folder_gate = &vanishing;
  ToolOutcome const outcome = dispatch("os.fs.read", R"({"path":"../sibling/s.txt"})");
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Error);
  // Only the start of the message is compared; what follows the folder name is left open.
  EXPECT_TRUE(outcome.summary.starts_with("Could not resolve directory '" + sibling().string() + "'"))
      << outcome.summary;
}

TEST_F(AdmissionTest, McpToolsAndTheAutoApproveFlag) {
  // The two entries differ in their final flag, true for the read-only tool and false for the
  // other. That flag decides which of them needs approval.
  prompt::McpCatalog catalog;
  catalog.entries.push_back({"mcp.srv.read", "srv", "read", std::nullopt, Json::object(), true});
  catalog.entries.push_back({"mcp.srv.write", "srv", "write", std::nullopt, Json::object(), false});
  prompt::McpToolRegistry registry(std::move(catalog), 30);
  // The context keeps only a pointer, so the registry has to live until the last dispatch of the
  // test.
  context.mcp_registry = &registry;
  approvals.fallback = true;
  EXPECT_EQ(dispatch("mcp.srv.read", R"({"q":1})").status, ToolOutcomeStatus::Ok);
  EXPECT_TRUE(approvals.requests.empty()) << "a read-only MCP tool never asks";
  std::string long_text(3000, 'x');
  EXPECT_EQ(dispatch("mcp.srv.write", Json{{"text", long_text}}.dump()).status, ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  EXPECT_EQ(request.reason, "tool is approval-gated");
  EXPECT_EQ(request.affected_resources, (std::vector<ApprovalResource>{{"mcp", "mcp.srv.write", "call"}}));
  std::string const shown = request.preview["args"].get<std::string>();
  // The opening {"text":" takes 9 of the 2000 code points, which leaves 1991 for the x's. The
  // whole text has 3011, so the closing quote and brace are cut off too.
  EXPECT_EQ(shown, R"({"text":")" + std::string(2000 - 9, 'x') + "\u2026");
  context.auto_approve_mcp = true;
  EXPECT_EQ(dispatch("mcp.srv.write", R"({})").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(approvals.requests.size(), 1u) << "auto-approved";
  // The auto-approve flag is still on here, yet it does not make an unregistered tool run.
  EXPECT_EQ(dispatch("mcp.srv.gone", R"({})"), error_outcome("Unknown MCP tool: mcp.srv.gone"));
}

TEST_F(AdmissionTest, ScriptPreviewShowsSixteenRedactedArguments) {
  approvals.fallback = true;
  Json args = Json::array();
  // Twenty arguments go past the limit of 16, and the one at position 3 looks like a password so
  // that redaction shows.
  for (int i = 0; i < 20; ++i) args.push_back(i == 3 ? "--password=hunter2" : "a" + std::to_string(i));
  args[5] = 7;  // not a string: counted, not shown
  EXPECT_EQ(dispatch("skill.run_script", Json{{"skill", "pdf"}, {"script", "run.sh"}, {"args", args}}.dump()).status,
            ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  Json expected_args = Json::array();
  // Position 5 is skipped and nothing moves up to replace it: 15 strings are expected, not 16.
  for (int i = 0; i < 16; ++i) {
    if (i == 5) continue;
    expected_args.push_back(i == 3 ? "<redacted>" : "a" + std::to_string(i));
  }
  // 20 arguments less the 16 positions looked at leaves 4. The number at position 5 is not part of
  // this figure.
  expected_args.push_back("<4 additional arguments omitted>");
  EXPECT_EQ(request.preview.dump(),
            Json({{"skill", "pdf"}, {"script", "run.sh"}, {"argument_count", 20}, {"args", expected_args}}).dump());
  EXPECT_EQ(request.affected_resources,
            (std::vector<ApprovalResource>{{"skill", "pdf", "run_script"},
                                           {"file", (work() / "skills/pdf/run.sh").string(), "execute"}}));
  // The guard refuses the resolved command although the gate would have said yes, so approval
  // cannot override it.
  EXPECT_EQ(dispatch("skill.run_script", R"({"skill":"x","script":"s","command":"bash -c 'rm -rf ~'"})"),
            denied("command matches a catastrophic system-destruction pattern", "command-blocked"));
  // The resolver's own outcome comes back unchanged.
  EXPECT_EQ(dispatch("skill.run_script", R"({"skill":"missing","script":"s"})"),
            error_outcome("Skill `missing` is missing"));
}

TEST_F(AdmissionTest, HttpRequestsShowARedactedUrlAndTheMethod) {
  approvals.fallback = true;
  EXPECT_EQ(dispatch("os.http.request",
                     R"({"url":"https://u:p@Example.com/a?key=secret#f","method":"pöst","headers":{"A":"b"}})")
                .status,
            ToolOutcomeStatus::Ok);
  policy::ApprovalRequest const request = only_request();
  // The user name, password, query and fragment are gone and the host is in lower case. The method
  // is upper-cased beyond ASCII: "ö" becomes "Ö", the bytes C3 96.
  EXPECT_EQ(request.affected_resources,
            (std::vector<ApprovalResource>{{"url", "https://example.com/a", "P\xc3\x96ST"}}));
  // The preview keeps the method as it was sent, while the resource above has it in upper case.
  // The headers are not shown.
  EXPECT_EQ(request.preview.dump(), Json({{"method", "pöst"}, {"url", "https://example.com/a"}}).dump());
  // The literal is split because a hex escape takes in every hex digit after it: "\x9fe" would be
  // read as one escape and not as the byte 9F followed by "e".
  EXPECT_EQ(unicode_upper("stra\xc3\x9f"
                          "e"),
            "STRASSE");
}

TEST_F(AdmissionTest, PreviewsOfTheFileTools) {
  struct Case {
    std::string tool;
    char const* args;
    char const* preview;
  };
  Case const cases[] = {
      {"os.fs.write", R"({"path":"/p","content":"h\u00e9"})", R"({"path":"/p","mode":"replace","byte_count":3})"},
      {"os.fs.write", R"({"path":"/p","content":5,"mode":"append"})",
       R"({"path":"/p","mode":"append","byte_count":0})"},
      {"os.fs.edit", R"({"path":"/p","replaceAll":"yes"})", R"({"path":"/p","replaceAll":false})"},
      {"os.fs.archive.extract", R"({"path":"/a.zip","destination":"/d"})",
       R"({"path":"/a.zip","destination":"/d","overwrite":false,"limits":{"maxEntries":10000,"maxEntryBytes":536870912,"maxTotalBytes":2147483648}})"},
      {"os.fs.patch", R"({"patch":"x","apply":true,"patch_paths":["/w/a"]})", R"({"apply":true,"targets":["/w/a"]})"},
      {"os.fs.trash", R"({"paths":"x"})", R"({"count":0,"paths":[]})"},
      {"os.shell.run", R"({"cmd":"  "})", R"({"command":"  ","arguments":"<arguments omitted>"})"},
      {"os.proc.kill", R"({"pid":5,"signal":"SIGKILL","url":5})", R"({"pid":5,"signal":"SIGKILL"})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.tool);
    // Comparing the dumped text also checks the order of the members.
    EXPECT_EQ(approval_preview({c.tool, Json::parse(c.args)}).dump(), Json::parse(c.preview).dump());
  }
}

// A gate written for the first form of the seam still answers through its older operations.
TEST_F(AdmissionTest, AGateOfTheFirstSeamStillAnswers) {
  // Overrides only the two older operations. Admission calls request_approval, which the base
  // class passes on to await_approval.
  class OldGate final : public policy::AgentDecisionGate {
   public:
    // This form carries only the tool and the joined reason, so those two are what the test can
    // check.
    policy::GateAnswer await_approval(std::string_view tool, std::string_view reason, std::stop_token) override {
      asked.push_back(std::string(tool) + ": " + std::string(reason));
      return policy::GateAnswer::Allowed;
    }
    bool await_folder_access(std::string_view, fs::path const& path, std::stop_token) override {
      folders.push_back(path);
      return true;
    }
    std::vector<std::string> asked;
    std::vector<fs::path> folders;
  } old;
  context.gate = &old;
  // Without a folder gate, ask_folder turns to the decision gate's await_folder_access.
  context.folder_gate = nullptr;
  EXPECT_EQ(dispatch("os.fs.trash", R"({"path":"a.txt"})").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(old.asked, std::vector<std::string>{"os.fs.trash: tool is approval-gated"});
  EXPECT_EQ(dispatch("os.fs.read", R"({"path":"../sibling/s.txt"})").status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(old.folders, std::vector<fs::path>{sibling()});
}

}  // namespace
}  // namespace qc::agent::tools
