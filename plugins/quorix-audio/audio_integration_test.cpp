// Dictation sessions end to end inside one process: the plugin's session lifecycle with the WAV
// source as microphone (espeak-ng speech arranged and converted by sox), the transcription stub
// on loopback, and a private PulseAudio server for the PortAudio facility.

#include "plugins/quorix-audio/src/commands/vad.h"
#include "plugins/quorix-audio/src/lib/session.h"
#include "plugins/quorix-audio/src/platform/portaudio_facility.h"
#include "plugins/quorix-audio/test_support.h"
#include "testing/audio-source/speech.h"
#include "testing/audio-source/wav_source.h"
#include "testing/transcription-stub/stub.h"
#include "utils/runtime.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qc::audio {
namespace {

using qc::testing::Gate;
using qc::testing::ScriptedDevice;
using qc::testing::SpeechShape;
using qc::testing::TranscriptionStub;
using qc::testing::WavData;
using qc::testing::WavSourceFacility;
using test::RecordingSink;

// The words spoken in the fixtures. The transcripts in the tests come from the stub's canned
// answers, so they need not match this text.
constexpr char const* kPhrase = "hello world, this is a dictation test";

// Speech fixtures, made once for the suite.
struct Fixtures {
  // Declared first and so destroyed last; the generated files stay readable as long as the other
  // members exist.
  utils::TempDir dir{"qc-audio-fixtures"};
  std::optional<WavData> stereo48;  // 48 kHz stereo f32, the phrase from 1000 ms, 1500 ms after it
  std::optional<WavData> mono16;    // 16 kHz mono s16, the same arrangement
  std::optional<WavData> mono8u;    // 8 kHz mono u8
  std::optional<WavData> mono44;    // 44.1 kHz mono s32
  std::filesystem::path phrase16_path;
  std::string error;
};

// Builds the recordings on the first call and returns the same object afterwards. The initializer
// of the second static runs once, after x exists, and collects failures in x.error, because a
// fatal gtest assertion cannot be used in a function that returns a value. Callers check error
// before they dereference a recording.
Fixtures& fixtures() {
  static Fixtures x;
  static bool made = [] {
    auto make = [&](SpeechShape s, std::string const& name) -> std::optional<WavData> {
      auto p = qc::testing::speech_wav(x.dir.path(), kPhrase, s, name);
      if (!p) {
        x.error += p.error();
        return std::nullopt;
      }
      auto w = qc::testing::read_wav(*p);
      if (!w) x.error += w.error();
      // The path of this one is kept because some tests need the file itself: to upload it as it
      // is, or to play it into the sound server.
      if (name == "mono16") x.phrase16_path = *p;
      return w ? std::optional<WavData>(std::move(*w)) : std::nullopt;
    };
    x.stereo48 = make({48000, 2, "floating-point", 32, 1000, 1500}, "stereo48");
    x.mono16 = make({16000, 1, "signed-integer", 16, 1000, 1500}, "mono16");
    x.mono8u = make({8000, 1, "unsigned-integer", 8, 1000, 1500}, "mono8u");
    x.mono44 = make({44100, 1, "signed-integer", 32, 1000, 1500}, "mono44");
    return true;
  }();
  (void)made;
  return x;
}

// Holds the stub server, the scripted microphones and the recorded events around one plugin. A
// test adds its devices first, then calls make_plugin, then starts a session; starting with
// transcribing() gives a session with a target, and starting with empty options one that measures
// levels only.
class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An error here ends the setup, so the tests may dereference the recordings without checking
    // them.
    ASSERT_EQ(fixtures().error, "");
    ASSERT_TRUE(stub.start());
    stub.set_fallback({.status = 200, .body = R"({"text":"hello world"})"});
  }

  // Takes the facility and sink that are current at the time of the call, so a test that swaps
  // them must do so before calling. A second call builds the new plugin before the old one is
  // destroyed. The limit is how long a start waits for the microphone to report.
  void make_plugin(std::chrono::milliseconds start_limit = std::chrono::seconds(10)) {
    AudioServices s;
    s.facility = facility;
    s.events = sink;
    s.spawn = [this](std::function<void()> f) { (void)runtime.spawn(std::move(f)); };
    s.start_report_limit = start_limit;
    plugin = std::make_unique<AudioPlugin>(std::move(s));
  }

  DictationOptions transcribing(std::optional<std::string> device = std::nullopt) {
    DictationOptions o;
    o.baseUrl = stub.base_url();
    o.apiKey = "secret";
    o.model = "whisper";
    o.deviceId = std::move(device);
    return o;
  }

  // Joins state and reason with a colon, as in "stopped:cancelled"; a state without a reason
  // stands alone.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto const& s : sink->of(kStateEvent))
      out.push_back(s["state"].get<std::string>() + (s.contains("reason") ? ":" + s["reason"].get<std::string>() : ""));
    return out;
  }

  std::shared_ptr<ScriptedDevice> mic(WavData const& wav, std::string id = "wav:mic", std::string name = "Desk Mic") {
    auto d = ScriptedDevice::playing(std::move(id), std::move(name), wav);
    return d;
  }

  // Declared ahead of the plugin because the plugin's spawned work runs on it; members are
  // destroyed in reverse order, so the runtime outlives the plugin.
  utils::Runtime runtime{utils::Runtime::Options{2, 2}};
  std::shared_ptr<WavSourceFacility> facility = std::make_shared<WavSourceFacility>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TranscriptionStub stub;
  // Last on purpose: it is destroyed first, while the stub, sink, facility and runtime it works
  // with still exist.
  std::unique_ptr<AudioPlugin> plugin;
};

TEST_F(DictationTest, APhraseGoesFromTheMicrophoneToATranscriptWithEventsInOrder) {
  facility->add(mic(*fixtures().stereo48), true);
  make_plugin();
  auto session = plugin->start_dictation(transcribing());
  ASSERT_TRUE(session) << session.error().message;
  // The recording is 48 kHz, so the device is opened at that rate and the session reports that it
  // converts to 16 kHz.
  EXPECT_EQ(session->sampleRate, 48000u);
  EXPECT_TRUE(session->resampled);
  EXPECT_FALSE(session->fellBackToDefault);
  EXPECT_EQ(session->deviceId, std::optional<std::string>("wav:mic"));
  EXPECT_EQ(session->deviceName, "Desk Mic");
  // Waiting for the transcript makes the counters below certain: the one segment has been closed
  // and transcribed by then, and the session is still active.
  ASSERT_TRUE(sink->wait_for(kTranscriptEvent));
  auto status = plugin->get_dictation_status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.sessionId, session->sessionId);
  EXPECT_EQ(status.segmentsClosed, 1u);
  EXPECT_EQ(status.segmentsTranscribed, 1u);
  ASSERT_TRUE(plugin->stop_dictation(session->sessionId));
  ASSERT_TRUE(sink->wait_stopped());
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recording", "stopping", "stopped"}));

  // The segment precedes its transcript; both carry index 0 and the session's id.
  auto events = sink->events();
  // Level events are left out because their number and position vary from run to run.
  std::vector<std::string> order;
  for (auto const& e : events)
    if (e.name != kLevelEvent) order.push_back(e.name);
  // The first two are starting and recording, the last two stopping and stopped.
  EXPECT_EQ(order, (std::vector<std::string>{kStateEvent, kStateEvent, kSegmentEvent, kTranscriptEvent, kStateEvent,
                                             kStateEvent}));
  auto seg = sink->of(kSegmentEvent)[0];
  EXPECT_EQ(seg["sessionId"], session->sessionId);
  // The phrase starts at 1000 ms (espeak's own lead adds a little): the segment opens 300 ms before
  // its confirmed onset and ends 700 ms after the speech.
  EXPECT_GE(seg["startMs"].get<int>(), 700);
  // The lower bound is 1000 less the 300 ms opened ahead of the onset. The upper bound allows the
  // speech to begin as late as 1600 ms, which leaves 600 ms for the synthesizer's lead.
  EXPECT_LE(seg["startMs"].get<int>(), 1300);
  auto transcript = sink->of(kTranscriptEvent)[0];
  EXPECT_EQ(transcript["text"], "hello world");
  // The segment event, the transcript event and the uploaded WAV must agree on the duration to the
  // millisecond.
  EXPECT_EQ(transcript["durationMs"], seg["durationMs"]);

  ASSERT_EQ(stub.requests().size(), 1u);
  auto const r = stub.requests()[0];
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(r.authorization, "Bearer secret");
  EXPECT_EQ(r.field("model"), std::optional<std::string>("whisper"));
  // The upload is parsed to show what the server receives: 16 kHz mono, although the microphone
  // gave 48 kHz stereo.
  auto wav = qc::testing::parse_wav(r.wav);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->rate, 16000u);
  EXPECT_EQ(wav->channels, 1u);
  EXPECT_EQ(wav->duration_ms(), seg["durationMs"].get<std::uint64_t>());
  EXPECT_FALSE(plugin->get_dictation_status().active);
}

TEST_F(DictationTest, EveryFormatAndRateGivesOneSegmentOfTheSameSpeech) {
  for (auto const* w : {&*fixtures().mono16, &*fixtures().mono8u, &*fixtures().mono44}) {
    SCOPED_TRACE(w->rate);
    // Each round gets a new facility and sink, so the default device and the count of segments
    // belong to that round. The stub is shared, which is why the check after the loop looks at its
    // last request.
    facility = std::make_shared<WavSourceFacility>();
    sink = std::make_shared<RecordingSink>();
    facility->add(mic(*w), true);
    make_plugin();
    DictationOptions o;
    o.baseUrl = stub.base_url();
    o.apiKey = "";
    o.model = "m";
    auto s = plugin->start_dictation(o);
    ASSERT_TRUE(s) << s.error().message;
    // Only the 16 kHz recording goes through without conversion; 8 kHz and 44.1 kHz are resampled.
    EXPECT_EQ(s->resampled, w->rate != 16000);
    ASSERT_TRUE(sink->wait_for(kTranscriptEvent));
    ASSERT_TRUE(plugin->stop_dictation(s->sessionId));
    auto seg = sink->of(kSegmentEvent);
    ASSERT_EQ(seg.size(), 1u);
    // A segment carries 300 ms ahead of the onset and 700 ms after the speech, so 1800 ms requires
    // at least 800 ms of speech between them, whatever the input format.
    EXPECT_GE(seg[0]["durationMs"].get<int>(), 1800);
  }
  // The server trims the empty key away; the header itself is still sent.
  EXPECT_EQ(stub.requests().back().authorization, "Bearer");
}

TEST_F(DictationTest, AnUnknownDeviceFallsBackAndNamesMatchIgnoringCase) {
  facility->add(mic(*fixtures().mono16, "wav:a", "Headset"), true);
  facility->add(mic(*fixtures().mono16, "wav:b", "USB Mic"));
  // Its id is the second device's name in lower case, so the last case below can show which of the
  // two matches wins.
  facility->add(mic(*fixtures().mono16, "usb mic", "Other"));
  make_plugin();
  struct Case {
    std::optional<std::string> device;
    std::string opened;
    bool fell_back;
  };
  // An exact id comes first: "usb mic" opens the third device. "usb MIC" is no id, since ids are
  // compared with case, and so matches the name "USB Mic". An empty string means the default and
  // is no fallback, while "nope" matches nothing and falls back to the default.
  for (auto const& c : std::vector<Case>{
           {"nope", "wav:a", true}, {"", "wav:a", false}, {"usb MIC", "wav:b", false}, {"usb mic", "usb mic", false}}) {
    SCOPED_TRACE(c.device.value_or("-"));
    sink = std::make_shared<RecordingSink>();
    make_plugin();
    DictationOptions o;
    o.deviceId = c.device;
    auto s = plugin->start_dictation(o);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->deviceId, std::optional<std::string>(c.opened));
    EXPECT_EQ(s->fellBackToDefault, c.fell_back);
    // Ends the session, so the next round does not replace a plugin with a capture still running.
    ASSERT_TRUE(plugin->cancel_dictation(s->sessionId));
    // Index 0 is "starting". A fallback shows up as the reason of the recording state, so the page
    // learns of it from the events too.
    EXPECT_EQ(states()[1], c.fell_back ? "recording:device_fallback" : "recording");
  }
}

TEST_F(DictationTest, SixteenKilohertzIsPreferredWithTheFewestChannels) {
  auto d = mic(*fixtures().mono16);
  // The device's own default would need resampling and two channels; the session has to pass it
  // over for a range that contains 16000.
  d->default_config = InputConfig{48000, 2, SampleFormat::I16};
  // All three ranges contain 16000. The first loses because it has two channels; the other two tie
  // at one channel, and the earlier one, I16, is taken.
  d->ranges = std::vector<InputConfigRange>{
      {2, 8000, 48000, SampleFormat::I16}, {1, 16000, 16000, SampleFormat::I16}, {1, 8000, 96000, SampleFormat::F32}};
  facility->add(d, true);
  make_plugin();
  auto s = plugin->start_dictation({});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->sampleRate, 16000u);
  EXPECT_FALSE(s->resampled);
  auto last = facility->last_stream();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first.channels, 1);
  EXPECT_EQ(last->second, SampleFormat::I16) << "the first of the one-channel configurations";
  ASSERT_TRUE(plugin->cancel_dictation(s->sessionId));
}

TEST_F(DictationTest, OneSessionAtATimeAndOnlyItsOwnId) {
  auto d = mic(*fixtures().mono16);
  // The closed gate keeps the microphone from reporting its start, so start_dictation blocks for
  // as long as the test needs.
  d->start_gate = std::make_shared<Gate>();
  facility->add(d, true);
  make_plugin();
  // A start that waits for its microphone holds the slot: an overlapping start is refused.
  auto first = std::async(std::launch::async, [&] { return plugin->start_dictation({}); });
  // The starting state shows that the first call has taken the slot; without this wait the second
  // call could get there first.
  ASSERT_TRUE(sink->wait_for(kStateEvent));
  auto second = plugin->start_dictation({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, AudioErrorCode::AlreadyActive);
  // Opened before first.get(), which would otherwise sit out the start limit and return a timeout.
  d->start_gate->open();
  auto s = first.get();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(plugin->start_dictation({}).error().code, AudioErrorCode::AlreadyActive);

  // A stop with another session's id fails and must leave the running session alone.
  auto wrong = plugin->stop_dictation("dictation-0-0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), audio_error(AudioErrorCode::SessionNotFound, msg::kNoLongerRunning));
  EXPECT_TRUE(plugin->get_dictation_status().active) << "the session keeps running";
  // The id is checked before the target: a foreign id reports that the session is no longer
  // running, and the right id reports that this session, started without a target, does not
  // transcribe.
  EXPECT_EQ(plugin->set_transcription_target("other", "b", "k", "m").error().message, msg::kNoLongerRunning);
  EXPECT_EQ(plugin->set_transcription_target(s->sessionId, "b", "k", "m").error().message, msg::kDoesNotTranscribe);
  ASSERT_TRUE(plugin->stop_dictation(s->sessionId));
  // Without a session: stop succeeds silently, a new target has no session.
  auto before = sink->events().size();
  // With no session at all, stop and cancel succeed whatever id they get, so a page may repeat
  // them without handling an error.
  EXPECT_TRUE(plugin->stop_dictation(s->sessionId));
  EXPECT_TRUE(plugin->cancel_dictation("x"));
  EXPECT_EQ(plugin->set_transcription_target("x", "b", "k", "m").error().message, msg::kNoSession);
  ASSERT_TRUE(sink->wait_stopped());
  for (auto const& e : sink->events()) EXPECT_NE(e.payload.value("sessionId", ""), "x");
  // stop_dictation succeeded twice with the same id, so a single "stopping" shows that the second
  // call sent nothing.
  std::size_t stopping = 0;
  for (auto const& st : states()) stopping += st == "stopping";
  EXPECT_EQ(stopping, 1u) << "the calls without a session emitted nothing";
  (void)before;
}

// A session held at an audio time inside the phrase.
class MidSpeechTest : public DictationTest {
 protected:
  // Starts a session and returns once it is in the middle of speech. The phrase begins at about
  // 1000 ms and the microphone stops delivering at 2000 ms, so a segment is open and no silence
  // can close it. The gate stays shut in these tests, so ending the session must work without
  // further audio.
  std::string start_held() {
    auto d = mic(*fixtures().mono16);
    d->hold_at_ms = 2000;
    d->resume = std::make_shared<Gate>();
    facility->add(d, true);
    make_plugin();
    auto s = plugin->start_dictation(transcribing());
    // A function that returns a value cannot use ASSERT, so a failed start is recorded here and
    // gives an empty id below.
    EXPECT_TRUE(s);
    // Every frame up to the hold has been analysed, and the speech has been confirmed.
    EXPECT_TRUE(sink->wait_for(kLevelEvent, [](Json const& p) { return p["elapsedMs"].get<int>() >= 1980; }));
    EXPECT_TRUE(sink->wait_for(kLevelEvent, [](Json const& p) { return p["speaking"] == true; }));
    return s ? s->sessionId : "";
  }
};

TEST_F(MidSpeechTest, StopFlushesTheOpenSegment) {
  std::string const id = start_held();
  ASSERT_TRUE(plugin->stop_dictation(id));
  // Checked without waiting: the segment event must already be there when stop_dictation returns.
  EXPECT_EQ(sink->of(kSegmentEvent).size(), 1u) << "flushed and queued before stop returned";
  ASSERT_TRUE(sink->wait_stopped());
  EXPECT_EQ(sink->of(kTranscriptEvent).size(), 1u) << "transcribed before the stopped state";
  EXPECT_EQ(states().back(), "stopped");
  // The segment ends at the hold position, since the flush closes it where the audio stops and
  // adds no trailing silence.
  EXPECT_EQ(sink->of(kSegmentEvent)[0]["endMs"], 2000);
}

TEST_F(MidSpeechTest, CancelDiscardsIt) {
  std::string const id = start_held();
  ASSERT_TRUE(plugin->cancel_dictation(id));
  ASSERT_TRUE(sink->wait_stopped());
  // The open segment is dropped before it becomes an event, so nothing is sent to the server
  // either.
  EXPECT_TRUE(sink->of(kSegmentEvent).empty());
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recording", "stopping:cancelled", "stopped:cancelled"}));
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(MidSpeechTest, ShutdownCancelsAndWaitsWithoutAStoppingState) {
  std::string const id = start_held();
  // The return value names the session that was ended. The two checks after it do not wait,
  // because the capture must be closed by the time this call returns.
  EXPECT_EQ(plugin->stop_on_shutdown(), std::optional<std::string>(id));
  EXPECT_FALSE(plugin->get_dictation_status().active);
  EXPECT_EQ(facility->streams_closed(), 1);
  ASSERT_TRUE(sink->wait_stopped());
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "recording", "stopped:cancelled"}));
}

TEST_F(DictationTest, AnUnpluggedMicrophoneEndsTheSessionButKeepsItRegistered) {
  auto d = mic(*fixtures().mono16);
  // The error comes after the whole recording has been delivered, as if the device were pulled out
  // while in use.
  d->error_after_audio = CaptureError{CaptureErrorKind::DeviceNotAvailable, "the device went away"};
  facility->add(d, true);
  make_plugin();
  auto s = plugin->start_dictation({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(sink->wait_stopped());
  auto errors = sink->of(kErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  // The whole object is compared as text, so the order of the keys counts. The message is the
  // general one for the user; the device's own text goes into details.
  EXPECT_EQ(errors[0].dump(), "{\"sessionId\":\"" + s->sessionId +
                                  R"(","code":"DEVICE_DISCONNECTED","message":"The microphone couldn't be used.",)"
                                  R"("details":"the device went away"})");
  EXPECT_EQ(states().back(), "stopped:device_disconnected");
  // The session has stopped but still holds the slot until the page calls stop_dictation, so a new
  // start is refused in between.
  EXPECT_TRUE(plugin->get_dictation_status().active);
  EXPECT_EQ(plugin->start_dictation({}).error().code, AudioErrorCode::AlreadyActive);
  ASSERT_TRUE(plugin->stop_dictation(s->sessionId));
  // That stop adds "stopping" after the stopped state already sent; no second stopped state
  // follows.
  EXPECT_EQ(states().back(), "stopping");
  EXPECT_FALSE(plugin->get_dictation_status().active);
}

TEST_F(DictationTest, ASessionWithoutTargetMeasuresLevelsOnly) {
  facility->add(mic(*fixtures().mono16), true);
  make_plugin();
  auto s = plugin->start_dictation({});
  ASSERT_TRUE(s);
  // 4000 ms takes the levels past the start of the phrase at 1000 ms and well into it, so the loop
  // below has speech to find.
  ASSERT_TRUE(sink->wait_for(kLevelEvent, [](Json const& p) { return p["elapsedMs"].get<int>() >= 4000; }));
  ASSERT_TRUE(plugin->stop_dictation(s->sessionId));
  ASSERT_TRUE(sink->wait_stopped());
  EXPECT_TRUE(sink->of(kSegmentEvent).empty());
  // The reason is no_speech although speech was heard: without a target no segment is produced,
  // and the levels alone do not change that.
  EXPECT_EQ(states().back(), "stopped:no_speech");
  bool spoke = false;
  for (auto const& l : sink->of(kLevelEvent)) spoke = spoke || l["speaking"] == true;
  EXPECT_TRUE(spoke);
}

// Each case breaks the start at another step: choosing a format, building the stream, starting it,
// or finding any configuration. In all of them the error is returned to the caller, and the page
// sees one starting state and no error event.
TEST_F(DictationTest, FailedStartsLeaveOnlyStarting) {
  struct Case {
    std::string name;
    std::function<void(ScriptedDevice&)> script;
    AudioError error;
  };
  std::vector<Case> cases{
      {"24-bit samples",
       [](ScriptedDevice& d) {
         // The only offered format is one the capture cannot read; its name is passed on in
         // details.
         d.ranges = std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::I24}};
       },
       audio_error(AudioErrorCode::DeviceUnavailable, msg::kUnreadableFormat, "I24")},
      {"busy",
       [](ScriptedDevice& d) {
         d.build_error = CaptureError{CaptureErrorKind::DeviceBusy, "in use"};
       },
       audio_error(AudioErrorCode::DeviceUnavailable, msg::kMicrophoneUnusable, "in use")},
      {"refused at start",
       [](ScriptedDevice& d) {
         d.play_error = CaptureError{CaptureErrorKind::PermissionDenied, "no"};
       },
       audio_error(AudioErrorCode::PermissionDenied, msg::kMicrophoneUnusable, "no")},
      {"no configuration",
       [](ScriptedDevice& d) {
         // Both sources of a configuration are taken away. With the ranges alone gone, the default
         // configuration could still be used.
         d.ranges.reset();
         d.default_config.reset();
       },
       audio_error(AudioErrorCode::DeviceDisconnected, msg::kMicrophoneUnusable, "no default configuration")},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    facility = std::make_shared<WavSourceFacility>();
    sink = std::make_shared<RecordingSink>();
    auto d = mic(*fixtures().mono16);
    c.script(*d);
    facility->add(d, true);
    make_plugin();
    auto s = plugin->start_dictation(transcribing());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(states(), std::vector<std::string>{"starting"});
    // A failed start must give the slot back, or later starts would be refused as already active.
    EXPECT_FALSE(plugin->get_dictation_status().active);
    EXPECT_EQ(sink->events().size(), 1u);
  }
  // A facility without devices fails with an error of its own, distinct from a device that cannot
  // be opened.
  facility = std::make_shared<WavSourceFacility>();
  make_plugin();
  EXPECT_EQ(plugin->start_dictation({}).error(), audio_error(AudioErrorCode::NoInputDevice, msg::kNoMicrophone));
}

TEST_F(DictationTest, AMicrophoneThatStartsTooLateIsClosedOnceItStarts) {
  auto d = mic(*fixtures().mono16);
  d->start_gate = std::make_shared<Gate>();
  facility->add(d, true);
  // The gate stays shut longer than 20 ms, so the start runs into its limit.
  make_plugin(std::chrono::milliseconds(20));
  auto s = plugin->start_dictation({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), audio_error(AudioErrorCode::DeviceUnavailable, msg::kStartTimeout));
  // The start has given up, but its capture is still held at the gate, so no stream has been
  // closed yet.
  EXPECT_EQ(facility->streams_closed(), 0);
  // Now the microphone starts after its session is gone; the capture must notice that by itself
  // and close the stream.
  d->start_gate->open();
  EXPECT_TRUE(facility->wait_closed(1)) << "its first look finds the stop queue closed";
  EXPECT_FALSE(plugin->get_dictation_status().active);
  EXPECT_EQ(states(), std::vector<std::string>{"starting"});
}

TEST_F(DictationTest, FailingTranscriptionsReachThePageAsErrors) {
  facility->add(mic(*fixtures().mono16), true);
  // The server's wording matters as well as the status: the refusal of audio input is reported as
  // TRANSCRIPTION_UNSUPPORTED, and the text inside error.message becomes the details.
  stub.set_fallback({.status = 400, .body = R"({"error":{"message":"this model does not support audio input"}})"});
  make_plugin();
  auto s = plugin->start_dictation(transcribing());
  ASSERT_TRUE(s);
  ASSERT_TRUE(sink->wait_for(kErrorEvent));
  ASSERT_TRUE(plugin->stop_dictation(s->sessionId));
  ASSERT_TRUE(sink->wait_stopped());
  auto e = sink->of(kErrorEvent);
  // One segment was sent, and the refusal gives one error.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["code"], "TRANSCRIPTION_UNSUPPORTED");
  EXPECT_EQ(e[0]["details"], "this model does not support audio input");
  EXPECT_TRUE(plugin->get_dictation_status().active == false);
}

TEST_F(DictationTest, ThePluginEndsItsConsumerWhenItGoesAway) {
  facility->add(mic(*fixtures().mono16), true);
  // A scripted answer is used before the fallback set in SetUp; hold keeps it back until release
  // is called.
  stub.script({{.status = 200, .body = R"({"text":"too late"})", .hold = true}});
  make_plugin();
  auto s = plugin->start_dictation(transcribing());
  ASSERT_TRUE(s);
  // Makes sure that the exchange is under way before the plugin is destroyed.
  ASSERT_TRUE(stub.wait_for_requests(1));
  // The request in flight is cancelled, not waited for (the stub holds it until released).
  plugin.reset();
  // Released after the plugin is gone: a destructor that waited for the answer would not have got
  // this far.
  stub.release();
  EXPECT_TRUE(sink->of(kTranscriptEvent).empty());
  EXPECT_TRUE(sink->of(kErrorEvent).empty()) << "a cancelled exchange is no error of the user's";
  EXPECT_EQ(facility->streams_closed(), 1);
}

TEST_F(DictationTest, TranscribeWavReadsTheFileItIsGiven) {
  make_plugin();
  stub.set_fallback({.status = 200, .body = R"({"text":"  Context. the words "})"});
  // The arguments carry things that must be tidied: two extra slashes on the base address, and the
  // language "auto", which stands for sending no language field.
  TranscribeWavArgs a{stub.base_url() + "//", "k", "m", fixtures().phrase16_path, "auto", "Context.", 5};
  auto text = transcribe_wav(plugin->engine(), a);
  ASSERT_TRUE(text) << text.error().message;
  // The answer began with the prompt and had spaces around it; both are removed, so the caller
  // gets the new words alone.
  EXPECT_EQ(*text, "the words");
  auto r = stub.requests().back();
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(r.field("prompt"), std::optional<std::string>("Context."));
  EXPECT_EQ(r.field("language"), std::nullopt);
  std::ifstream in(fixtures().phrase16_path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is uploaded byte for byte, without being decoded and encoded again.
  EXPECT_EQ(r.wav, file) << "sent as it is";
  EXPECT_TRUE(r.content_type.ends_with(std::string(32, '0'))) << "boundary seed 0";

  a.wavPath = fixtures().dir.path() / "missing.wav";
  auto missing = transcribe_wav(plugin->engine(), a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, msg::kUnreadableFile);
  // Opening a folder can succeed on some systems while reading it fails; both end in the same
  // message.
  a.wavPath = fixtures().dir.path();
  EXPECT_EQ(transcribe_wav(plugin->engine(), a).error().message, msg::kUnreadableFile) << "a folder";
}

TEST_F(DictationTest, ServerFailuresOfTheExchange) {
  make_plugin();
  auto client = make_transcription_client(plugin->engine(), 1);
  ASSERT_TRUE(client);
  TargetFields t{stub.base_url(), "k", "m", std::nullopt, std::nullopt, 1};
  // 160 samples are 10 ms at 16 kHz, enough for a valid upload, as the stub does not look for
  // speech.
  std::string const wav = encode_wav_16k_mono(std::vector<float>(160, 0.1f));

  // The stub holds its answer, so the client's own time limit has to end the call. The release
  // comes afterwards and cannot rescue it.
  stub.script({{.status = 200, .body = R"({"text":"late"})", .hold = true}});
  auto slow = transcribe_segment_blocking(*client, t, wav, 0);
  stub.release();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, AudioErrorCode::TranscriptionTimeout);

  // The status is 200 but the body breaks off, so the failure is reported as an unreadable
  // response and not as an unreachable server.
  stub.script({{.status = 200, .body = R"({"text":"abcdefghijklmnop"})", .cut_body = true}});
  auto cut = transcribe_segment_blocking(*client, t, wav, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, msg::kUnreadableResponse);

  TargetFields closed = t;
  // Nothing is expected to listen on this loopback port, so the connection is refused and no
  // answer of any kind arrives.
  closed.baseUrl = "http://127.0.0.1:1/v1";
  auto unreachable = transcribe_segment_blocking(*client, closed, wav, 0);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, AudioErrorCode::ServerUnreachable);
  EXPECT_EQ(unreachable.error().message, msg::kUnreachable);

  // No redirect is followed: the key stays with the server it was meant for.
  stub.script({{.status = 307, .body = ""}});
  auto moved = transcribe_segment_blocking(*client, t, wav, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, AudioErrorCode::TranscriptionFailed);
}

TEST(DeviceListTest, TheFacilitysDevicesWithTheirFallbacks) {
  WavData silence = qc::testing::wav_from_floats(std::vector<float>(160, 0.0f), 48000, 2, SampleFormat::F32);
  // Builds a device whose id, name and ranges can each be absent; its default configuration, 48
  // kHz with two channels, comes from the silence.
  auto device = [&](std::optional<std::string> id, std::optional<std::string> name,
                    std::optional<std::vector<InputConfigRange>> ranges) {
    auto d = ScriptedDevice::playing("x", "x", silence);
    d->id = std::move(id);
    d->name = std::move(name);
    d->ranges = std::move(ranges);
    return d;
  };
  auto facility = std::make_shared<WavSourceFacility>();
  EXPECT_EQ(list_input_devices(*facility)->size(), 0u) << "no microphone is an empty list";

  // supports16k depends on whether a range contains 16000: 8000 to 48000 does, 44100 to 48000 in
  // the next device does not. Their equal names also show that the default is found by id, since
  // only "b" is marked.
  facility->add(device("a", "Headset", std::vector<InputConfigRange>{{2, 8000, 48000, SampleFormat::F32}}));
  facility->add(device("b", "Headset", std::vector<InputConfigRange>{{2, 44100, 48000, SampleFormat::F32}}), true);
  facility->add(
      device(std::nullopt, std::nullopt, std::vector<InputConfigRange>{{1, 16000, 16000, SampleFormat::I16}}));
  // A device without ranges or a default configuration is still listed, with rate and channels 0,
  // so the page can show it.
  auto no_config = device("d", "Desk", std::nullopt);
  no_config->default_config.reset();
  facility->add(no_config);
  auto list = list_input_devices(*facility);
  ASSERT_TRUE(list);
  Json all = Json::array();
  for (auto const& d : *list) all.push_back(to_json(d));
  EXPECT_EQ(
      all.dump(),
      R"([{"id":"a","name":"Headset","isDefault":false,"supports16k":true,"defaultSampleRate":48000,"channels":2},)"
      R"({"id":"b","name":"Headset","isDefault":true,"supports16k":false,"defaultSampleRate":48000,"channels":2},)"
      R"({"id":null,"name":"Unknown microphone","isDefault":false,"supports16k":true,"defaultSampleRate":48000,)"
      R"("channels":2},{"id":"d","name":"Desk","isDefault":false,"supports16k":false,"defaultSampleRate":0,)"
      R"("channels":0}])");

  // Without the default's identifier the names decide: both headsets are the default.
  auto nameless = std::make_shared<WavSourceFacility>();
  nameless->add(device("a", "Headset", std::nullopt));
  // The default has no id here, so the comparison by id has nothing to work with.
  nameless->add(device(std::nullopt, "Headset", std::nullopt), true);
  nameless->add(device("c", "Other", std::nullopt));
  auto by_name = list_input_devices(*nameless);
  ASSERT_TRUE(by_name);
  EXPECT_TRUE((*by_name)[0].isDefault);
  EXPECT_TRUE((*by_name)[1].isDefault);
  EXPECT_FALSE((*by_name)[2].isDefault);

  // When the listing itself fails, the result is an error and not an empty list, and the host's
  // text is kept in details.
  nameless->set_list_error(CaptureError{CaptureErrorKind::HostUnavailable, "no sound server"});
  auto failed = list_input_devices(*nameless);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), audio_error(AudioErrorCode::NoInputDevice, msg::kMicrophoneUnusable, "no sound server"));
}

TEST(CaptureThreadTest, AFullQueueCountsEachLostBufferOnceAndTheFirstStreamErrorStops) {
  // 11 buffers (the last one half size) into a queue of 2 that nobody reads.
  auto facility = std::make_shared<WavSourceFacility>();
  // 1050 samples at 100 per buffer make ten full buffers and one of 50.
  auto mic = ScriptedDevice::playing(
      "wav:m", "M", qc::testing::wav_from_floats(std::vector<float>(1050, 0.25f), 16000, 1, SampleFormat::F32));
  mic->frames_per_buffer = 100;
  mic->error_after_audio = CaptureError{CaptureErrorKind::DeviceNotAvailable, "unplugged"};
  facility->add(mic, true);
  // Two places and no reader until the capture has ended: two buffers fit, and the others must be
  // dropped without blocking the audio callback.
  auto [samples_tx, samples_rx] = make_channel<CaptureChunk>(2);
  auto [report_tx, report_rx] = make_channel<StartReport>();
  auto [stop_tx, stop_rx] = make_channel<StopMessage>();
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto slot = std::make_shared<DeviceErrorSlot>();
  // The sending ends are moved in, so they are closed when the thread finishes; a copy kept here
  // would leave the last recv waiting.
  CaptureInputs in{facility,
                   facility->default_input_device(),
                   std::move(samples_tx),
                   std::move(report_tx),
                   std::move(stop_rx),
                   StreamConfig{16000, 1},
                   dropped,
                   slot,
                   SampleFormat::F32};
  // Mutable, because the inputs are moved out of the lambda's own copy into the thread function.
  std::thread capture([in = std::move(in)]() mutable { run_capture_thread(std::move(in)); });
  std::optional<StartReport> report;
  // The thread reports its start once; a value that tests true means that the stream is running.
  ASSERT_EQ(report_rx.recv_for(std::chrono::seconds(30), &report), RecvStatus::Item);
  EXPECT_TRUE(*report);
  // The stream error ends the capture by itself; the stop channel stays open.
  capture.join();
  // Eleven buffers less the two that fit gives nine; the half-size one counts as a whole buffer.
  EXPECT_EQ(dropped->load(), 9u);
  ASSERT_TRUE(slot->error);
  EXPECT_EQ(slot->error->text, "unplugged");
  // The oldest buffers survive: what arrives at a full queue is dropped, not what is already in
  // it.
  auto first = samples_rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 100u);
  EXPECT_EQ((*first)[0], 0.25f);
  EXPECT_TRUE(samples_rx.recv());
  EXPECT_FALSE(samples_rx.recv()) << "the queue closed with the stream";
  EXPECT_EQ(facility->streams_closed(), 1);
}

TEST(PulseAudioDictationTest, ThePortAudioFacilityRecordsWhatTheSinkPlays) {
  ASSERT_EQ(fixtures().error, "");
  utils::TempDir dir("qc-pulse");
  qc::testing::PrivatePulse pulse;
  ASSERT_EQ(pulse.start(dir.path()), "");
  // The environment must point to the private server before the facility is made, because the
  // audio libraries look there when they connect. It applies to the whole process and is not put
  // back afterwards.
  for (auto const& [k, v] : pulse.client_env()) ::setenv(k.c_str(), v.c_str(), 1);

  auto facility = make_portaudio_facility();
  auto devices = list_input_devices(*facility);
  ASSERT_TRUE(devices) << devices.error().details.value_or("");
  // The listing has to mark a default device; its id shows that it was reached through ALSA.
  auto def = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.isDefault; });
  ASSERT_NE(def, devices->end());
  EXPECT_TRUE(def->id && def->id->starts_with("alsa:"));
  EXPECT_TRUE(def->supports16k);
  EXPECT_GT(def->defaultSampleRate, 0u);

  TranscriptionStub stub;
  ASSERT_TRUE(stub.start());
  stub.set_fallback({.status = 200, .body = R"({"text":"hello world"})"});
  utils::Runtime runtime{utils::Runtime::Options{2, 2}};
  auto sink = std::make_shared<RecordingSink>();
  AudioServices s;
  s.facility = facility;
  s.events = sink;
  s.spawn = [&runtime](std::function<void()> f) { (void)runtime.spawn(std::move(f)); };
  // Declared after the runtime, sink and stub, so it is destroyed before them.
  AudioPlugin plugin(std::move(s));
  DictationOptions o;
  o.baseUrl = stub.base_url();
  o.apiKey = "k";
  o.model = "m";
  auto session = plugin.start_dictation(o);
  ASSERT_TRUE(session) << session.error().message << " " << session.error().details.value_or("");
  // Calibration first: the first 300 ms set the floor on the sink's silence.
  ASSERT_TRUE(sink->wait_for(kLevelEvent, [](Json const& p) { return p["elapsedMs"].get<int>() >= 400; }));
  // Played only after calibration; speech within the first 300 ms would raise the floor against
  // which speech is detected.
  ASSERT_EQ(pulse.play(fixtures().phrase16_path), "");
  ASSERT_TRUE(sink->wait_for(kTranscriptEvent));
  // The text comes from the stub; what this proves is that sound played into the sink was
  // captured, cut into a segment and uploaded.
  EXPECT_EQ(sink->of(kTranscriptEvent)[0]["text"], "hello world");
  ASSERT_TRUE(plugin.stop_dictation(session->sessionId));
  ASSERT_TRUE(sink->wait_stopped());
  EXPECT_EQ(stub.requests()[0].problems, std::vector<std::string>{});
  // The server is shut down after the session has stopped, so that the capture does not see it as
  // a lost device.
  pulse.stop();
}

}  // namespace
}  // namespace qc::audio
