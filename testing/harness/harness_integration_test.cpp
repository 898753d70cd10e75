// qc-harness as people and scripts use it: a real process, a data folder, one line per output.

#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"
#include "testing/web-stubs/web_stub.h"
#include "utils/port.h"
#include "utils/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// One finished run: `status` is the exit code, or -1 when popen failed or the process did not exit
// normally; `lines` holds its stdout in the order printed.
struct HarnessRun {
  int status;
  std::vector<nlohmann::json> lines;
};

// The command goes through the shell, so callers put JSON in single quotes and escape shell
// characters themselves. Only stdout is read; stderr stays the test's own. A line that is not JSON
// makes parse throw, which fails the test.
HarnessRun run_harness(std::string const& args) {
  std::string const cmd = std::string(QC_BINARY_DIR) + "/testing/harness/qc-harness " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  HarnessRun r{-1, {}};
  if (!p) return r;
  // fgets stops at a newline or after 65535 characters, so a line within that length is parsed
  // whole and a longer one would arrive in pieces.
  std::array<char, 65536> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.lines.push_back(nlohmann::json::parse(buf.data()));
  // pclose waits for the process to end, so a test may look at what the harness cleaned up as soon
  // as this returns. It gives a wait status, not the exit code: on Linux an exit with 1 comes back
  // as 256.
  int const st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// These runs share one profile folder, so each later run starts from what the earlier ones left.
// The data folder is the `data` child of the folder given to `--data`, and settings.json lies
// beside it.
TEST(HarnessTest, CallsCommandsAgainstAGivenDataFolder) {
  // The process id keeps test processes that run at the same time apart; the removal clears what
  // an earlier process with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("qc-harness-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string const data = " --data " + dir.string() + " ";

  HarnessRun config = run_harness(data + "call get_app_configurations '{}'");
  ASSERT_EQ(config.status, 0);
  ASSERT_FALSE(config.lines.empty());
  EXPECT_EQ(
      config.lines.back(),
      (nlohmann::json{{"kind", "answer"},
                      {"value", {{"data_folder", (dir / "data").string()}, {"autostart_preference", "unmanaged"}}}}));
  // The folder did not exist before the first run, so that run alone wrote the settings file.
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));

  HarnessRun folder = run_harness(data + "call default_data_folder_path");
  ASSERT_EQ(folder.status, 0);
  EXPECT_EQ(folder.lines.back()["value"], (dir / "data").string());

  HarnessRun token = run_harness(data + "call app_token");
  ASSERT_EQ(token.status, 0);
  EXPECT_EQ(token.lines.back()["value"].get<std::string>().size(), 32u);

  HarnessRun bad = run_harness(data + "call update_app_configuration '{\"configuration\":[]}'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines.back()["kind"], "error");

  // The shell must see `\|`: a bare `|` would pipe the harness into a program called `emit`.
  HarnessRun events = run_harness(data + "call plugin:event\\|emit '{\"event\":\"tray-start-server\",\"payload\":1}'");
  ASSERT_EQ(events.status, 0);
  // The event comes just before the answer, so it is looked up from the end, which lets other
  // events precede it. With fewer than two lines the unsigned `size() - 2` would wrap around.
  ASSERT_GE(events.lines.size(), 2u);
  EXPECT_EQ(events.lines[events.lines.size() - 2],
            (nlohmann::json{{"kind", "emit"}, {"event", "tray-start-server"}, {"target", nullptr}, {"payload", 1}}));

  // Exit code 2 is for wrong usage, here a `call` without a command; 1 is for a command that
  // answered an error.
  EXPECT_EQ(run_harness("call").status, 2);
  std::filesystem::remove_all(dir);
}

// The arguments are read as the host's IPC reads them: a key given twice is the host's argument
// error, not its last value, and nothing runs.
TEST(HarnessTest, AKeyGivenTwiceIsRefusedAsTheHostRefusesIt) {
  auto dir = std::filesystem::temp_directory_path() / ("qc-harness-twice-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The folder named in the arguments really exists, so a missing folder cannot be what the
  // command refuses.
  std::filesystem::create_directories(dir / "project");
  std::string const folder = (dir / "project").string();
  std::string const args = R"({"projectId":"p","environment":{"folders":[{"path":")" + folder +
                           R"(","canEdit":true,"canEdit":false}],"network":false}})";
  HarnessRun set = run_harness("--data " + (dir / "home").string() + " call secure_env_set '" + args + "'");
  EXPECT_EQ(set.status, 1);
  ASSERT_FALSE(set.lines.empty());
  // The column of the second key's opening quote.
  std::string const column = std::to_string(args.find(R"("canEdit":false)") + 1);
  // The column depends on the length of the temporary path, so it is computed. Searching with the
  // value `false` skips the first key, whose value is `true`, and adding one turns find's
  // zero-based offset into a column.
  EXPECT_EQ(set.lines.back(), (nlohmann::json{{"kind", "error"},
                                              {"error",
                                               "invalid args for command `secure_env_set`: duplicate key "
                                               "\"canEdit\" at line 1 column " +
                                                   column}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "data" / "secure-environments.json"));

  // Tool mode reports bad arguments as an outcome rather than an error line. In
  // `{"text":"a","text":"b"}` the first pair and its comma fill columns 2 to 12, so the second key
  // opens at 13.
  HarnessRun tool = run_harness(R"(tool reply '{"text":"a","text":"b"}')");
  EXPECT_EQ(tool.status, 1);
  ASSERT_FALSE(tool.lines.empty());
  EXPECT_EQ(
      tool.lines.back()["outcome"],
      (nlohmann::json{{"status", "error"},
                      {"summary", "the arguments are not valid JSON: duplicate key \"text\" at line 1 column 13"}}));
  std::filesystem::remove_all(dir);
}

// The harness's host routes agent turns as the program's does (it used to answer that it knew no
// such command).
TEST(HarnessTest, CallsAgentRunTurnLikeTheProgram) {
  // The request has a `run_id` but no `session_id`. An error that names the missing field can only
  // come from a command that was found and had begun to read its arguments.
  HarnessRun turn = run_harness("call agent_run_turn '{\"request\":{\"run_id\":\"r1\"},\"onEvent\":1}'");
  EXPECT_EQ(turn.status, 1);
  ASSERT_FALSE(turn.lines.empty());
  EXPECT_EQ(
      turn.lines.back(),
      (nlohmann::json{{"kind", "error"},
                      {"error", "invalid args `request` for command `agent_run_turn`: missing field `session_id`"}}));
}

TEST(HarnessTest, TemporaryFolderIsRemoved) {
  HarnessRun token = run_harness("call get_velmo_data_folder_path");
  ASSERT_EQ(token.status, 0);
  // The answer is the data folder inside the profile, so the check is on its parent: the whole
  // profile has to go, not just the data.
  auto const folder = std::filesystem::path(token.lines.back()["value"].get<std::string>());
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path())) << "the temporary profile is gone";
}

TEST(HarnessTest, ToolModeRunsOneCallThroughTheDispatcher) {
  // Without `--approve` the gate denies, so an ok outcome shows that `reply` does not depend on an
  // approval.
  HarnessRun reply = run_harness("tool reply '{\"text\":\"hi\"}'");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.lines.back(),
            (nlohmann::json{{"kind", "outcome"}, {"outcome", {{"status", "ok"}, {"summary", "hi"}}}}));

  HarnessRun allowed = run_harness("tool --approve allow_once os.shell.run '{\"cmd\":\"echo hi; pwd\"}'");
  ASSERT_EQ(allowed.status, 0);
  ASSERT_EQ(allowed.lines.size(), 2u);
  nlohmann::json const& request = allowed.lines[0]["request"];
  EXPECT_EQ(allowed.lines[0]["kind"], "approval_requested");
  EXPECT_EQ(request["tool"], "os.shell.run");
  EXPECT_EQ(request["reason"], "tool is approval-gated");
  EXPECT_EQ(request["can_remember"], true);
  EXPECT_EQ(request["preview"]["command"], "<shell command omitted>");
  // The request names the folder the command would run in. `pwd` must print the same path, and the
  // summary drops the newline that ends its output.
  std::string const folder = request["preview"]["cwd"];
  EXPECT_EQ(allowed.lines[1]["outcome"]["summary"], "hi\n" + folder);
  EXPECT_EQ(allowed.lines[1]["outcome"]["details"], (nlohmann::json{{"exitCode", 0}}));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary working folder is removed";

  HarnessRun denied = run_harness("tool os.shell.run '{\"cmd\":\"echo hi\"}'");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.lines.back()["outcome"], (nlohmann::json{{"status", "denied"},
                                                            {"summary", "Approval denied"},
                                                            {"details", {{"deniedReason", "approval-required"}}}}));

  // After the C++ and JSON escapes the command reads `sh -c "rm -rf /"`. It is refused before the
  // gate is asked, so allow_once changes nothing and the outcome is the only line.
  HarnessRun blocked = run_harness("tool --approve allow_once os.shell.run '{\"cmd\":\"sh -c \\\"rm -rf /\\\"\"}'");
  EXPECT_EQ(blocked.status, 1);
  ASSERT_EQ(blocked.lines.size(), 1u) << "a refused command asks nobody";
  EXPECT_EQ(blocked.lines.back()["outcome"]["details"]["deniedReason"], "command-blocked");

  // An unknown script value and a missing tool name are both usage errors, found before any tool
  // runs.
  EXPECT_EQ(run_harness("tool --approve maybe reply '{}'").status, 2);
  EXPECT_EQ(run_harness("tool").status, 2);
}

TEST(HarnessTest, ToolModeRunsTheFileAndGitToolsOnAFixtureRepository) {
  namespace fs = std::filesystem;
  fs::path const repo = fs::temp_directory_path() / ("qc-harness-repo-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo / "src");
  // The identity is passed on the command line, so the commit does not depend on the git
  // configuration of the machine, and the log check below knows the author.
  std::string const git = "git -C " + repo.string() + " -c user.name=Tester -c user.email=t@example.invalid ";
  ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
  std::FILE* f = std::fopen((repo / "src/a.txt").c_str(), "w");
  std::fputs("alpha\nneedle here\n", f);
  std::fclose(f);
  ASSERT_EQ(std::system((git + "add . && " + git + "commit -q -m 'the first'").c_str()), 0);
  std::string const cwd = " --cwd " + repo.string() + " ";

  HarnessRun grep = run_harness("tool" + cwd + "os.fs.grep '{\"pattern\":\"needle\"}'");
  ASSERT_EQ(grep.status, 0);
  EXPECT_EQ(grep.lines.back()["outcome"], (nlohmann::json{{"status", "ok"}, {"summary", "src/a.txt:2:needle here"}}));

  // In the raw string `\n` stays two characters, which the shell's single quotes keep and the JSON
  // parser turns into newlines. The hunk `@@ -1 +1 @@` swaps the first line only.
  std::string const patch = R"('{"patch":"--- src/a.txt\n+++ src/a.txt\n@@ -1 +1 @@\n-alpha\n+ALPHA\n","apply":true}')";
  HarnessRun applied = run_harness("tool --approve allow_once" + cwd + "os.fs.patch " + patch);
  ASSERT_EQ(applied.status, 0);
  ASSERT_EQ(applied.lines.size(), 2u);
  EXPECT_EQ(applied.lines[0]["request"]["tool"], "os.fs.patch");
  EXPECT_EQ(applied.lines[1]["outcome"]["summary"], "Applied patch to 1 file(s)");
  // Reads the file itself, since the outcome's summary alone would not prove that the patch
  // reached the disk.
  std::FILE* changed = std::fopen((repo / "src/a.txt").c_str(), "r");
  std::array<char, 64> text{};
  ASSERT_NE(std::fgets(text.data(), text.size(), changed), nullptr);
  std::fclose(changed);
  EXPECT_STREQ(text.data(), "ALPHA\n");

  HarnessRun log = run_harness("tool" + cwd + "os.git.log '{}'");
  ASSERT_EQ(log.status, 0);
  std::string const summary = log.lines.back()["outcome"]["summary"];
  // Only the subject, which ends the line, and the author between tabs are compared; the summary
  // is printed if either check fails.
  EXPECT_TRUE(summary.ends_with("\tthe first")) << summary;
  EXPECT_NE(summary.find("\tTester\t"), std::string::npos) << summary;
  fs::remove_all(repo);
}

// The stub server runs in this process and the harness in a child. The child inherits the two
// variables set below through popen; they stay set for later tests in this process.
TEST(HarnessTest, ToolModeFetchesAPageFromAStubServer) {
  qc::testing::WebStub pages;
  pages->Get("/article", [](auto const&, auto& res) {
    res.set_content("<html><head><title>Stub</title></head><body><main><p>Served here.</p></main></body></html>",
                    "text/html");
  });
  ASSERT_TRUE(pages.start());
  // The services' addresses point at a closed loopback port, which the guard refuses: nothing
  // the harness starts can reach a real service.
  ::setenv("QC_WEB_EXA_URL", "http://127.0.0.1:9", 1);
  ::setenv("QC_WEB_WAYBACK_URL", "http://127.0.0.1:9", 1);
  // Exa's address is not a stub: the guard refuses it, so the fetch falls back to the direct
  // request.
  HarnessRun fetched = run_harness(fmt::format("tool --web-stub pages.test={} os.web.fetch '{{\"url\":\"{}\"}}'",
                                               pages.port(), pages.url("/article", "pages.test")));
  ASSERT_EQ(fetched.status, 0) << fetched.lines.back().dump();
  nlohmann::json const& outcome = fetched.lines.back()["outcome"];
  EXPECT_EQ(outcome["summary"], "Served here.");
  EXPECT_EQ(outcome["details"]["title"], "Stub");
  EXPECT_EQ(outcome["details"]["provider"], "direct_http");
  EXPECT_EQ(outcome["details"]["fallbackReason"], "transport_error");

  // The same server without `--web-stub`: the guard refuses the loopback address.
  HarnessRun refused = run_harness(fmt::format("tool os.web.fetch '{{\"url\":\"{}\"}}'", pages.url("/article")));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.lines.back()["outcome"]["summary"], "Host resolves to blocked address 127.0.0.1");
  // The one request is that of the first fetch, so the refused call never got as far as the
  // server.
  EXPECT_EQ(pages.seen().size(), 1u);
}

TEST(HarnessTest, ToolModeRunsASkillsScriptAndSearchesARealCollection) {
  namespace fs = std::filesystem;
  fs::path const dir = fs::temp_directory_path() / ("qc-harness-docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // `--skills` is given the `data` folder, and the skill lies in `agent-skills/<name>` below it.
  fs::path const skill = dir / "data" / "agent-skills" / "notes";
  fs::create_directories(skill / "scripts");
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the harness reads it.
  std::ofstream(skill / "SKILL.md") << "---\nname: notes\ndescription: Takes notes\nrequires_scripts: [hello.sh]\n---\n"
                                       "Run hello.sh.\n";
  // Prints its first argument and the name of its working folder, so the expected `hello you from
  // notes` proves both that `args` arrives and that the script runs in the skill's folder.
  std::ofstream(skill / "scripts" / "hello.sh") << "echo \"hello $1 from $(basename \"$PWD\")\"\n";

  HarnessRun script =
      run_harness("tool --approve allow_once --skills " + (dir / "data").string() +
                  " skill.run_script '{\"skill\":\"notes\",\"script\":\"hello.sh\",\"args\":[\"you\"]}'");
  ASSERT_EQ(script.status, 0) << script.lines.back().dump();
  ASSERT_EQ(script.lines.size(), 2u);
  EXPECT_EQ(script.lines[0]["request"]["affected_resources"].back()["value"],
            (skill / "scripts" / "hello.sh").string());
  EXPECT_EQ(script.lines[1]["outcome"]["summary"], "# notes/hello.sh\nhello you from notes");

  // The scripted model server's embeddings both index the chunks and embed the query.
  auto port = qc::utils::pick_free_port();
  ASSERT_TRUE(port);
  fs::path const model = dir / "sentence-transformer-mini.gguf";
  std::ofstream(model) << "GGUF";
  qc::utils::SpawnOptions options;
  options.argv = {std::string(QC_BINARY_DIR) + "/testing/model-server/qc-model-server",
                  "-m",
                  model.string(),
                  "--port",
                  std::to_string(*port),
                  "--embeddings"};
  options.stdout_mode = qc::utils::Stdio::Null;
  auto server = qc::utils::spawn_process(options);
  ASSERT_TRUE(server);
  // Ended however the test ends, so that no server outlives it.
  struct Stop {
    // Refers to `server`, so it must be declared after it: locals are destroyed in reverse order,
    // also when an ASSERT returns early.
    qc::utils::Child& child;
    ~Stop() { (void)child.kill_tree(std::chrono::milliseconds(2000)); }
  } const stop{*server};
  httplib::Client client("127.0.0.1", *port);
  // Returns an empty vector for a failed request or a status other than 200, which the loop below
  // reads as not ready yet.
  auto embed = [&](std::string const& text) -> std::vector<float> {
    auto res = client.Post("/v1/embeddings", nlohmann::json{{"input", {text}}}.dump(), "application/json");
    if (!res || res->status != 200) return {};
    return nlohmann::json::parse(res->body)["data"][0]["embedding"].get<std::vector<float>>();
  };
  // Ready once it embeds (the state the search needs), or failed once the server ended.
  while (embed("x").empty()) {
    // The assertion holds while the wait succeeds and yields no exit status, that is, while the
    // server still runs. Without it a server that died at once would keep the loop going forever.
    auto ended = server->try_wait();
    ASSERT_TRUE(ended && !*ended) << "the model server ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  qc::vector_db::VectorDbState store{dir / "db"};
  fs::create_directories(store.db_folder);
  // The length of this vector becomes the dimension of the collection, so the chunks and the query
  // have to be embedded by the same server.
  std::vector<float> const purr = embed("cats purr");
  ASSERT_TRUE(qc::vector_db::create_collection(store, "thread-1", static_cast<std::int64_t>(purr.size())));
  // No such file is created on disk; the chunks are inserted directly. The name `Cats` comes back
  // as the citation's source.
  auto file = qc::vector_db::create_file(store, "thread-1", {"/notes/cats.md", "Cats", "md", 20});
  ASSERT_TRUE(file);
  ASSERT_TRUE(qc::vector_db::insert_chunks(store, "thread-1", file->id,
                                           {{"cats purr", purr}, {"dogs bark loudly", embed("dogs bark loudly")}}));

  std::string const docs =
      "tool --collection " + store.db_folder.string() + "=thread-1 --embedding-port " + std::to_string(*port) + " ";
  // The query repeats the first chunk word for word, so with `top_k` 1 that chunk has to win over
  // the one about dogs.
  HarnessRun found = run_harness(docs + "docs.retrieve '{\"query\":\"cats purr\",\"top_k\":1}'");
  ASSERT_EQ(found.status, 0) << found.lines.back().dump();
  // The summary is itself a JSON text inside the outcome, hence the second parse.
  nlohmann::json const result = nlohmann::json::parse(found.lines.back()["outcome"]["summary"].get<std::string>());
  ASSERT_EQ(result["citations"].size(), 1u) << result.dump();
  EXPECT_EQ(result["citations"][0]["text"], "cats purr") << result.dump();
  EXPECT_EQ(result["citations"][0]["source"], "Cats") << result.dump();

  // The collection is the same but no embedding port is given, so the query cannot be embedded and
  // the tool reports an error.
  HarnessRun unindexed =
      run_harness("tool --collection " + store.db_folder.string() + "=thread-1 docs.retrieve '{\"query\":\"cats\"}'");
  EXPECT_EQ(unindexed.status, 1);
  EXPECT_TRUE(unindexed.lines.back()["outcome"]["summary"].get<std::string>().starts_with(
      "The document index is unavailable: the embedding model is not running."));
  fs::remove_all(dir);
}

}  // namespace
