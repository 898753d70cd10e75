/*
 * Checks the bridge with real child processes for the clipboard and a recording notifier for
 * notifications, including how each kind of failure reaches the caller.
 */
#include "core/agent/runtime/desktop_bridge.h"

#include "core/agent/runtime/test_support.h"
#include "core/system/system_commands.h"
#include "platform/shell/desktop.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qc::agent::runtime {
namespace {

struct RecordingNotifier final : shell::Notifier {
  tl::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    // Recorded before the failure check, so a notification that fails is listed as well.
    shown.emplace_back(std::string(title) + "|" + std::string(body));
    if (fail) return tl::make_unexpected(std::string("no notification service"));
    return {};
  }
  std::vector<std::string> shown;
  bool fail = false;
};

TEST(AgentDesktopBridgeTest, ClipboardRunsTheWriterProgramOnTheBlockingPool) {
  testing::TempDir tmp;
  utils::Runtime runtime(utils::Runtime::Options{1, 1});
  auto const file = tmp.path() / "clip.txt";
  // The shell's cat copies its standard input to the file, which then holds the bytes the writer
  // passed on. The single quotes keep a path with spaces in one piece.
  std::vector<std::string> const program{"sh", "-c", "cat > '" + file.string() + "'"};
  AgentDesktopBridge bridge(
      runtime, [&](std::string_view text) { return system::copy_to_clipboard(text, program); }, nullptr);
  // The two escaped bytes are one UTF-8 character, so text outside ASCII is covered too.
  ASSERT_TRUE(bridge.write_clipboard("caf\xc3\xa9 text"));
  EXPECT_EQ(testing::read_text(file), "caf\xc3\xa9 text");

  // The program does not exist, so starting it fails; the writer's error must arrive without the
  // task prefix.
  std::vector<std::string> const missing{"/nonexistent/clip-program"};
  AgentDesktopBridge broken(
      runtime, [&](std::string_view text) { return system::copy_to_clipboard(text, missing); }, nullptr);
  auto failed = broken.write_clipboard("x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("spawn clip: ")) << failed.error();

  AgentDesktopBridge throwing(
      runtime, [](std::string_view) -> tl::expected<void, std::string> { throw std::runtime_error("boom"); }, nullptr);
  EXPECT_EQ(throwing.write_clipboard("x").error(), "Clipboard task failed: boom");
}

TEST(AgentDesktopBridgeTest, NotificationPassesTitleBodyAndErrorsThrough) {
  utils::Runtime runtime(utils::Runtime::Options{1, 1});
  RecordingNotifier notifier;
  // The writer is left empty because this test never writes to the clipboard.
  AgentDesktopBridge bridge(runtime, {}, &notifier);
  ASSERT_TRUE(bridge.send_notification("Build", "done"));
  notifier.fail = true;
  EXPECT_EQ(bridge.send_notification("Build", "failed").error(), "no notification service");
  EXPECT_EQ(notifier.shown, (std::vector<std::string>{"Build|done", "Build|failed"}));
}

}  // namespace
}  // namespace qc::agent::runtime
