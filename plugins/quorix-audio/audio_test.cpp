/*
 * Tests the voice input chain from captured samples to transcript events. Raw bytes are converted,
 * downmixed and resampled to 16 kHz, a segmenter cuts the frames into phrases, each phrase is
 * encoded as WAV, and a consumer turns queued phrases into transcription calls and events. The
 * segmenter tests share one driver that feeds a synthetic signal frame by frame; the consumer
 * tests share a harness with a scripted server, a fake clock and executors that run inline. In
 * both, the sending end of the channel has to be closed before the end of the run can be seen.
 */
#include "plugins/quorix-audio/src/commands/capture.h"
#include "plugins/quorix-audio/src/commands/consumer.h"
#include "plugins/quorix-audio/src/commands/devices.h"
#include "plugins/quorix-audio/src/commands/events.h"
#include "plugins/quorix-audio/src/commands/records.h"
#include "plugins/quorix-audio/src/commands/vad.h"
#include "plugins/quorix-audio/src/lib/session.h"
#include "plugins/quorix-audio/src/transcribe/transcribe.h"
#include "plugins/quorix-audio/test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

namespace qc::audio {
namespace {

using test::join;
using test::RecordingSink;
using test::silence_ms;
using test::tone_ms;

// Compares whole dumped strings, so key order and the treatment of absent values are pinned as
// well as the values. Absent event fields such as reason, details or the session id of an error
// are left out, while the status and device records write them as null.
TEST(AudioRecordsTest, JsonShapes) {
  EXPECT_EQ(to_json(audio_error(AudioErrorCode::AlreadyActive, msg::kAlreadyRunning)).dump(),
            R"({"code":"ALREADY_ACTIVE","message":"Voice input is already running."})");
  EXPECT_EQ(to_json(audio_error(AudioErrorCode::TranscriptionUnsupported, "m", "d")).dump(),
            R"({"code":"TRANSCRIPTION_UNSUPPORTED","message":"m","details":"d"})");
  EXPECT_EQ(state_payload("s", "recording", std::nullopt).dump(), R"({"sessionId":"s","state":"recording"})");
  EXPECT_EQ(state_payload("s", "stopped", "no_speech").dump(),
            R"({"sessionId":"s","state":"stopped","reason":"no_speech"})");
  EXPECT_EQ(error_payload(std::nullopt, audio_error(AudioErrorCode::Internal, "m")).dump(),
            R"({"code":"INTERNAL","message":"m"})");
  EXPECT_EQ(to_json(DictationStatus{}).dump(),
            R"({"active":false,"sessionId":null,"deviceName":null,"elapsedMs":0,"segmentsClosed":0,)"
            R"("segmentsTranscribed":0,"droppedFrames":0})");
  EXPECT_EQ(to_json(AudioInputDevice{std::nullopt, "Unknown microphone", false, true, 0, 0}).dump(),
            R"({"id":null,"name":"Unknown microphone","isDefault":false,"supports16k":true,"defaultSampleRate":0,)"
            R"("channels":0})");
  // The end lies before the start here (900 to 400), and the duration must come out as 0 instead
  // of wrapping round as an unsigned difference.
  EXPECT_EQ(segment_payload("s", 2, 900, 400).dump(),
            R"({"sessionId":"s","index":2,"startMs":900,"endMs":400,"durationMs":0})");
  // Every code, in its internal order.
  std::vector<std::string_view> codes;
  // The casts run over the values 0 to 10, so reordering the enumerators or inserting one among
  // them breaks this list even if each name stays right.
  for (int c = 0; c <= 10; ++c) codes.push_back(audio_error_code_name(static_cast<AudioErrorCode>(c)));
  EXPECT_EQ(codes, (std::vector<std::string_view>{"PERMISSION_DENIED", "NO_INPUT_DEVICE", "DEVICE_UNAVAILABLE",
                                                  "DEVICE_DISCONNECTED", "ALREADY_ACTIVE", "SESSION_NOT_FOUND",
                                                  "SERVER_UNREACHABLE", "TRANSCRIPTION_FAILED",
                                                  "TRANSCRIPTION_UNSUPPORTED", "TRANSCRIPTION_TIMEOUT", "INTERNAL"}));
}

// Keys that are missing take their own defaults, also inside a partly filled vad object, and
// unknown keys are ignored. A key with a wrong type or range makes the whole parse fail instead of
// falling back to its default.
TEST(AudioRecordsTest, OptionsDefaultPerKeyAndRefuseWrongTypes) {
  auto o = parse_dictation_options(Json::parse(R"({"baseUrl":"http://x","vad":{"hangoverMs":500},"extra":1})"));
  ASSERT_TRUE(o);
  // A base URL alone is not enough to transcribe; the object further down that also has a key and
  // a model is.
  EXPECT_FALSE(o->transcribes());
  EXPECT_EQ(o->vad.hangoverMs, 500u);
  EXPECT_EQ(o->vad.frameMs, 20u);
  EXPECT_EQ(o->vad.preRollMs, 300u);
  EXPECT_FLOAT_EQ(o->vad.absoluteFloorDbfs, -45.0f);
  EXPECT_EQ(o->requestTimeoutSecs, 60u);
  auto all = parse_dictation_options(Json::parse(R"({"baseUrl":"b","apiKey":"","model":"m","requestTimeoutSecs":5})"));
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->transcribes()) << "an empty key is a key";
  EXPECT_EQ(all->requestTimeoutSecs, 5u);
  EXPECT_FALSE(parse_dictation_options(Json::parse(R"({"model":3})")));
  EXPECT_FALSE(parse_dictation_options(Json::parse(R"({"requestTimeoutSecs":-1})")));
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold, so it must be refused and
  // not truncated to 0.
  EXPECT_FALSE(parse_dictation_options(Json::parse(R"({"vad":{"frameMs":4294967296}})")));
}

TEST(CaptureConversionTest, EverySupportedFormat) {
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  // Lays the values out one after another in the host's byte order, which is how the converter is
  // given its samples. The comma fold runs left to right, so the order of the arguments is the
  // order in the buffer.
  auto bytes_of = [](auto... v) {
    std::vector<std::uint8_t> out;
    (([&] {
       std::uint8_t b[sizeof(v)];
       std::memcpy(b, &v, sizeof(v));
       out.insert(out.end(), b, b + sizeof(v));
     }()),
     ...);
    return out;
  };
  // Integer formats are centred on zero and divided by half their range: U8 255 gives (255 - 128)
  // / 128 = 0.9921875, and U16 65535 gives 32767 / 32768. I32's maximum gives exactly 1.0 because
  // float rounds 2147483647 up to 2^31. F32 passes through unclamped, so 1.5 and -2.25 survive.
  std::vector<Case> cases{
      {SampleFormat::U8, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
      {SampleFormat::U16,
       bytes_of(std::uint16_t{0}, std::uint16_t{32768}, std::uint16_t{65535}),
       {-1.0f, 0.0f, 0.999969482421875f}},
      {SampleFormat::I8, bytes_of(std::int8_t{-128}, std::int8_t{64}), {-1.0f, 0.5f}},
      {SampleFormat::I16, bytes_of(std::int16_t{-32768}, std::int16_t{16384}), {-1.0f, 0.5f}},
      {SampleFormat::I32, bytes_of(std::int32_t{2147483647}, std::int32_t{-2147483647 - 1}), {1.0f, -1.0f}},
      {SampleFormat::F32, bytes_of(1.5f, -2.25f, 0.125f), {1.5f, -2.25f, 0.125f}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(sample_format_name(c.format));
    std::vector<float> out(c.expected.size());
    ASSERT_TRUE(convert_samples(c.format, c.bytes.data(), out.size(), out.data()));
    // Comparing bit patterns demands the exact float and also tells 0.0 from -0.0, which an
    // ordinary comparison would treat as equal.
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(c.expected[i])) << i;
  }
  for (SampleFormat f : {SampleFormat::I24, SampleFormat::I64, SampleFormat::U24, SampleFormat::U32, SampleFormat::U64,
                         SampleFormat::F64}) {
    EXPECT_FALSE(is_readable_format(f)) << sample_format_name(f);
  }
}

// The filter has 63 taps, symmetric about index 31, and they sum to 1 so that a constant signal
// keeps its level.
TEST(ResamplerTest, TapsAtFortyEightAndEightKilohertz) {
  Resampler r48(48000);
  float sum = 0;
  for (std::size_t j = 0; j < 63; ++j) {
    sum += r48.taps()[j];
    EXPECT_NEAR(r48.taps()[j], r48.taps()[62 - j], 1e-8f) << j;
  }
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_EQ(std::max_element(r48.taps().begin(), r48.taps().end()) - r48.taps().begin(), 31);
  // The 7200 Hz cut-off: c = 0.3, so the centre tap (before a normalisation near 1) is about 0.3.
  EXPECT_NEAR(r48.taps()[31], 0.3f, 0.01f);

  // At 8 kHz the centre tap is 1 and the others vanish, so the filter passes the input on as it is
  // and just the interpolation between samples remains.
  Resampler r8(8000);
  EXPECT_NEAR(r8.taps()[31], 1.0f, 1e-6f);
  for (std::size_t j = 0; j < 63; ++j)
    if (j != 31) {
      EXPECT_LT(std::fabs(r8.taps()[j]), 1e-6f) << j;
    }
  // So 8 kHz is, in effect, linear interpolation at step 0.5.
  std::vector<float> ramp(200);
  // Dividing by 256 keeps each ramp value exact in float, so any deviation measured below comes
  // from the resampler.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 256.0f;
  std::vector<float> out;
  r8.process(ramp, out);
  ASSERT_GT(out.size(), 100u);
  // Output k sits at input position k / 2, with no delay from the filter. Starting at k = 70 means
  // position 35, so the 31 taps on either side of the centre fall on real input and not before its
  // start.
  for (std::size_t k = 70; k < 100; ++k) EXPECT_NEAR(out[k], static_cast<float>(k) * 0.5f / 256.0f, 1e-5f) << k;
}

TEST(ResamplerTest, SixteenKilohertzPassesUntouchedAndPartialFramesAreDropped) {
  std::vector<float> in{0.1f, -0.7f, 0.33f, 1.5f, -2.0f};
  // The frame length of 5 equals the input length, so the push yields one full frame. At 16 kHz
  // the values must be exactly those pushed, including the ones beyond 1.0 in magnitude.
  FramePipeline mono(16000, 1, 5);
  std::vector<float> got;
  mono.push(in, [&](std::span<float const> f) { got.assign(f.begin(), f.end()); });
  EXPECT_EQ(got, in);

  std::vector<float> out;
  // Five interleaved samples in two channels make two whole frames, (1.0 + 0.0) / 2 and (0.5 +
  // 0.5) / 2; the fifth has no partner.
  downmix_to_mono(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 0.9f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f})) << "the trailing half frame is lost";
}

// Runs the two evaluation paths of the resampler side by side on the same input. They must agree
// to the last bit, so a change to the arithmetic of one, even to its order of additions, needs the
// same result in the other.
TEST(ResamplerTest, FusedEvaluationGivesThePlainBits) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    Resampler plain(rate);
    Resampler fused(rate);
    std::vector<float> a;
    std::vector<float> b;
    // Uneven chunks, from a single sample to more than the filter's length, make each resampler
    // carry its history and fractional position across calls.
    for (std::size_t chunk : {1u, 7u, 480u, 1023u, 4410u}) {
      std::vector<float> in(chunk);
      for (float& x : in) x = d(rng);
      plain.process(in, a);
      fused.process_fused(in, b);
    }
    // The sizes must match first, because the memcmp below reads a.size() floats from both
    // buffers.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // The chunks add up to 5921 samples, while the bound is 31 + 4410 + 2 = 4443, so a history
    // that just kept growing would fail here.
    EXPECT_LE(plain.history_size(), 31u + 4410u + 2u) << "the history is trimmed after every chunk";
  }
  // 48 kHz gives a third of the samples.
  Resampler r(48000);
  std::vector<float> out;
  r.process(std::vector<float>(48000, 0.25f), out);
  // The tolerance of 12 samples leaves room for the ends of the stream, where the filter lacks
  // neighbours; index 8000 below is far from either end.
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 12.0);
  EXPECT_NEAR(out[8000], 0.25f, 1e-5f) << "unity gain at 0 Hz";
}

// Runs a 16 kHz mono signal through a Segmenter and the emit step with a consumer queue.
struct SegmentRun {
  RecordingSink sink;
  // One entry per analysed frame, counted from zero: reports[34] is frame 35, which ends at 700
  // ms.
  std::vector<FrameReport> reports;
  std::vector<SegmentMessage> sent;
  float floor_after_calibration = 0;
};

// Feeds the signal to a fresh segmenter one frame at a time and passes each report to the emit
// step, as a capture session would. Events land in the sink and closed segments in the channel,
// which is drained at the end. With finish set to false, a segment still open stays unreported.
void segment(SegmentRun& run, std::vector<float> const& signal, VadParams p = {}, bool finish = true) {
  Segmenter s(p);
  SessionStats stats;
  EmitCounters counters;
  // Nothing reads the queue until the loop is over, so its capacity must hold all the segments of
  // a run.
  auto [tx, rx] = make_channel<ConsumerMessage>(1000);
  std::size_t const n = s.frame_length();
  // Aims at about 20 level events per second: with 20 ms frames there are 50 frames per second,
  // and 50 / 20 gives one event every 2 frames. The inner max avoids a division by zero, the outer
  // one an interval of 0 for long frames.
  std::uint32_t const interval = std::max<std::uint32_t>((1000 / std::max<std::uint32_t>(p.frameMs, 1)) / 20, 1);
  // A tail shorter than one frame is never analysed.
  for (std::size_t at = 0; at + n <= signal.size(); at += n) {
    FrameReport r = s.analyse(std::span<float const>(signal.data() + at, n));
    // Frame 15 is the last of the 300 ms calibration at the default 20 ms frame, so the floor is
    // read right after it has been settled.
    if (at / n + 1 == 15) run.floor_after_calibration = s.noise_floor();
    // Copied before the emit step gets the report, so the tests can still look at its segment
    // whatever that step does with it.
    FrameReport copy = r;
    emit_level_and_segment(run.sink, "s", r, s.elapsed_ms(), stats, &tx, counters, interval, {});
    run.reports.push_back(std::move(copy));
  }
  if (finish) {
    // Closes a segment that is still open. The interval of 1 lets this last report produce a level
    // event wherever the frame count stands.
    FrameReport last = s.finish(false);
    emit_level_and_segment(run.sink, "s", last, s.elapsed_ms(), stats, &tx, counters, 1, {});
  }
  // Dropping the sender is what ends the loop below: recv returns nothing once the queue is empty
  // and closed.
  tx.reset();
  while (auto m = rx.recv()) run.sent.push_back(std::get<SegmentMessage>(*m));
  EXPECT_EQ(stats.segmentsClosed.load(), run.sent.size());
}

TEST(SegmenterTest, ASegmentHasItsPreRollAndClosesAfterThirtyFiveSilentFrames) {
  SegmentRun run;
  // In 20 ms frames this is 25 silent frames, 50 of tone (26 to 75) and 75 silent ones. The
  // pre-roll is frames 21 to 35, so it includes the ten onset frames and the start is 20 * 20 =
  // 400 ms.
  segment(run, join({silence_ms(500), tone_ms(1000), silence_ms(1500)}));
  auto segs = run.sink.of(kSegmentEvent);
  ASSERT_EQ(segs.size(), 1u);
  // Onset confirmed on frame 35 (the tenth tone frame): 15 frames of pre-roll before it.
  EXPECT_EQ(segs[0]["startMs"], 400);
  // 35 silent frames after the tone's last frame (75) close it at frame 110.
  EXPECT_EQ(segs[0]["endMs"], 2200);
  EXPECT_EQ(segs[0]["index"], 0);
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(run.sent[0].durationMs, 1800u);
  // 1800 ms at 16 samples per millisecond is 28800 samples of 2 bytes, after a 44-byte header.
  EXPECT_EQ(run.sent[0].wav.size(), 44u + 2u * 28800u) << "90 frames, hangover included";
  EXPECT_TRUE(run.reports[108].segment == std::nullopt) << "34 silent frames do not close it";
  EXPECT_TRUE(run.reports[109].segment.has_value());
  // A level event every second frame, with the speaking flag of the segment.
  auto levels = run.sink.of(kLevelEvent);
  EXPECT_EQ(levels.front()["elapsedMs"], 40);
  EXPECT_EQ(levels.back()["db"], 0) << "the final level event of the end of the stream";
  EXPECT_TRUE(run.reports[34].speaking);
  EXPECT_FALSE(run.reports[33].speaking) << "onset frames are not yet speech";
}

TEST(SegmenterTest, LoudCalibrationIsNeverSpeechAndSetsTheFloorToItsQuietestFrame) {
  SegmentRun run;
  // 300 ms of loud tone whose level falls, then silence.
  std::vector<float> signal;
  for (int f = 0; f < 15; ++f) {
    // The amplitude falls from 0.5 to 0.22, which makes the fifteenth frame the quietest; the
    // floor is therefore compared with the level of reports[14].
    auto t = tone_ms(20, 0.5f - 0.02f * static_cast<float>(f));
    signal.insert(signal.end(), t.begin(), t.end());
  }
  auto rest = silence_ms(400);
  signal.insert(signal.end(), rest.begin(), rest.end());
  segment(run, signal);
  for (int f = 0; f < 15; ++f) EXPECT_FALSE(run.reports[static_cast<std::size_t>(f)].speaking) << f;
  EXPECT_FLOAT_EQ(run.floor_after_calibration, run.reports[14].db);
  EXPECT_TRUE(run.sink.of(kSegmentEvent).empty());
}

TEST(SegmenterTest, AShortBurstTakesNoIndex) {
  SegmentRun run;
  // 340 ms of tone: the onset needs 10 frames, so only 300 ms of voiced frames count (< 400 ms).
  segment(run, join({silence_ms(500), tone_ms(300), silence_ms(1000), tone_ms(1000), silence_ms(1000)}));
  auto segs = run.sink.of(kSegmentEvent);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0]["index"], 0) << "the burst consumed no index";
  // The second tone begins at 500 + 300 + 1000 = 1800 ms, its onset is confirmed at 2000 ms and
  // 300 ms of pre-roll lead to 1700 ms. A start above 1500 ms thus shows that the segment comes
  // from the second tone and not from the burst.
  EXPECT_GT(segs[0]["startMs"].get<std::uint64_t>(), 1500u);
}

// A segment that reaches its maximum length is cut while speech goes on. The next one repeats the
// last 300 ms so that a word on the cut is whole in one of them: the first covers 400 to 1400 ms,
// and the second starts at 1100 ms.
TEST(SegmenterTest, AForcedCutCarriesThePreRollIntoTheNextSegment) {
  SegmentRun run;
  VadParams p;
  p.maxSegmentMs = 1000;
  segment(run, join({silence_ms(500), tone_ms(3000), silence_ms(1500)}), p);
  auto segs = run.sink.of(kSegmentEvent);
  ASSERT_GE(segs.size(), 2u);
  EXPECT_EQ(segs[0]["startMs"], 400);
  EXPECT_EQ(segs[0]["endMs"], 1400);
  EXPECT_EQ(segs[1]["startMs"], segs[0]["endMs"].get<std::uint64_t>() - 300);
  EXPECT_EQ(segs[1]["index"], 1);
}

TEST(SegmenterTest, WithoutPreRollTheOnsetFramesAreMissing) {
  SegmentRun run;
  VadParams p;
  // 10 ms is less than one 20 ms frame, so the pre-roll holds no frame at all and the segment
  // starts where the onset is confirmed, at 35 * 20 = 700 ms.
  p.preRollMs = 10;
  segment(run, join({silence_ms(500), tone_ms(1000), silence_ms(1500)}), p);
  ASSERT_EQ(run.sent.size(), 1u);
  // 40 tone frames after the onset and 35 silent ones; the onset's 10 frames are not in it.
  EXPECT_EQ(run.sent[0].wav.size(), 44u + 2u * 75u * 320u);
  EXPECT_EQ(run.sink.of(kSegmentEvent)[0]["startMs"], 700);
}

TEST(SegmenterTest, TheEndOfTheStreamFlushesAnOpenSegment) {
  SegmentRun run;
  segment(run, join({silence_ms(500), tone_ms(1000)}));
  ASSERT_EQ(run.sent.size(), 1u);
  // The signal stops with the tone, after 25 + 50 = 75 frames, so the end is 1500 ms with no
  // silent hangover added.
  EXPECT_EQ(run.sink.of(kSegmentEvent)[0]["endMs"], 1500);
}

TEST(WavEncodingTest, HeaderAndSamples) {
  std::vector<float> samples{1.0f, -1.0f, 0.5f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.5f};
  std::string const wav = encode_wav_16k_mono(samples);
  ASSERT_EQ(wav.size(), 44u + 16u);
  // Header fields are copied out with memcpy, which needs no alignment. The numbers come out right
  // on a little-endian host, as WAV stores them in that order.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size counts what follows its own field: 36 more header bytes plus 16 bytes of
  // samples.
  EXPECT_EQ(u32(4), 16u + 36u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  // The byte rate is 16000 samples times 2 bytes; the block size and bit depth below must agree
  // with it.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 16u);
  std::vector<std::int16_t> got(8);
  std::memcpy(got.data(), wav.data() + 44, 16);
  // Positive samples scale by 32767 and negative ones by 32768, cut towards zero: 0.5 gives
  // 16383.5 and so 16383, -0.5 gives -16384. Values beyond 1.0 in magnitude are clamped, and NaN
  // becomes silence.
  EXPECT_EQ(got, (std::vector<std::int16_t>{32767, -32768, 16383, 32767, -32768, 0, 0, -16384}));
}

TEST(TranscriptionRequestTest, BoundariesAndUrl) {
  EXPECT_EQ(multipart_boundary(0), "----quorix-audio-" + std::string(32, '0'));
  // The boundary depends on the seed alone, so a request can be reproduced byte for byte. Seed 1
  // gives two groups of 16 hex digits, 1 and 0x20000, after a 17-character prefix, hence the 49
  // characters below.
  EXPECT_EQ(multipart_boundary(1), "----quorix-audio-00000000000000010000000000020000");
  EXPECT_EQ(multipart_boundary(1).size(), 49u);
  // All trailing slashes are removed before the path is added, so the join never doubles one.
  EXPECT_EQ(transcription_url("http://h:1/v1///"), "http://h:1/v1/audio/transcriptions");
  EXPECT_EQ(transcription_url("http://h:1/v1"), "http://h:1/v1/audio/transcriptions");
}

TEST(TranscriptionRequestTest, GoldenMultipartBody) {
  // The prompt's surrounding spaces must reach the body unchanged. The base URL, key and timeout
  // are part of the target but have no place in the body.
  TargetFields t{"http://h", "k", "whisper", "de", " hi ", 60};
  std::string const b = "BOUND";
  EXPECT_EQ(build_transcription_body(t, "RIFFdata", b),
            "--BOUND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n hi \r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"segment.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nRIFFdata\r\n--BOUND--\r\n");
  // Language is left out when it is absent, empty or exactly "auto"; an empty prompt is left out
  // too.
  for (std::optional<std::string> skipped :
       {std::optional<std::string>("auto"), std::optional<std::string>(""), std::optional<std::string>()}) {
    t.language = skipped;
    t.prompt = "";
    std::string const body = build_transcription_body(t, "W", b);
    EXPECT_EQ(body.find("name=\"language\""), std::string::npos);
    EXPECT_EQ(body.find("name=\"prompt\""), std::string::npos);
  }
  // The comparison with "auto" is case-sensitive, so the upper-case form is sent as if it were a
  // language.
  t.language = "AUTO";
  EXPECT_NE(build_transcription_body(t, "W", b).find("\r\n\r\nAUTO\r\n"), std::string::npos);
}

TEST(TranscriptionRequestTest, AnswersOfTwoHundred) {
  struct Case {
    std::string body;
    std::optional<std::string> prompt;
    std::string text;
  };
  // JSON without a usable text gives an empty transcript and not an error. A model may echo the
  // prompt, so a leading copy is removed after both are trimmed, with case respected; a blank
  // prompt removes nothing. Trimming also covers the Unicode spaces U+00A0 and U+3000.
  std::vector<Case> cases{
      {R"({"text":"  hello there \n"})", std::nullopt, "hello there"},
      {R"({"text":null})", std::nullopt, ""},
      {R"({"text":3})", std::nullopt, ""},
      {R"({"other":"x"})", std::nullopt, ""},
      {R"(["text"])", std::nullopt, ""},
      {R"({"text":"Meeting notes: buy milk"})", " Meeting notes: ", "buy milk"},
      {R"({"text":"meeting notes: buy milk"})", "Meeting notes:", "meeting notes: buy milk"},
      {R"({"text":"Meeting notes:"})", "Meeting notes:", ""},
      {R"({"text":"  x"})", "   ", "x"},
      {"\"\xC2\xA0\"", std::nullopt, ""},
      {R"({"text":"\u00a0wide\u3000"})", std::nullopt, "wide"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_transcript(c.body, c.prompt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.text);
  }
  // A body that cannot be parsed is a failure, unlike valid JSON of the wrong shape above.
  auto bad = read_transcript("not json", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, AudioErrorCode::TranscriptionFailed);
  EXPECT_EQ(bad.error().message, msg::kUnreadableResponse);
}

TEST(TranscriptionRequestTest, ClassificationOfFailures) {
  struct Case {
    int status;
    std::string body;
    AudioErrorCode code;
    char const* message;
    std::string details;
  };
  // The wording of the answer can outweigh its status: a 500 that speaks of a missing audio
  // encoder is unsupported, while a plain 500 is a failed phrase. Details come from error.message,
  // then the top-level message, then the trimmed body; a value that is not a string is passed
  // over, as with the 7.
  std::vector<Case> cases{
      {400, R"({"error":{"message":"Model Does Not Support Audio Input"}})", AudioErrorCode::TranscriptionUnsupported,
       msg::kModelCannotTranscribe, "Model Does Not Support Audio Input"},
      {500, R"({"error":{"message":"no audio encoder loaded"}})", AudioErrorCode::TranscriptionUnsupported,
       msg::kModelCannotTranscribe, "no audio encoder loaded"},
      {400, "  unknown response_format: text \n", AudioErrorCode::Internal, msg::kMalformed,
       "unknown response_format: text"},
      {400, R"({"message":"No input file found"})", AudioErrorCode::Internal, msg::kMalformed, "No input file found"},
      {401, R"({"error":{"message":"bad key"}})", AudioErrorCode::Internal, msg::kCredentials, "bad key"},
      {403, "", AudioErrorCode::Internal, msg::kCredentials, ""},
      {404, "Not Found", AudioErrorCode::TranscriptionUnsupported, msg::kNoEndpoint, "Not Found"},
      {503, R"({"error":{"message":"Loading model"}})", AudioErrorCode::ServerUnreachable, msg::kNotReady,
       "Loading model"},
      {500, R"({"message":"boom"})", AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed, "boom"},
      {500, R"({"error":"flat","message":"top"})", AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed, "top"},
      {500, R"({"error":{"message":7}})", AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed,
       R"({"error":{"message":7}})"},
      {201, R"({"text":"fine words"})", AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed,
       R"({"text":"fine words"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    AudioError e = classify_failure(c.status, c.body);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // Details are set even for an empty body, as an empty string and not as an absent value.
    EXPECT_EQ(e.details, std::optional<std::string>(c.details));
  }
}

// A transcription server in the consumer's place: scripted answers, requests recorded, and a
// request that the test completes itself.
struct FakeServer {
  struct Call {
    TargetFields target;
    std::uint64_t seed;
    std::string wav;
  };
  std::mutex lock;
  std::deque<TranscriptResult> answers;
  std::vector<Call> calls;
  // Makes the next call store its completion in held instead of answering, and then clears itself,
  // so later calls are answered from the script again.
  bool hold_next = false;
  std::function<void(TranscriptResult)> held;

  // The returned function refers to this object, which must outlive the consumer using it. Answers
  // are taken in call order, retries included, and an exhausted script answers with an empty
  // transcript.
  TranscribeFn fn() {
    return [this](TargetFields const& t, std::string const& wav, std::uint64_t seed,
                  std::function<void(TranscriptResult)> done) {
      std::unique_lock l(lock);
      calls.push_back({t, seed, wav});
      if (hold_next) {
        hold_next = false;
        held = std::move(done);
        return;
      }
      TranscriptResult r = answers.empty() ? TranscriptResult("") : answers.front();
      if (!answers.empty()) answers.pop_front();
      // Completing a request can start the next one on the same stack and so re-enter this
      // function. The mutex is not recursive, so it has to be released before done is called.
      l.unlock();
      done(std::move(r));
    };
  }
};

TranscriptResult failed(AudioErrorCode code, char const* message) {
  return tl::make_unexpected(audio_error(code, message));
}

struct ConsumerRun {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>();
  std::shared_ptr<TranscriptionTarget> target = std::make_shared<TranscriptionTarget>(
      TargetFields{"http://old", "k", "old-model", std::nullopt, std::nullopt, 60});
  FakeServer server;
  utils::FakeClock clock;
  std::vector<std::chrono::milliseconds> pauses;
  Sender<ConsumerMessage> tx;
  bool ended = false;

  // Wires the consumer to the fakes and starts it on an empty queue. The callbacks capture this,
  // so a ConsumerRun must stay where it was built.
  ConsumerRun() {
    auto [t, rx] = make_channel<ConsumerMessage>(kConsumerQueueCapacity);
    tx = std::move(t);
    ConsumerInputs in;
    in.events = sink;
    in.session_id = "s";
    in.queue = std::move(rx);
    in.target = target;
    in.stats = stats;
    in.transcribe = server.fn();
    // Work runs at once on the caller's stack, so the tests can check results straight after
    // sending and need no waiting.
    in.executors.spawn = [](std::function<void()> f) { f(); };
    in.executors.after = [this](std::chrono::milliseconds pause, std::function<void()> f) {
      // The pause is recorded and added to the fake clock instead of being slept. The clock moves
      // before f runs, so the retried request sees the later time.
      pauses.push_back(pause);
      clock.advance(pause);
      f();
    };
    in.clock = &clock;
    in.on_end = [this] { ended = true; };
    run_transcription_consumer(std::move(in));
  }
  void segment(std::uint32_t index, std::uint64_t duration_ms = 2000) {
    // The payload names its index, which lets a test tell from a recorded call which segment was
    // sent.
    ASSERT_EQ(tx.try_send(SegmentMessage{"wav" + std::to_string(index), duration_ms, index}), SendResult::Sent);
  }
  void finish(std::optional<std::string> reason = std::nullopt) {
    // The finished message queues behind the segments already sent; after it the sender is
    // dropped, so segment() must not be called again.
    ASSERT_EQ(tx.try_send(FinishedMessage{std::move(reason)}), SendResult::Sent);
    tx.reset();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto const& t : sink->of(kTranscriptEvent)) out.push_back(t["text"]);
    return out;
  }
};

TEST(TranscriptionConsumerTest, ATransientFailureIsRetriedOnceAndResetsTheCount) {
  ConsumerRun run;
  // Six answers serve five segments. Segment 0 is unreachable, pauses and succeeds as "one";
  // segments 1 and 3 time out and are not retried; 2 and 4 give "three" and "five". Each success
  // clears the failure count, so two timeouts that are not adjacent do not stop transcription.
  run.server.answers = {failed(AudioErrorCode::ServerUnreachable, msg::kUnreachable), TranscriptResult("one"),
                        failed(AudioErrorCode::TranscriptionTimeout, msg::kTooSlow),  TranscriptResult("three"),
                        failed(AudioErrorCode::TranscriptionTimeout, msg::kTooSlow),  TranscriptResult("five")};
  for (std::uint32_t i = 0; i < 5; ++i) run.segment(i);
  run.finish();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"one", "three", "five"}));
  auto errors = run.sink->of(kErrorEvent);
  ASSERT_EQ(errors.size(), 2u) << "no event for the retried failure; one per timed-out segment";
  EXPECT_EQ(errors[0]["code"], "TRANSCRIPTION_TIMEOUT");
  ASSERT_GE(run.server.calls.size(), 2u);
  EXPECT_EQ(run.server.calls[0].seed, 0u);
  EXPECT_EQ(run.server.calls[1].seed, 1u) << "the retry's boundary seed is index + 1";
  EXPECT_EQ(run.server.calls[1].wav, "wav0");
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::milliseconds>{kRetryPause}));
  EXPECT_EQ(run.sink->of(kTranscriptEvent)[0]["latencyMs"], 250) << "the pause is part of the latency";
  EXPECT_EQ(run.stats->segmentsTranscribed.load(), 3u);
  EXPECT_TRUE(run.ended);
}

TEST(TranscriptionConsumerTest, TwoFailedSegmentsInARowStopTranscription) {
  ConsumerRun run;
  // Segment 0 takes one answer, since a timeout is not retried. Segment 1 takes two, the first try
  // and its retry, and becomes the second failure in a row. That adds a closing error to the two
  // of the segments.
  run.server.answers = {failed(AudioErrorCode::TranscriptionTimeout, msg::kTooSlow),
                        failed(AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed),
                        failed(AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed)};
  for (std::uint32_t i = 0; i < 3; ++i) run.segment(i);
  run.finish("no_speech");
  auto errors = run.sink->of(kErrorEvent);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1]["message"], msg::kPhraseFailed);
  EXPECT_EQ(errors[2]["code"], "TRANSCRIPTION_FAILED");
  EXPECT_EQ(errors[2]["message"], msg::kBuildBroken);
  EXPECT_EQ(errors[2]["details"],
            std::string("2 consecutive transcription failures; last error: ") + msg::kPhraseFailed);
  EXPECT_EQ(run.server.calls.size(), 3u) << "segment 2 is dropped unasked";
  // The stopped state with its reason still arrives after transcription has given up, so a
  // listener always learns how this session ended.
  auto states = run.sink->of(kStateEvent);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].dump(), R"({"sessionId":"s","state":"stopped","reason":"no_speech"})");
}

// An unsupported endpoint will not improve, so there is no retry and no second chance: one call,
// one error, and the other segments are dropped.
TEST(TranscriptionConsumerTest, UnsupportedStopsAtOnce) {
  ConsumerRun run;
  run.server.answers = {failed(AudioErrorCode::TranscriptionUnsupported, msg::kNoEndpoint)};
  for (std::uint32_t i = 0; i < 3; ++i) run.segment(i);
  run.finish();
  EXPECT_EQ(run.server.calls.size(), 1u);
  EXPECT_EQ(run.sink->of(kErrorEvent).size(), 1u);
  EXPECT_TRUE(run.texts().empty());
}

TEST(TranscriptionConsumerTest, ImplausibleAnswersAreDropped) {
  struct Case {
    std::string text;
    std::uint64_t duration_ms;
    bool kept;
  };
  // The limit is 48 characters plus 30 per second of audio: 78 at 1000 ms, 63 at 500 ms, 498 at
  // 15000 ms. The text at the limit is kept and one character more is dropped. Three lines pass
  // and four do not; code fences and empty answers are dropped at any length.
  std::vector<Case> cases{
      {std::string(78, 'a'), 1000, true}, {std::string(79, 'a'), 1000, false},
      {std::string(48, 'a'), 0, true},    {std::string(49, 'a'), 0, false},
      {std::string(63, 'a'), 500, true},  {"\xC3\xA9" + std::string(77, 'a'), 1000, true},  // characters, not bytes
      {"one\ntwo\nthree", 2000, true},    {"a\nb\nc\nd", 2000, false},
      {"see ```code```", 2000, false},    {"", 2000, false},
  };
  ConsumerRun run;
  for (auto const& c : cases) run.server.answers.push_back(TranscriptResult(c.text));
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    run.segment(i, cases[i].duration_ms);
  }
  run.finish();
  std::vector<std::string> expected;
  for (auto const& c : cases)
    if (c.kept) expected.push_back(c.text);
  EXPECT_EQ(run.texts(), expected);
  EXPECT_EQ(run.stats->segmentsTranscribed.load(), cases.size()) << "dropped answers count as transcribed";
  EXPECT_EQ(transcript_limit(15000), 498u);
}

TEST(TranscriptionConsumerTest, ANewTargetAppliesFromTheNextSegment) {
  ConsumerRun run;
  run.server.hold_next = true;
  run.segment(0);
  run.segment(1);
  ASSERT_TRUE(run.server.held) << "segment 0 is in flight";
  // Segment 1 is already queued but not yet started. The target is read when a segment's request
  // begins, so the replacement reaches segment 1 while the request in flight keeps the old one.
  run.target->replace("http://new", "k2", "new-model");
  run.server.held(TranscriptResult("first"));
  run.finish();
  ASSERT_EQ(run.server.calls.size(), 2u);
  EXPECT_EQ(run.server.calls[0].target.model, "old-model");
  EXPECT_EQ(run.server.calls[1].target.model, "new-model");
  EXPECT_EQ(run.server.calls[1].target.baseUrl, "http://new");
}

TEST(TranscriptionConsumerTest, QueuedSegmentsComeBeforeStopped) {
  ConsumerRun run;
  run.server.hold_next = true;
  run.segment(0);
  run.segment(1);
  run.finish("cancelled");
  EXPECT_TRUE(run.sink->of(kStateEvent).empty()) << "nothing before the queued segments";
  // The script must be filled before the held request completes, because that completion runs
  // straight on into segment 1 and takes its answer there.
  run.server.answers = {TranscriptResult("b")};
  run.server.held(TranscriptResult("a"));
  auto events = run.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["text"], "a");
  EXPECT_EQ(events[1].payload["index"], 1);
  EXPECT_EQ(events[2].payload["reason"], "cancelled");
  EXPECT_TRUE(run.ended);
}

// The number at the end is the counter's value before it is raised, so the first id ends in 0.
// What stands between prefix and number is left open here.
TEST(SessionIdTest, ConsecutiveIdsCount) {
  std::atomic<std::uint64_t> counter{0};
  std::string const a = make_session_id(counter);
  std::string const b = make_session_id(counter);
  EXPECT_TRUE(a.starts_with("dictation-"));
  EXPECT_TRUE(a.ends_with("-0"));
  EXPECT_TRUE(b.ends_with("-1"));
}

TEST(CaptureErrorTest, Classification) {
  struct Case {
    CaptureErrorKind kind;
    AudioErrorCode code;
  };
  // Several capture failures share one code: a changed route counts as a disconnected device, and
  // a busy device, a bad argument or a backend error as an unavailable one. The message is the
  // same for all, so the original text has to survive in the details.
  for (auto const& c : std::vector<Case>{{CaptureErrorKind::DeviceBusy, AudioErrorCode::DeviceUnavailable},
                                         {CaptureErrorKind::RouteChanged, AudioErrorCode::DeviceDisconnected},
                                         {CaptureErrorKind::DeviceNotAvailable, AudioErrorCode::DeviceDisconnected},
                                         {CaptureErrorKind::HostUnavailable, AudioErrorCode::NoInputDevice},
                                         {CaptureErrorKind::InvalidArgument, AudioErrorCode::DeviceUnavailable},
                                         {CaptureErrorKind::PermissionDenied, AudioErrorCode::PermissionDenied},
                                         {CaptureErrorKind::BackendSpecific, AudioErrorCode::DeviceUnavailable}}) {
    AudioError e = map_capture_error({c.kind, "text"});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, msg::kMicrophoneUnusable);
    EXPECT_EQ(e.details, std::optional<std::string>("text"));
  }
}

}  // namespace
}  // namespace qc::audio
