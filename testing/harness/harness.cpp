/*
 * Runs one command against a freshly created host and prints what happens as JSON lines, the
 * answer last. harness_main reads the options, prepares a profile folder, starts the host and
 * hands the command to call, which drives the main loop on its own thread until the reply or a
 * timer ends it. Meanwhile an event listener and a stream reader thread add lines to the same
 * result under one mutex. Both are stopped before the answer line is added, and the host is gone
 * before a temporary folder is deleted.
 */
#include "testing/harness/harness.h"

#include "testing/harness/tool_call.h"

#include "lib/commands/agent.h"

#include "platform/headless/headless.h"
#include "platform/shell/payload.h"
#include "utils/digest.h"
#include "utils/log.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace qc::harness {

namespace {

// The kind field tells a reader which other field to expect. Bytes go out as base64 because a JSON
// string cannot hold arbitrary binary data.
std::string answer_line(shell::Answer const& a) {
  shell::Json line = shell::Json::object();
  switch (a.kind()) {
    case shell::Answer::Kind::Value:
      line["kind"] = "answer";
      line["value"] = a.json();
      break;
    case shell::Answer::Kind::Error:
      line["kind"] = "error";
      line["error"] = a.json();
      break;
    case shell::Answer::Kind::Bytes:
      line["kind"] = "bytes";
      line["base64"] =
          utils::base64_encode(std::string_view(reinterpret_cast<char const*>(a.bytes().data()), a.bytes().size()));
      break;
  }
  return headless::dump_json(line);
}

}  // namespace

// Blocks the calling thread, which runs the main loop for the duration of the command. On a
// timeout the result still carries an answer, an error text, so callers need no separate case.
CallResult call(lib::Host& host, std::string const& command, std::string const& arguments, std::string const& window,
                std::chrono::milliseconds limit) {
  CallResult result;
  std::mutex lines_mutex;
  auto add_line = [&](std::string l) {
    std::lock_guard const lock(lines_mutex);
    result.lines.push_back(std::move(l));
  };
  shell::App& app = host.app();

  // Read as the host's IPC reads them: a key given twice is refused, not taken at its last value.
  auto parsed = shell::parse_call_arguments(command, arguments);
  // Returns before the listener, the subscription and the thread exist, so there is nothing to
  // undo.
  if (!parsed) {
    result.answer = shell::Answer::error_text(parsed.error());
    result.lines.push_back(answer_line(result.answer));
    return result;
  }
  shell::Payload payload = std::move(*parsed);

  std::uint64_t const listener = app.events().listen_host(
      "", [&](std::string_view event, std::optional<std::string_view> target, shell::Json const& p) {
        if (event == "log://log") return;  // the log has its own file
        shell::Json line = {{"kind", "emit"}, {"event", event}, {"target", nullptr}, {"payload", p}};
        if (target) line["target"] = *target;
        add_line(headless::dump_json(line));
      });
  // Subscribed before the command is posted, so that messages from its very start are caught.
  auto sub = host.streams().subscribe(window);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      // The short wait makes the loop look at the reading flag again about every 20 ms even when
      // no message comes. An empty result ends the thread.
      auto got = sub->wait(std::chrono::milliseconds(20));
      if (!got) return;
      for (auto& l : *got) add_line(std::move(l));
    }
  });

  std::optional<shell::Answer> answer;
  std::mutex answer_mutex;
  shell::CommandCall c;
  c.name = command;
  c.payload = std::move(payload);
  c.caller = shell::CallerInfo{window, ""};
  // The answer is stored before the quit is posted, so it is already in place when that quit makes
  // run() return.
  c.reply = shell::Reply([&](shell::Answer a) {
    {
      std::lock_guard const lock(answer_mutex);
      answer = std::move(a);
    }
    app.main_loop().post([&app] { app.main_loop().quit(); });
  });
  // Only queued here; the command starts once run() below turns the loop. The lambda is mutable
  // because it moves the call out of its own capture.
  app.main_loop().post([&app, c = std::move(c)]() mutable { app.invoke(std::move(c)); });
  // Ends the loop for a command that does not reply in time; otherwise run() would go on waiting.
  // It leaves answer unset, which is how the code below recognises the timeout.
  guint const timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer loop) -> gboolean {
        static_cast<shell::MainLoop*>(loop)->quit();
        return G_SOURCE_REMOVE;
      },
      &app.main_loop());
  app.main_loop().run();

  bool answered = false;
  {
    std::lock_guard const lock(answer_mutex);
    answered = answer.has_value();
    if (answered) result.answer = std::move(*answer);
  }
  if (answered) g_source_remove(timer);
  // Messages sent just before the answer may still be on their way to the stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag and the close both tell the reader to stop, and the join must come before the
  // subscription is given up, as the thread still uses it and the local add_line.
  reading.store(false);
  sub->close();
  reader.join();
  host.streams().unsubscribe(window, sub);
  // The listener captures locals of this function by reference, so it has to be removed before the
  // return.
  app.events().unlisten_host(listener);
  if (!answered) result.answer = shell::Answer::error_text("the command did not answer within the time limit");
  // Needs no lock, as the reader has been joined and the listener removed by now.
  result.lines.push_back(answer_line(result.answer));
  return result;
}

// Returns 0 for an answer, 1 for an error answer, and 2 when the usage is wrong or the folder or
// host could not be set up.
int harness_main(std::vector<std::string> const& args) {
  std::optional<std::filesystem::path> data;
  bool keep = false;
  std::string window = "main";
  std::size_t i = 0;
  // Options end at the first word that is not one. A --data or --window without a value also stops
  // the loop, and then fails the test for "call" and leads to the usage text.
  for (; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      data = std::filesystem::absolute(args[++i]);
    } else if (args[i] == "--keep") {
      keep = true;
    } else if (args[i] == "--window" && i + 1 < args.size()) {
      window = args[++i];
    } else {
      break;
    }
  }
  if (i < args.size() && args[i] == "tool")
    return tool_main(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()), keep);
  if (i >= args.size() || args[i] != "call" || i + 1 >= args.size()) {
    std::fprintf(stderr,
                 "usage: qc-harness [--data <dir>] [--keep] [--window <label>] call <command> [<json arguments>]\n"
                 "       qc-harness [--keep] tool [--approve <answer>] [--folder <answer>] <tool> [<json arguments>]\n"
                 "  --data <dir>  the profile folder: settings.json in it, the data folder <dir>/data\n"
                 "                (default: a new temporary folder, removed afterwards unless --keep)\n");
    return 2;
  }
  std::string const command = args[i + 1];
  std::string const arguments = i + 2 < args.size() ? args[i + 2] : "{}";

  bool temporary = false;
  if (!data) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-harness-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl then holds the real path.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 2;
    }
    data = tmpl;
    // Set only for a folder created here, so one given with --data is never deleted.
    temporary = !keep;
  }
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  // The host resolves settings.json and the data folder through the profile folder.
  ::setenv("QUORIX_CHAT_PROFILE_DIR", data->c_str(), 1);

  lib::HostOptions options;
  // Standard output carries the JSON lines, and log text between them would break a reader.
  options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
  // One command's call starts no MCP server of the configuration.
  options.start_mcp_servers = false;
  // Agent turns run as in the program, with its tools.
  options.services.agent_turn = lib::make_program_agent_turn();
  // Stays 2 unless the host starts and the call returns.
  int code = 2;
  {
    // The inner block destroys the host at its end, before the folder it works in is removed.
    auto host = lib::Host::create(std::move(options));
    if (!host) {
      std::fprintf(stderr, "the host did not start: %s\n", host.error().c_str());
    } else {
      CallResult r = call(**host, command, arguments, window);
      for (auto const& l : r.lines) std::printf("%s\n", l.c_str());
      std::fflush(stdout);
      code = r.answer.is_error() ? 1 : 0;
      (*host)->shutdown();
      log::flush();
      log::set_event_sink({});
    }
  }
  // The error_code form does not throw, so a folder that cannot be removed leaves the exit code as
  // it is.
  if (temporary) std::filesystem::remove_all(*data, ec);
  return code;
}

}  // namespace qc::harness
