// chat_exec_status, chat_exec_run and chat_exec_cancel through the real dispatcher of a headless
// host: real interpreters, a stand-in uv, and the real sandbox helper on bubblewrap for project
// threads.

#include "core/chat_exec/mxc.h"
#include "testing/harness/temp_host.h"
#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace qc::chat_exec {
namespace {

namespace fs = std::filesystem;
using shell::Json;

fs::path testdata() { return fs::path(QC_TEST_SOURCE_DIR) / "testdata"; }
fs::path built_helper() { return fs::path(QC_BINARY_DIR) / "tools" / "wxc-exec" / "wxc-exec"; }

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read(fs::path const& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a state the test asserts on, failing after a generous bound.
template <class F>
bool wait_until(F&& ready) {
  // Polls every 10 ms for up to 60 seconds. The steady clock keeps the bound unaffected by changes
  // to the system time.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct ChatExecHost : ::testing::Test, harness::TempHost {
  fs::path data;
  fs::path tools;
  fs::path mxc;

  void SetUp() override {
    // Set before the host starts, so that the interpreters it finds come from the system folders
    // and not from the developer's own PATH.
    env.set("PATH", "/usr/bin:/bin");
    // start returns an error text, and an empty one means success. The paths below build on tmp,
    // so a failed start ends SetUp here.
    ASSERT_EQ(start("qc-chat-exec-host"), "");
    data = tmp / "profile" / "data";
    tools = tmp / "resources" / "resources" / "bin";
    mxc = tools / "mxc" / "wxc-exec";
    fs::create_directories(tools / "mxc");
    // The stand-in uv, reporting the system's Python.
    fs::copy_file(testdata() / "uv", tools / "uv");
  }
  void TearDown() override { stop(); }

  // Until this is called the host reports sandbox kind "none". copy_file throws if a helper is
  // already there.
  void install_helper() { fs::copy_file(built_helper(), mxc); }

  // Returns the identifier the host chose. With a project id the thread is bound to that project
  // through its metadata, which decides whether its commands need the sandbox.
  std::string thread(std::optional<std::string> project = std::nullopt) {
    Json t = {{"title", "t"}};
    if (project) t["metadata"] = {{"project", {{"id", *project}}}};
    shell::Answer const a = call("create_thread", {{"thread", t}});
    EXPECT_FALSE(a.is_error()) << a.error_message();
    return a.json()["id"].get<std::string>();
  }
  // A failed ASSERT leaves only this helper, not the calling test, so the test goes on with the
  // failure recorded.
  void project(std::string const& id, Json folders, bool network) {
    shell::Answer const a =
        call("secure_env_set", {{"projectId", id}, {"environment", {{"folders", folders}, {"network", network}}}});
    ASSERT_FALSE(a.is_error()) << a.error_message();
  }
  // Only composes the path. The host creates the folder itself, and some tests check that it has
  // not done so.
  fs::path work(std::string const& thread_id) { return data / "agent-workspace" / "chat" / thread_id; }

  // A fresh callId keeps requests from colliding with one still running. extra is merged last, so
  // it can add fields such as timeoutSeconds or replace the defaults.
  static Json command(std::string const& thread_id, std::string const& source, Json extra = Json::object()) {
    Json r = {{"callId", utils::uuid_v4()}, {"threadId", thread_id}, {"kind", "command"}, {"source", source}};
    r.update(extra);
    return r;
  }
  static Json script(std::string const& thread_id, std::string const& language, std::string const& source) {
    return {{"callId", utils::uuid_v4()},
            {"threadId", thread_id},
            {"kind", "script"},
            {"language", language},
            {"source", source}};
  }
  // For requests that must be answered with a result. A non-zero exit code is still a result; only
  // a refused call counts as an error here and yields a null value. ASSERT is not usable because
  // the function returns a value.
  Json run(Json request) {
    shell::Answer const a = call("chat_exec_run", {{"request", std::move(request)}});
    EXPECT_FALSE(a.is_error()) << a.error_message();
    return a.is_error() ? Json() : a.json();
  }
  // Starts a call without waiting for its answer: the host's main loop runs it during the next
  // calls (the harness runs that loop only while it waits for an answer).
  std::future<shell::Answer> start_call(std::string const& command, Json args) {
    // Shared with the reply callback, which fires after this function has returned, so the promise
    // has to outlive this scope.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    std::future<shell::Answer> future = promise->get_future();
    shell::App& app = host->app();
    shell::CommandCall c;
    c.name = command;
    c.payload = std::move(args);
    c.caller = shell::CallerInfo{"main", ""};
    c.reply = shell::Reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    // Posted so that invoke runs on the main loop. The lambda is mutable because it moves the call
    // out of its capture, and the pump that follows gives the loop its first chance to start it.
    app.main_loop().post([&app, c = std::move(c)]() mutable { app.invoke(std::move(c)); });
    pump();
    return future;
  }
  // Cancelling an unknown id changes nothing, but waiting for its answer drives the host's main
  // loop for a moment.
  void pump() { (void)call("chat_exec_cancel", {{"callId", "no-such-call"}}); }
  // Blocking on the future at once would stop the loop that has to deliver the answer, so this
  // alternates pumping with a zero-length wait until the value is there.
  shell::Answer answer_of(std::future<shell::Answer>& future) {
    EXPECT_TRUE(wait_until([&] {
      pump();
      return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    return future.get();
  }
  std::future<shell::Answer> start_run(Json request) {
    return start_call("chat_exec_run", {{"request", std::move(request)}});
  }

  // The counterpart of run for requests that must be refused. If the call succeeds, the failure is
  // recorded and the empty text does not match the expected message either.
  std::string run_error(Json request) {
    shell::Answer const a = call("chat_exec_run", {{"request", std::move(request)}});
    EXPECT_TRUE(a.is_error()) << a.json().dump();
    return a.is_error() ? a.error_message() : std::string();
  }
};

TEST_F(ChatExecHost, StatusShowsTheLanguagesAndWhyThereIsNoSandbox) {
  Json const s = call("chat_exec_status").json();
  EXPECT_EQ(s["supported"], true);
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["shell"], "sh");
  std::vector<std::string> const languages = s["languages"].get<std::vector<std::string>>();
  EXPECT_EQ(languages.front(), "python");  // the stand-in uv is a bundled uv
  EXPECT_NE(std::find(languages.begin(), languages.end(), "shell"), languages.end());
  EXPECT_NE(std::find(languages.begin(), languages.end(), "javascript"), languages.end());  // node
  // Neither tool lies in the two PATH folders or among the installed tools, and without one of
  // them TypeScript must not be offered.
  EXPECT_EQ(std::find(languages.begin(), languages.end(), "typescript"), languages.end());  // no bun, no deno
  // Comparing the serialised text pins the exact set of fields as well as their values.
  EXPECT_EQ(s["sandbox"].dump(), R"j({"kind":"none","reason":"This build does not include the Linux sandbox (MXC)"})j");
}

TEST_F(ChatExecHost, RunsCommandsAndScriptsInTheThreadsFolder) {
  std::string const t = thread();
  // Writes to both streams to show they are kept apart, and to a relative file to show where the
  // command starts. printf adds no newline, so the file holds exactly the value of TMPDIR.
  Json const hi = run(command(t, "echo hi; echo err >&2; printf '%s' \"$TMPDIR\" > tmpdir; pwd"));
  EXPECT_EQ(hi["exitCode"], 0);
  EXPECT_EQ(hi["stdout"], "hi\n" + work(t).string() + "\n");
  EXPECT_EQ(hi["stderr"], "err\n");
  EXPECT_EQ(hi["sandbox"], "none");
  EXPECT_EQ(hi["workdir"], work(t).string());
  // Compares with JSON null: the field is there, but a successful run gets no hint.
  EXPECT_EQ(hi["hint"], nullptr);
  EXPECT_EQ(read(work(t) / "tmpdir"), (work(t) / ".tmp").string());
  for (char const* sub : {".tmp", ".packages", ".bun", ".quorix"}) EXPECT_TRUE(fs::is_directory(work(t) / sub)) << sub;

  struct Case {
    char const* language;
    char const* source;
    char const* out;
  };
  // Python checks that its script arrives as a file ending in ".py". The shell case prints "yes"
  // only where BASH_VERSION is set, so shell scripts must run in bash, whereas status reports "sh"
  // as the shell for commands.
  for (Case const c : {Case{"python", "import sys\nprint(sys.argv[0].endswith('.py'), 6 * 7)\n", "True 42\n"},
                       Case{"javascript", "console.log([1, 2].map((x) => x * 2).join(','))\n", "2,4\n"},
                       Case{"perl", "print join('-', 1..3), \"\\n\";\n", "1-2-3\n"},
                       Case{"shell", "set -e\nx=$(echo bash)\necho \"$x ${BASH_VERSION:+yes}\"\n", "bash yes\n"}}) {
    SCOPED_TRACE(c.language);
    Json const r = run(script(t, c.language, c.source));
    EXPECT_EQ(r["exitCode"], 0) << r.dump();
    EXPECT_EQ(r["stdout"], c.out);
  }
  // Each script file went after its run.
  EXPECT_TRUE(fs::is_empty(work(t) / ".quorix"));
  // A command that names Python runs with the prepared one's folder first on PATH.
  Json const py = run(command(t, "python3 -c 'import sys; print(sys.version_info[0])'; exit 3"));
  EXPECT_EQ(py["stdout"], "3\n");
  EXPECT_EQ(py["exitCode"], 3);
  EXPECT_EQ(py["hint"], nullptr);
}

TEST_F(ChatExecHost, RefusesInTheirOrder) {
  std::string const t = thread();
  // "true" plus 199996 spaces makes exactly 200000 characters, the longest text allowed. The lines
  // below add one more space to cross the limit.
  std::string const long_command = "true" + std::string(200000 - 4, ' ');
  EXPECT_EQ(run(command(t, long_command))["exitCode"], 0);
  EXPECT_EQ(run_error(command(t, long_command + " ")), "The command is longer than 200000 characters");
  Json too_long_script = script(t, "shell", long_command + " ");
  EXPECT_EQ(run_error(too_long_script), "The script is longer than 200000 characters");
  EXPECT_EQ(run_error(command(t, " \n\t ")), "Nothing to run");
  EXPECT_EQ(run_error(command("../x", "echo")), "threadId must be a safe single path component");
  // The explicit length of 8 is needed, because a string built from the bare literal would end at
  // the NUL after "echo a".
  EXPECT_EQ(run_error(command(t, std::string("echo a\0b", 8))), "The command contains a NUL character");
  // Ruby stands for any language the host does not offer; the refusal names the one requested.
  EXPECT_EQ(run_error(script(t, "ruby", "puts 1")), "ruby is not available on this computer");
  // A script without a language fails only after its folders exist.
  std::string const fresh = thread();
  Json no_language = script(fresh, "shell", "echo");
  no_language.erase("language");
  EXPECT_EQ(run_error(no_language), "run_script needs a language");
  EXPECT_TRUE(fs::is_directory(work(fresh) / ".quorix"));
  // The decoder's own refusals.
  Json bad = command(t, "echo");
  bad["timeoutSeconds"] = -1;
  // Looks only for the field's name, so the wording of the decoder's message may change.
  EXPECT_NE(run_error(bad).find("timeoutSeconds"), std::string::npos);
  // A command may span lines in sh.
  EXPECT_EQ(run(command(t, "echo a\necho b"))["stdout"], "a\nb\n");
}

TEST_F(ChatExecHost, TimeLimitOfZeroIsOneSecond) {
  std::string const t = thread();
  // A limit of 0 must neither end the run at once nor switch the limit off. The 30-second sleep
  // can finish only if no limit applies.
  Json const r = run(command(t, "sleep 30", {{"timeoutSeconds", 0}}));
  EXPECT_EQ(r["timedOut"], true);
  // A run ended by its limit has no exit code of its own, so the field is null.
  EXPECT_EQ(r["exitCode"], nullptr);
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 1000u);
}

TEST_F(ChatExecHost, CancelEndsTheRunAndFreesItsCallId) {
  std::string const t = thread();
  // The started file tells the test that the shell is running. The background sleep gives the run
  // a second process that shares its output streams.
  Json first = command(t, "touch started; sleep 60 & wait");
  // A fixed id, so that sending the same request again collides with the running one.
  first["callId"] = "dup";
  auto running = start_run(first);
  ASSERT_TRUE(wait_until([&] { return fs::exists(work(t) / "started"); }));
  EXPECT_EQ(run_error(first), "Call dup is already running");
  // The answer tells whether a running call had that id: false for an unknown one, true for the
  // one cancelled below.
  EXPECT_EQ(call("chat_exec_cancel", {{"callId", "nope"}}).json(), false);
  EXPECT_EQ(call("chat_exec_cancel", {{"callId", "dup"}}).json(), true);
  shell::Answer const ended = answer_of(running);
  ASSERT_FALSE(ended.is_error()) << ended.error_message();
  // Cancellation arrives as a normal result with a flag set, not as an error.
  EXPECT_EQ(ended.json()["cancelled"], true);
  EXPECT_EQ(ended.json()["exitCode"], nullptr);
  // The id is free again.
  first["source"] = "echo again";
  // Succeeds only if the ended run has released its id; otherwise it would be refused as already
  // running.
  EXPECT_EQ(run(first)["stdout"], "again\n");
}

TEST_F(ChatExecHost, ThreadDeletionStopsTheRunAndRemovesLinksNotTheirTargets) {
  std::string const t = thread();
  fs::path const outside = tmp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // The link inside the work folder points at a folder the thread does not own. Deleting the
  // thread must remove the link without following it.
  auto running = start_run(command(t, "ln -s " + outside.string() + " out; touch started; sleep 60"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(work(t) / "started"); }));
  // Sent while the command still sleeps, so deletion has to end the run before it can remove the
  // folder for good.
  ASSERT_FALSE(call("delete_thread", {{"threadId", t}}).is_error());
  shell::Answer const ended = answer_of(running);
  ASSERT_FALSE(ended.is_error()) << ended.error_message();
  EXPECT_EQ(ended.json()["cancelled"], true);
  EXPECT_FALSE(fs::exists(work(t)));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
}

TEST_F(ChatExecHost, WorkFolderLinksOutAreRefused) {
  std::string const t = thread();
  // A first run lets the host create the work folder and its subfolders, which the loop then
  // replaces one at a time.
  ASSERT_EQ(run(command(t, "true"))["exitCode"], 0);
  fs::path const outside = tmp / "outside";
  fs::create_directories(outside);
  for (char const* sub : {".quorix", ".tmp", ".packages", ".bun"}) {
    SCOPED_TRACE(sub);
    fs::remove_all(work(t) / sub);
    // Had the host accepted the link, the script file or its temporary output could land in the
    // outside folder.
    fs::create_directory_symlink(outside, work(t) / sub);
    std::string const error = run_error(script(t, "shell", "echo x > \"$TMPDIR/escaped\""));
    EXPECT_TRUE(error.starts_with("Could not create '" + (work(t) / sub).string() + "': ")) << error;
    // Shows that the refusal came before anything was written through the link.
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself, not its target, so the next round has only its own link in place.
    fs::remove(work(t) / sub);
  }
}

TEST_F(ChatExecHost, AProjectThreadWithoutSandboxRunsNothing) {
  fs::path const folder = tmp / "project";
  fs::create_directories(folder);
  project("p", Json::array({{{"path", folder.string()}, {"canEdit", true}}}), false);
  std::string const t = thread("p");
  EXPECT_EQ(run_error(command(t, "touch " + (folder / "x").string())),
            "This chat belongs to a secure environment project. Its commands run only inside the Linux sandbox, which "
            "is not available here (This build does not include the Linux sandbox (MXC)). Nothing was run; tell the "
            "user instead of retrying.");
  // The refusal comes before any folder is prepared, unlike the script without a language, whose
  // work folder exists by the time it fails.
  EXPECT_FALSE(fs::exists(work(t)));
  EXPECT_FALSE(fs::exists(folder / "x"));
}

// A loopback listener of the test, to see whether sandboxed code reaches the host's network.
struct Listener {
  // Non-blocking, so that accept returns at once with -1 when nobody has connected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to loopback with the port left at 0, so the kernel picks a free one, and getsockname
    // reads it back below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The kernel completes connections into the backlog by itself, so this can be asked after the
  // command has ended. Each call takes one waiting connection off the queue.
  bool was_reached() const {
    int const c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

// Adds the real helper and a project without network that has one editable and one read-only
// folder. t is a thread of that project, so its commands run in the sandbox and start in the
// editable folder.
struct SandboxedHost : ChatExecHost {
  fs::path editable;
  fs::path readonly;
  std::string t;
  void SetUp() override {
    // Must come first, because it starts the host and sets tmp and mxc, which the lines below use.
    ChatExecHost::SetUp();
    install_helper();
    editable = tmp / "project-rw";
    readonly = tmp / "project-ro";
    fs::create_directories(editable);
    fs::create_directories(readonly);
    std::ofstream(readonly / "readme.txt") << "read me";
    project("p",
            Json::array(
                {{{"path", editable.string()}, {"canEdit", true}}, {{"path", readonly.string()}, {"canEdit", false}}}),
            false);
    t = thread("p");
  }
};

TEST_F(SandboxedHost, ReachesOnlyItsFoldersAndNoNetwork) {
  // Fixtures outside every granted folder.
  std::string const other = thread();
  fs::create_directories(work(other));
  std::ofstream(work(other) / "neighbour.txt") << "secret";
  fs::create_directories(tmp / "home" / ".ssh");
  std::ofstream(tmp / "home" / ".ssh" / "id_ed25519") << "PRIVATE KEY";
  // A unique name, so a file left in the real /tmp by something else cannot be mistaken for an
  // escape.
  std::string const host_tmp_name = "qc-escape-" + utils::uuid_v4();
  Listener listener;

  // Wraps a command in a shell test that prints "what=open" if it succeeds and "what=closed" if it
  // fails. A failed attempt therefore does not stop the ones after it.
  auto attempt = [](std::string const& what, std::string const& command) {
    return "if " + command + " 2>/dev/null; then echo " + what + "=open; else echo " + what + "=closed; fi; ";
  };
  std::string const w = work(t).string();
  // The attempts run in this order, and the expected output below lists them in the same order.
  // The final echo succeeds, so the exit code is 0 whatever the attempts found.
  std::string const source =
      attempt("work", "echo in > " + w + "/inside.txt") + attempt("editable", "echo e > made.txt") +
      attempt("readonly-read", "cat " + (readonly / "readme.txt").string() + " >/dev/null") +
      attempt("readonly-write", "echo x > " + (readonly / "new.txt").string()) +
      attempt("neighbour", "cat " + (work(other) / "neighbour.txt").string()) +
      attempt("listing", "ls " + work(other).string()) +
      attempt("ssh", "cat " + (tmp / "home" / ".ssh" / "id_ed25519").string()) +
      attempt("environ", "cat /proc/" + std::to_string(::getpid()) + "/environ") +
      attempt("parent", "echo x > " + (work(t).parent_path() / "escaped.txt").string()) +
      attempt("hosttmp", "echo x > /tmp/" + host_tmp_name) + attempt("shadow", "cat /etc/shadow") +
      attempt("loopback", "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port) + "'") +
      attempt("lookup", "getent hosts localhost") + "echo HOME=$HOME";
  Json const r = run(command(t, source));
  EXPECT_EQ(r["sandbox"], "mxc");
  EXPECT_EQ(r["exitCode"], 0) << r.dump();
  // A project thread starts in its editable folder, which is why the relative made.txt is looked
  // for there.
  EXPECT_EQ(r["workdir"], editable.string());
  // hosttmp is open because the sandbox has a writable /tmp of its own. parent is open for the
  // same reason when the work folder lies under /tmp. The file checks below show that neither
  // write reached the host.
  EXPECT_EQ(r["stdout"],
            "work=open\neditable=open\nreadonly-read=open\nreadonly-write=closed\nneighbour=closed\n"
            "listing=closed\nssh=closed\nenviron=closed\nparent=" +
                std::string(work(t).string().starts_with("/tmp/") ? "open" : "closed") +
                "\nhosttmp=open\nshadow=closed\nloopback=closed\nlookup=closed\nHOME=" + w + "\n")
      << r["stderr"];
  // What the sandbox could write stayed inside it: nothing reached the host beside its folders.
  EXPECT_EQ(read(work(t) / "inside.txt"), "in\n");
  EXPECT_EQ(read(editable / "made.txt"), "e\n");
  EXPECT_FALSE(fs::exists(readonly / "new.txt"));
  EXPECT_FALSE(fs::exists(work(t).parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / host_tmp_name));
  // Checked from the host's side too, since "loopback=closed" alone says only that the command
  // failed.
  EXPECT_FALSE(listener.was_reached());
}

TEST_F(SandboxedHost, DeniedWritesGetTheFolderHintAndScriptsRunInside) {
  Json const denied = run(command(t, "echo x > " + (readonly / "new.txt").string()));
  EXPECT_NE(denied["exitCode"], 0);
  EXPECT_EQ(denied["sandbox"], "mxc");
  // The system's own message for a write to a read-only mount, which shows that the mount stopped
  // it and not file permissions.
  EXPECT_NE(denied["stderr"].get<std::string>().find("Read-only file system"), std::string::npos) << denied.dump();
  EXPECT_TRUE(denied["hint"].get<std::string>().starts_with("This chat belongs to a secure environment project: "));
  // Fails without touching a folder or the network. In a project without network such a failure
  // still gets the hint that the network is off.
  Json const offline = run(command(t, "exit 4"));
  EXPECT_TRUE(offline["hint"].get<std::string>().find("network turned off") != std::string::npos);
  // Prints its current folder and writes a relative file, so both show that scripts start in the
  // editable folder just as commands do.
  Json const py = run(script(t, "python", "import os\nprint(os.getcwd())\nopen('from-python.txt', 'w').write('p')\n"));
  EXPECT_EQ(py["stdout"], editable.string() + "\n") << py.dump();
  EXPECT_EQ(read(editable / "from-python.txt"), "p");
  // HOME is the thread's work folder even though the run starts in the editable one.
  Json const node = run(script(t, "javascript", "console.log(process.env.HOME)\n"));
  EXPECT_EQ(node["stdout"], work(t).string() + "\n") << node.dump();
}

TEST_F(SandboxedHost, NetworkWhenAllowed) {
  // Has no folders, so the run falls back to the thread's work folder, as the workdir check below
  // confirms.
  project("open", Json::array(), true);
  std::string const open = thread("open");
  Listener listener;
  Json const r = run(command(open, "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port) + "'"));
  EXPECT_EQ(r["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["workdir"], work(open).string());
  // With the network on, the sandbox reaches the host's own loopback, the same connection that
  // fails without it.
  EXPECT_TRUE(listener.was_reached());
}

TEST_F(SandboxedHost, TimeOutReplyFollowsTheOutput) {
  Json const r = run(command(t, "echo before; sleep 30", {{"timeoutSeconds", 1}}));
  EXPECT_EQ(r["timedOut"], true) << r.dump();
  // Compares only the start, because more text may follow the command's output when the limit ends
  // the run.
  EXPECT_TRUE(r["stdout"].get<std::string>().starts_with("before\n"));
}

TEST_F(SandboxedHost, CancelEndsTheWholeSandbox) {
  Json request = command(t, "touch started; sleep 60");
  auto running = start_run(request);
  // The command starts in the editable folder, so its marker appears there and not in the work
  // folder.
  ASSERT_TRUE(wait_until([&] { return fs::exists(editable / "started"); }));
  EXPECT_EQ(call("chat_exec_cancel", {{"callId", request["callId"]}}).json(), true);
  shell::Answer const ended = answer_of(running);
  EXPECT_EQ(ended.json()["cancelled"], true);
  EXPECT_EQ(ended.json()["exitCode"], nullptr);
}

// True for an ordinary user. Linux does not hold root to the per-user process limit, so root needs
// a writable pids or unified cgroup to keep the number of processes down.
bool can_bound_processes() {
  return ::getuid() != 0 || ::access("/sys/fs/cgroup/pids", W_OK) == 0 || ::access("/sys/fs/cgroup/unified", W_OK) == 0;
}

TEST_F(SandboxedHost, AForkBombStaysBoundedAndLeavesNothing) {
  if (!can_bound_processes()) GTEST_SKIP() << "root without a writable pids cgroup: only the watchdog would bound it";
  // Each call of b starts two more in the background, so the count grows until a limit stops it.
  // The sleep keeps the first shell alive meanwhile.
  Json request = command(t, "b() { b | b & }; b; sleep 60");
  auto running = start_run(request);
  // The host answers meanwhile.
  EXPECT_EQ(call("chat_exec_cancel", {{"callId", "other"}}).json(), false);
  shell::Answer const ended = answer_of(running);
  ASSERT_FALSE(ended.is_error()) << ended.error_message();
  EXPECT_NE(ended.json()["exitCode"], 0);
  // The run must end by the process limit and say so in its output, not merely fail or time out.
  EXPECT_NE(ended.json()["stdout"].get<std::string>().find("ProcessLimit"), std::string::npos) << ended.json().dump();
  // No process of the sandbox remains (they all ran in the editable folder).
  std::size_t left = 0;
  for (auto const& e : fs::directory_iterator("/proc")) {
    // Entries that are not processes, have just ended or may not be read set this code and are
    // skipped instead of throwing.
    std::error_code ec;
    fs::path const cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd == editable) ++left;
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(ChatExecHost, ARefusedRunReprobesAndKeepsItsResult) {
  // The real helper behind a wrapper that refuses runs once told to.
  fs::copy_file(built_helper(), tools / "mxc" / "wxc-exec.real");
  // The wrapper takes the name the host calls and the real helper lies beside it. This is why the
  // test builds on ChatExecHost, whose mxc path is still empty.
  fs::copy_file(testdata() / "refusing-helper", mxc);
  project("p", Json::array(), false);
  std::string const t = thread("p");
  // Shows that the sandbox works before the refusals begin, so the later change is due to them
  // alone.
  ASSERT_EQ(run(command(t, "echo fine"))["stdout"], "fine\n");
  // Creating this file switches the wrapper to refusing while the host keeps running.
  std::ofstream(tools / "mxc" / "refuse") << "";
  Json const refused = run(command(t, "echo never"));
  // The refused run is answered as a result with the helper's exit code and message, although it
  // also sets off the new probe.
  EXPECT_EQ(refused["exitCode"], 2);
  EXPECT_EQ(refused["sandbox"], "mxc");
  EXPECT_NE(refused["stdout"].get<std::string>().find("Policy_Validation"), std::string::npos);
  // The new probe was refused too: the sandbox is gone for this process.
  Json const status = call("chat_exec_status").json();
  EXPECT_EQ(status["sandbox"]["kind"], "none");
  EXPECT_EQ(status["sandbox"]["reason"],
            "The Linux sandbox refused a test run: the policy was refused (Policy_Validation)");
  // One line for the refused run and one for the probe after it. The status call in between added
  // none, so it answered from the stored outcome.
  EXPECT_EQ(read(tools / "mxc" / "refusals"), "x\nx\n");
  // Later project commands are refused with the probe's reason, the same way as on a host without
  // a helper.
  EXPECT_TRUE(run_error(command(t, "echo")).find("not available here (The Linux sandbox refused") != std::string::npos);
}

}  // namespace
}  // namespace qc::chat_exec
