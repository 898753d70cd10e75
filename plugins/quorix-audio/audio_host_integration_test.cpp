// The quorix-audio plugin as the host registers it, called by its "plugin:quorix-audio|<command>"
// addresses through the harness, with the WAV source as the machine's microphone and the
// transcription stub as the server; and the host's exit, which stops a running session.

#include "plugins/quorix-audio/src/lib/plugin.h"
#include "testing/audio-source/speech.h"
#include "testing/audio-source/wav_source.h"
#include "testing/harness/temp_host.h"
#include "testing/transcription-stub/stub.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace qc::audio {
namespace {

using qc::testing::ScriptedDevice;

struct HostDictation : ::testing::Test, harness::TempHost {
  static inline utils::TempDir* s_dir = nullptr;
  static inline std::optional<qc::testing::WavData> s_phrase;

  static void SetUpTestSuite() {
    // Held by a raw pointer so that the folder is removed in TearDownTestSuite and not during
    // static destruction.
    s_dir = new utils::TempDir("qc-audio-host");
    // The phrase is 16 kHz mono s16 with 800 ms of lead and 1500 ms of tail; the tail gives the
    // session enough silence to close the segment by itself.
    auto p = qc::testing::speech_wav(s_dir->path(), "hello from the host", {16000, 1, "signed-integer", 16, 800, 1500});
    ASSERT_TRUE(p) << p.error();
    auto w = qc::testing::read_wav(*p);
    ASSERT_TRUE(w) << w.error();
    s_phrase = std::move(*w);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    // If the suite's setup failed, the phrase is empty, and this check stops the test before it is
    // dereferenced below.
    ASSERT_TRUE(s_phrase);
    auto mic = ScriptedDevice::playing("wav:desk", "Desk Mic", *s_phrase);
    mic->real_time = false;
    facility->add(mic, true);
    auto usb = ScriptedDevice::playing("wav:usb", "USB Mic", *s_phrase);
    // Held from the very start, so a test can check a running session before any speech reaches
    // it.
    usb->hold_at_ms = 0;
    usb->resume = resume;
    facility->add(usb);
    // Set before the host starts, so that the plugin it registers finds these devices. The lambda
    // holds its own shared pointer, which keeps the facility alive until TearDown replaces it.
    set_default_facility_for_testing([f = facility] { return f; });
    ASSERT_TRUE(stub.start());
    stub.set_fallback({.status = 200, .body = R"({"text":"hello from the host"})"});
    ASSERT_EQ(start("qc-audio-host"), "");
    // The host's other events arrive here as well, hence the prefix check. The lock is released
    // before the notification so that a woken waiter can take it at once.
    listener = host->app().events().listen_host("", [this](std::string_view event, auto, shell::Json const& payload) {
      if (!std::string_view(event).starts_with("quorix-audio://")) return;
      {
        std::lock_guard lock(m_lock);
        events.emplace_back(std::string(event), payload);
      }
      m_changed.notify_all();
    });
  }
  // The listener goes first because its lambda uses this fixture's members; the host stops next,
  // and the facility override is cleared after the plugin has no more use for it. The check on
  // host covers a SetUp that ended early.
  void TearDown() override {
    if (host) host->app().events().unlisten_host(listener);
    stop();
    set_default_facility_for_testing({});
  }

  // Searches the whole history under the lock, so an event that came before the call counts too.
  // An empty state accepts any payload; after 60 seconds without a match the result is false.
  bool wait_for(std::string const& event, std::string const& state = "") {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto const& [e, p] : events)
        if (e == event && (state.empty() || p.value("state", "") == state)) return true;
      return false;
    });
  }
  // State and reason are joined without a separator, so "stopped" with the reason "cancelled"
  // reads "stoppedcancelled".
  std::vector<std::string> states() {
    std::lock_guard lock(m_lock);
    std::vector<std::string> out;
    for (auto const& [e, p] : events)
      if (e == "quorix-audio://state") out.push_back(p["state"].get<std::string>() + p.value("reason", ""));
    return out;
  }

  // The USB microphone hears nothing until this opens.
  std::shared_ptr<qc::testing::Gate> resume = std::make_shared<qc::testing::Gate>();
  std::shared_ptr<qc::testing::WavSourceFacility> facility = std::make_shared<qc::testing::WavSourceFacility>();
  qc::testing::TranscriptionStub stub;
  std::uint64_t listener = 0;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, shell::Json>> events;  // guarded by m_lock
};

TEST_F(HostDictation, TheHostRegistersThePluginLastAndAnswersItsReadingCommands) {
  EXPECT_EQ(host->registered_plugins().back(), "quorix-audio");
  auto status = call("plugin:quorix-audio|get_dictation_status");
  ASSERT_FALSE(status.is_error()) << status.error_message();
  // The comparison is on the dumped text, so the names of the keys, their order and the explicit
  // nulls are all part of what the page may rely on.
  EXPECT_EQ(status.json().dump(),
            R"({"active":false,"sessionId":null,"deviceName":null,"elapsedMs":0,"segmentsClosed":0,)"
            R"("segmentsTranscribed":0,"droppedFrames":0})");
  for (char const* c :
       {"plugin:quorix-audio|get_microphone_permission", "plugin:quorix-audio|request_microphone_permission"})
    EXPECT_EQ(call(c).json(), "unsupported") << c;
  auto devices = call("plugin:quorix-audio|list_input_devices");
  ASSERT_FALSE(devices.is_error()) << devices.error_message();
  EXPECT_EQ(devices.json().dump(),
            R"([{"id":"wav:desk","name":"Desk Mic","isDefault":true,"supports16k":true,"defaultSampleRate":16000,)"
            R"("channels":1},{"id":"wav:usb","name":"USB Mic","isDefault":false,"supports16k":true,)"
            R"("defaultSampleRate":16000,"channels":1}])");
  // Without its options argument the command fails, and the message has to name what is absent.
  auto missing = call("plugin:quorix-audio|start_dictation");
  ASSERT_TRUE(missing.is_error());
  EXPECT_NE(missing.error_message().find("options"), std::string::npos) << missing.error_message();
  EXPECT_TRUE(call("plugin:quorix-audio|no_such_command").is_error());
}

TEST_F(HostDictation, ASessionThroughTheHost) {
  // The deviceId is the device's name in another case, not its id; the session resolves it to
  // "wav:usb" without falling back.
  shell::Json options = {{"baseUrl", stub.base_url()}, {"apiKey", "k"}, {"model", "whisper"}, {"deviceId", "usb mic"}};
  auto started = call("plugin:quorix-audio|start_dictation", {{"options", options}});
  ASSERT_FALSE(started.is_error()) << started.error_message();
  std::string const id = started.json()["sessionId"];
  EXPECT_EQ(started.json()["deviceId"], "wav:usb");
  EXPECT_EQ(started.json()["fellBackToDefault"], false);

  // Empty options are enough for a start, as the exit test shows, so the refusal here comes from
  // the session already running.
  auto again = call("plugin:quorix-audio|start_dictation", {{"options", shell::Json::object()}});
  ASSERT_TRUE(again.is_error());
  EXPECT_EQ(again.json().dump(), R"({"code":"ALREADY_ACTIVE","message":"Voice input is already running."})");
  auto wrong = call("plugin:quorix-audio|stop_dictation", {{"sessionId", "dictation-1-1"}});
  ASSERT_TRUE(wrong.is_error());
  EXPECT_EQ(wrong.json()["code"], "SESSION_NOT_FOUND");
  // The target changes while the microphone is still held. The segment closes after the gate
  // opens, so its request must carry the model "other" and not "whisper".
  auto retarget = call("plugin:quorix-audio|set_transcription_target",
                       {{"sessionId", id}, {"baseUrl", stub.base_url()}, {"apiKey", "k2"}, {"model", "other"}});
  EXPECT_FALSE(retarget.is_error()) << retarget.error_message();
  resume->open();

  ASSERT_TRUE(wait_for("quorix-audio://transcript"));
  EXPECT_EQ(call("plugin:quorix-audio|get_dictation_status").json()["segmentsTranscribed"], 1);
  EXPECT_EQ(stub.requests().back().field("model"), std::optional<std::string>("other"));
  auto stopped = call("plugin:quorix-audio|stop_dictation", {{"sessionId", id}});
  ASSERT_FALSE(stopped.is_error()) << stopped.error_message();
  // The stopped state is awaited because stop_dictation may return before the session has sent it;
  // only then is the list of states complete.
  ASSERT_TRUE(wait_for("quorix-audio://state", "stopped"));
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recording", "stopping", "stopped"}));
}

TEST_F(HostDictation, TheExitStopsARunningSession) {
  auto started = call("plugin:quorix-audio|start_dictation", {{"options", shell::Json::object()}});
  ASSERT_FALSE(started.is_error()) << started.error_message();
  // A level event proves that audio is flowing, so the exit below meets a capture that is really
  // running.
  ASSERT_TRUE(wait_for("quorix-audio://level"));
  // The exit is requested before run, so run handles it and returns instead of blocking the test.
  host->app().request_exit(0);
  (void)host->run();
  EXPECT_EQ(facility->streams_closed(), 1) << "the exit waited for the capture";
  ASSERT_TRUE(wait_for("quorix-audio://state", "stopped"));
  // An exit sends no "stopping" state: the session goes from recording straight to stopped, with
  // the reason cancelled.
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recording", "stoppedcancelled"}));
}

}  // namespace
}  // namespace qc::audio
