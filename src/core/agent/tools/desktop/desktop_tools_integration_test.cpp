/*
 * Tests the desktop tools at two levels. The clipboard read runs against a real X server and
 * xclip, with a display started for the test, while writing, notifications and vision go through
 * callbacks and a fake client that record what reaches them. Most checks compare the exact summary
 * text, so rewording a message in the tools breaks them. The recorded calls also show that refused
 * arguments never get as far as a service.
 */
#include "core/agent/tools/desktop/desktop_tools.h"

#include "core/system/system_commands.h"
#include "platform/known_folders/environment.h"
#include "utils/digest.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qc::agent::tools::desktop {
namespace {

namespace fs = std::filesystem;

// A display of the test's own: Xvfb on the first free display number from 140 on, ready once its
// socket exists.
class OwnDisplay {
 public:
  OwnDisplay() {
    // The process id spreads the starting number over 140 to 189, so test processes running side
    // by side seldom compete for one display. For example, process 1234 starts at 140 + 34 = 174.
    // The search gives up after 259.
    for (int n = 140 + static_cast<int>(::getpid() % 50); n < 260 && !m_child; ++n) {
      // Either file marks the number as taken: a server may hold the lock before its socket
      // exists, and both can outlive a server that was killed.
      if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) || fs::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
      utils::SpawnOptions options;
      options.argv = {"Xvfb", fmt::format(":{}", n), "-nolisten", "tcp", "-screen", "0", "320x240x24"};
      options.stdout_mode = utils::Stdio::Null;
      options.stderr_mode = utils::Stdio::Null;
      auto child = utils::spawn_process(options);
      // If Xvfb can't be started at all, another number won't help. The object stays without a
      // child and ready() is false.
      if (!child) return;
      // The state this waits for: the server's socket, or the server's end.
      while (!fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
        // Leaves the wait when the server has ended or its state can't be read. Without this, a
        // server that exits before making its socket would keep the loop running forever.
        if (auto ended = child->try_wait(); !ended || *ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Looked up again because the loop above also ends through the break. With no socket,
      // `m_child` stays empty and the outer loop tries the next number.
      if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
        m_child.emplace(std::move(*child));
        m_name = fmt::format(":{}", n);
      }
    }
  }
  ~OwnDisplay() {
    // Stops the server with its whole process tree, so no display outlives the test. The result is
    // dropped, as a destructor has no one to report it to.
    if (m_child) (void)m_child->kill_tree(std::chrono::milliseconds(2000));
  }
  [[nodiscard]] std::string const& name() const { return m_name; }
  [[nodiscard]] bool ready() const { return m_child.has_value(); }

 private:
  // Holds a value only once the server's socket has been seen, so it serves as the ready flag and
  // also ends the search for a number.
  std::optional<utils::Child> m_child;
  std::string m_name;
};

// xclip claims the selection from a process of its own after the copy has returned, so a read
// made at once may still see the former owner's text (seen on a loaded machine): read until the
// clipboard says `summary`, for a minute at most, and answer the last read.
ToolOutcome read_clipboard_until(platform::FakeEnvironment const& env, std::string_view summary) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  ToolOutcome read = read_clipboard(env, {});
  while (read.summary != summary && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read = read_clipboard(env, {});
  }
  return read;
}

TEST(DesktopClipboard, ReadsWhatTheShellsCopyWroteUnderX11) {
  OwnDisplay display;
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  platform::FakeEnvironment env;
  env.set("DISPLAY", display.name()).set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(clipboard_read_command(env), (std::vector<std::string>{"xclip", "-selection", "clipboard", "-o"}));

  // The `env` prefix gives xclip the test's display without changing this process's environment.
  // The read side gets the same name through the fake environment.
  ASSERT_TRUE(system::copy_to_clipboard("  copied by the shell\n",
                                        {"env", "DISPLAY=" + display.name(), "xclip", "-selection", "clipboard"}));
  // The text was copied with leading spaces and a final newline; the summary comes back without
  // them.
  ToolOutcome const read = read_clipboard_until(env, "copied by the shell");
  EXPECT_EQ(read.status, ToolOutcomeStatus::Ok) << read.summary;
  EXPECT_EQ(read.summary, "copied by the shell");
  EXPECT_EQ(read.details, Json({{"exitCode", 0}}));

  ASSERT_TRUE(
      system::copy_to_clipboard(" \n\t", {"env", "DISPLAY=" + display.name(), "xclip", "-selection", "clipboard"}));
  // Clipboard content of nothing but whitespace leaves no output to show, so the summary falls
  // back to a general text. That text differs from the previous summary, which lets the polling
  // notice the change.
  ToolOutcome const blank = read_clipboard_until(env, "Command completed");
  EXPECT_EQ(blank.summary, "Command completed");

  platform::FakeEnvironment wayland;
  wayland.set("WAYLAND_DISPLAY", "wayland-0");
  // Checks only the choice of command; wl-paste is not run, so the test needs no Wayland session.
  EXPECT_EQ(clipboard_read_command(wayland), (std::vector<std::string>{"wl-paste", "--no-newline"}));
  EXPECT_EQ(read_clipboard(platform::FakeEnvironment{}, {}).summary,
            "Could not read clipboard: no clipboard program for this session (no display)");
}

TEST(DesktopServices, ClipboardWriteAndNotificationLimits) {
  std::vector<std::string> written;
  std::vector<std::pair<std::string, std::string>> shown;
  DesktopToolServices services;
  services.write_clipboard = [&](std::string text) -> tl::expected<void, std::string> {
    written.push_back(std::move(text));
    return {};
  };
  services.show_notification = [&](std::string_view title, std::string_view body) -> tl::expected<void, std::string> {
    shown.emplace_back(title, body);
    return {};
  };
  // Exactly at the limit: 100000 characters pass and one more is refused.
  std::string const wide(100000, 'w');
  EXPECT_EQ(write_clipboard(Json{{"text", wide}}, services).summary, "Clipboard updated");
  EXPECT_EQ(write_clipboard(Json{{"text", wide + "w"}}, services).summary,
            "Clipboard text exceeds the 100000-character limit");
  // A single space counts as text and is written, while an empty string is refused as a missing
  // argument.
  EXPECT_EQ(write_clipboard(Json{{"text", " "}}, services).summary, "Clipboard updated");
  EXPECT_EQ(write_clipboard(Json{{"text", ""}}, services).summary, "Missing non-empty string argument `text`");
  // Of the four calls above, just the full-length text and the single space reached the writer.
  EXPECT_EQ(written.size(), 2u);

  // Limits count characters, not bytes: 128 two-byte characters pass.
  std::string title;
  for (int i = 0; i < 128; ++i) title += "\xC3\xA9";
  EXPECT_EQ(notify(Json{{"title", title}}, services).summary, "Notification delivered");
  EXPECT_EQ(notify(Json{{"title", title + "x"}}, services).summary,
            "Notification title exceeds the 128-character limit");
  EXPECT_EQ(notify(Json{{"title", "t"}, {"body", std::string(2049, 'b')}}, services).summary,
            "Notification body exceeds the 2048-character limit");
  // A body of the wrong type doesn't fail the call. It is dropped, which is why the second
  // recorded notification has an empty body.
  EXPECT_EQ(notify(Json{{"title", "t"}, {"body", 42}}, services).summary, "Notification delivered");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"t", ""}));

  // Replaces the recording writer with a failing one, to show that the service's own message is
  // kept after the tool's prefix.
  services.write_clipboard = [](std::string) -> tl::expected<void, std::string> {
    return tl::make_unexpected("spawn clip: no such program");
  };
  EXPECT_EQ(write_clipboard(Json{{"text", "x"}}, services).summary,
            "Could not write clipboard: spawn clip: no such program");
}

// Answers from a script and records what it was asked.
class FakeVision final : public runtime::AgentLlmClient {
 public:
  std::string answer = "a description";
  // One entry for each call, holding that call's images in the order they were sent.
  std::vector<std::vector<runtime::AgentVisionImage>> asked;

  runtime::AgentLlmCapabilities capabilities() const override { return {}; }
  std::string target_model_id() const override { return "fake-vision"; }
  bool supports_vision() const override { return true; }
  bool probe_chat_profile(std::stop_token) override { return true; }
  tl::expected<std::optional<std::uint64_t>, runtime::LlmClientError> probe_context_window(std::stop_token) override {
    return std::nullopt;
  }
  tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> complete(runtime::AgentCompletionRequest const&,
                                                                                 std::stop_token) override {
    // Returning an error here and in complete_streaming makes a tool that used a chat completion
    // instead of describe_images fail visibly.
    return tl::make_unexpected(runtime::LlmClientError::invalid_response("not used"));
  }
  tl::expected<runtime::AgentCompletionResult, runtime::LlmClientError> complete_streaming(
      runtime::AgentCompletionRequest const&, std::stop_token, runtime::AgentStreamSink&) override {
    return tl::make_unexpected(runtime::LlmClientError::invalid_response("not used"));
  }
  tl::expected<std::string, runtime::LlmClientError> describe_images(
      std::vector<runtime::AgentVisionImage> const& images, std::string const&, std::stop_token) override {
    asked.push_back(images);
    return answer;
  }
};

TEST(DesktopVision, ChecksEveryImageInOrderBeforeAskingTheModel) {
  utils::TempDir dir("qc-vision");
  // Only the eight signature bytes are real PNG data. That is enough for the tool, which looks at
  // the type and doesn't decode the picture.
  std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  std::ofstream(dir.path() / "photo.jpg", std::ios::binary) << png;  // a PNG under a JPEG name
  std::ofstream(dir.path() / "fake.png") << "just text";
  // The temporary stream creates the file and closes it at the end of the statement, leaving zero
  // bytes.
  std::ofstream(dir.path() / "empty.gif");
  auto vision = std::make_shared<FakeVision>();
  DesktopToolServices services;
  services.vision = vision;
  // Captures `services` by reference, so the reset of the vision client further down takes effect
  // in later calls.
  auto describe = [&](Json args) { return describe_images(args, dir.path(), services, {}); };

  struct Case {
    Json args;
    std::string summary;
  };
  // Where a list starts with photo.jpg, the first image is valid and the second one fails, which
  // shows that a good image isn't sent ahead of a bad one. The five names in the case that is too
  // long don't exist, so its message also proves that the count is checked before any file is
  // opened.
  std::vector<Case> const cases = {
      {Json{{"prompt", "p"}}, "`paths` must be a non-empty array"},
      {Json{{"prompt", "p"}, {"paths", "photo.jpg"}}, "`paths` must be a non-empty array"},
      {Json{{"prompt", "p"}, {"paths", Json::array()}}, "`paths` must contain between 1 and 4 images"},
      {Json{{"prompt", "p"}, {"paths", {"a", "b", "c", "d", "e"}}}, "`paths` must contain between 1 and 4 images"},
      {Json{{"prompt", "p"}, {"paths", {"photo.jpg", 3}}}, "Every image path must be a non-empty string"},
      {Json{{"prompt", "p"}, {"paths", {"photo.jpg", "missing.png"}}},
       (dir.path() / "missing.png").string() + ": No such file or directory"},
      {Json{{"prompt", "p"}, {"paths", {"fake.png"}}},
       (dir.path() / "fake.png").string() + " is not a supported image"},
      {Json{{"prompt", "p"}, {"paths", {"empty.gif"}}},
       (dir.path() / "empty.gif").string() + " must be between 1 byte and 10485760 bytes"},
      {Json{{"paths", {"photo.jpg"}}}, "Missing non-empty string argument `prompt`"},
  };
  for (Case const& c : cases) EXPECT_EQ(describe(c.args).summary, c.summary) << c.args.dump();
  EXPECT_TRUE(vision->asked.empty());

  // One character over the limit: the first 16000 are kept and the marker is added after them.
  vision->answer = std::string(16001, 'd');
  // Names the same file by a relative and an absolute path. Both resolve, and the duplicate is
  // kept, so the model receives two images.
  ToolOutcome const described = describe(Json{{"prompt", "what?"}, {"paths", {"photo.jpg", dir.path() / "photo.jpg"}}});
  EXPECT_EQ(described.status, ToolOutcomeStatus::Ok);
  EXPECT_EQ(described.summary, std::string(16000, 'd') + "\n[truncated]");
  ASSERT_EQ(vision->asked.size(), 1u);
  ASSERT_EQ(vision->asked[0].size(), 2u);
  EXPECT_EQ(vision->asked[0][0].mime_type, "image/png");
  EXPECT_EQ(vision->asked[0][0].base64_data, utils::base64_encode(png));

  services.vision.reset();
  // With no client, a bad image is still the error reported; the missing client shows up only once
  // every image has passed.
  EXPECT_EQ(describe(Json{{"prompt", "p"}, {"paths", {"fake.png"}}}).summary,
            (dir.path() / "fake.png").string() + " is not a supported image");
  EXPECT_EQ(describe(Json{{"prompt", "p"}, {"paths", {"photo.jpg"}}}).summary, "Vision client is unavailable");
}

}  // namespace
}  // namespace qc::agent::tools::desktop
