/*
 * Runs run_media_tool end to end against small bash scripts that stand in for whisper-cli, whisper
 * and yt-dlp, and checks the outcome, the files left under the working folder and the exact
 * arguments each script was given. The fixture builds a temporary working folder and two program
 * folders; a test fills those folders, joins them into the PATH handed over in MediaRun, then
 * reads back the argument record beside the script. The frames test also needs a real ffmpeg, and
 * the cancellation test reads /proc. The two pure text helpers are tested without the fixture.
 */
#include "core/agent/tools/media/media_tools.h"

#include "utils/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

namespace qc::agent::tools::media {
namespace {

namespace fs = std::filesystem;

// Replaces a script that already exists, which lets one test change a program's behaviour between
// calls. The stream is a temporary, closed at the end of its statement; Linux refuses to execute a
// file that is still open for writing.
void write_script(fs::path const& path, std::string const& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened reads as an empty string, so a program that never ran shows up as a
// failed comparison.
std::string read_file(fs::path const& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stand-ins for the programs on a PATH of the test's own: each records its arguments, one a line,
// in <its folder>/<name>.args and writes what the real program would.
class MediaToolsTest : public ::testing::Test {
 protected:
  // The program folders are not made here; each appears with the first script written into it.
  void SetUp() override { fs::create_directories(work); }

  // An empty list gives a PATH that is present but empty, not an absent one. The empty stop token
  // can never request a stop, so a test of cancellation sets its own.
  MediaRun run(std::vector<fs::path> const& path) const {
    std::string joined;
    for (auto const& p : path) joined += (joined.empty() ? "" : ":") + p.string();
    return MediaRun{work, joined, {}};
  }
  // The record is opened with `>`, so it holds the latest run only.
  static std::string const& record_args() {
    static std::string const text = "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/$(basename \"$0\").args\"\n";
    return text;
  }
  // `extra` runs after the arguments are recorded and before the transcript is written, so an
  // `extra` that exits replaces the normal result. The spaces around the text make the caller show
  // that it trims.
  void whisper_cli(fs::path const& bin, std::string const& extra = {}) const {
    write_script(bin / "whisper-cli", record_args() + extra +
                                          "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=$2; shift; done\n"
                                          "printf '  heard by whisper-cli \\n' > \"$out.txt\"\n");
  }
  // Takes a folder, not a file name, and derives the name itself by cutting the last extension:
  // talk.wav becomes talk.txt.
  void whisper(fs::path const& bin) const {
    write_script(bin / "whisper",
                 record_args() +
                     "audio=$1; while [ $# -gt 0 ]; do [ \"$1\" = --output_dir ] && out=$2; shift; done\n"
                     "name=$(basename \"$audio\"); echo 'heard by whisper' > \"$out/${name%.*}.txt\"\n");
  }
  // The content is irrelevant because the scripts never open the audio; the file only has to
  // exist.
  fs::path audio(std::string const& name) const {
    fs::path const file = work / name;
    std::ofstream(file) << "not really audio";
    return file;
  }

  // Must stay the first member: the three paths below are built from it, and members are
  // initialised in declaration order.
  utils::TempDir temp{"qc-media"};
  fs::path work = temp.path() / "work";
  fs::path bin_a = temp.path() / "a";
  fs::path bin_b = temp.path() / "b";
};

// whisper sits in the first PATH folder and whisper-cli in the second, so the result shows that
// candidate order outranks folder order.
TEST_F(MediaToolsTest, TranscribePrefersWhisperCliAndNamesTheTranscriptAfterTheStem) {
  whisper(bin_a);
  whisper_cli(bin_b);
  audio("lecture.part.mp3");
  ToolOutcome const outcome = run_media_tool(
      "os.media.transcribe", Json{{"path", "lecture.part.mp3"}, {"language", "de"}}, run({bin_a, bin_b}));
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  EXPECT_EQ(outcome.summary, "heard by whisper-cli");
  // Only the last extension goes: lecture.part.mp3 gives the stem lecture.part. The program gets
  // that stem after -of and adds .txt itself.
  fs::path const transcript = work / ".agent" / "transcripts" / "lecture.part.txt";
  EXPECT_EQ((*outcome.details)["transcriptPath"], transcript.string());
  EXPECT_EQ((*outcome.details)["binary"], (bin_b / "whisper-cli").string());
  EXPECT_EQ(read_file(bin_b / "whisper-cli.args"),
            fmt::format("-f\n{}\n-otxt\n-of\n{}\n-l\nde\n", (work / "lecture.part.mp3").string(),
                        (work / ".agent" / "transcripts" / "lecture.part").string()));
}

// A null language counts as not given: the expected arguments hold no language option.
TEST_F(MediaToolsTest, TranscribeWithOnlyWhisperUsesTheLongOptions) {
  whisper(bin_a);
  audio("talk.wav");
  ToolOutcome const outcome =
      run_media_tool("os.media.transcribe", Json{{"path", "talk.wav"}, {"language", nullptr}}, run({bin_a}));
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  EXPECT_EQ(outcome.summary, "heard by whisper");
  EXPECT_EQ(read_file(bin_a / "whisper.args"),
            fmt::format("{}\n--output_format\ntxt\n--output_dir\n{}\n", (work / "talk.wav").string(),
                        (work / ".agent" / "transcripts").string()));
}

TEST_F(MediaToolsTest, TranscribeFailures) {
  audio("a.mp3");
  write_script(bin_b / "not-executable", "");
  ::chmod((bin_b / "not-executable").c_str(), 0644);
  struct Case {
    Json args;
    std::string summary;
  };
  // No usable program is on this PATH, so a case that reports something else proves that its check
  // comes before the program lookup. Only the fourth case, with a valid file and no language, gets
  // as far as the missing program.
  std::vector<Case> const before_program = {
      {Json{{"path", "a.mp3"}, {"language", ""}}, "`language` must be a non-empty string"},
      {Json{{"path", "a.mp3"}, {"language", 3}}, "`language` must be a non-empty string"},
      {Json{{"path", "missing.mp3"}}, (work / "missing.mp3").string() + ": No such file or directory"},
      {Json{{"path", "a.mp3"}},
       "Missing required CLI: `whisper-cli`, `whisper` not found on PATH; install one with `brew install "
       "whisper-cpp` or `pip install openai-whisper` (needs ffmpeg)"},
      {Json::object(), "Missing non-empty string argument `path`"},
  };
  for (Case const& c : before_program) {
    EXPECT_EQ(run_media_tool("os.media.transcribe", c.args, run({bin_a, bin_b})).summary, c.summary) << c.args.dump();
  }
  EXPECT_EQ(run_media_tool("os.media.other", Json::object(), run({})).summary,
            "Unsupported media tool: os.media.other");

  // `%.0s` prints nothing for each of the 1000 numbers, which leaves 1000 times the letter e; the
  // summary keeps the last 400.
  whisper_cli(bin_a, "printf 'e%.0s' {1..1000} >&2; exit 2\n");
  ToolOutcome const failed = run_media_tool("os.media.transcribe", Json{{"path", "a.mp3"}}, run({bin_a}));
  EXPECT_EQ(failed.summary, "Transcription failed with exit code: 2: [...] " + std::string(400, 'e'));
  // The fifth argument is the stem after -of (-f, audio, -otxt, -of, stem). Exit code 0 with a
  // transcript of blanks must still fail.
  whisper_cli(bin_a, "printf '   ' > \"${5}.txt\"; exit 0\n");
  EXPECT_EQ(run_media_tool("os.media.transcribe", Json{{"path", "a.mp3"}}, run({bin_a})).summary,
            "Transcription produced an empty transcript");
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool process_ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain one, so the last closing one is
  // searched. The state letter follows two characters later: in `42 (sleep) Z` the parenthesis is
  // at 9 and the Z at 11.
  auto const close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X');
}

TEST_F(MediaToolsTest, CancellingATranscriptionKillsTheProgramsWholeTree) {
  audio("long.mp3");
  fs::path const marker = temp.path() / "grandchild.pid";
  // The pid is written to a .tmp file and then renamed, so the marker never exists half written.
  // `wait` keeps the script alive until the stop arrives.
  write_script(bin_a / "whisper-cli", fmt::format("sleep 300 & echo $! > {}.tmp; mv {}.tmp {}; wait\n", marker.string(),
                                                  marker.string(), marker.string()));
  std::stop_source stop;
  // run_media_tool blocks this thread until the program ends, so the stop has to come from another
  // one.
  std::thread canceller([&] {
    // Waits for the state it acts on: the grandchild has started and named itself.
    while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  MediaRun r = run({bin_a});
  r.cancel = stop.get_token();
  ToolOutcome const outcome = run_media_tool("os.media.transcribe", Json{{"path", "long.mp3"}}, r);
  canceller.join();
  EXPECT_EQ(outcome.status, ToolOutcomeStatus::Cancelled);
  EXPECT_EQ(outcome.summary, "Transcription cancelled");
  pid_t const grandchild = std::stoi(read_file(marker));
  // SIGKILL is sent to the whole group, but a loaded machine may run the grandchild's exit a
  // moment later; left alive, it would sleep for 300 s, well past this bound.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!process_ended(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(MediaText, StderrTailAndSubtitles) {
  EXPECT_EQ(stderr_tail(" \n "), "(no stderr output)");
  EXPECT_EQ(stderr_tail("  short  "), "short");
  // Exactly 400 characters is the longest text that comes back whole, without the "[...] " mark.
  EXPECT_EQ(stderr_tail(std::string(400, 'x')), std::string(400, 'x'));
  struct Case {
    char const* vtt;
    char const* text;
  };
  // Blank lines and timings do not end a run of repeats, but another text line does, hence the
  // second hello. Entities are decoded once, so `&amp;amp;` stops at `&amp;`. An unclosed `<`
  // drops the rest, and a bare number line stays.
  Case const cases[] = {
      {"WEBVTT\nKind: captions\nLanguage: en\n\n00:00.000 --> 00:01.000\nhello\n\n00:01.000 --> 00:02.000\nhello\n"
       "\n00:02.000 --> 00:03.000\nworld\nhello\n",
       "hello\nworld\nhello"},
      {"<c.colorE5E5E5>we</c><00:00:01.319><c> said</c>", "we said"},
      {"a &lt;b&gt; &amp;amp; &quot;q&quot; &#39;s&nbsp;x", "a <b> &amp; \"q\" 's x"},
      {"keep > this", "keep > this"},
      {"cut <here and the rest", "cut"},
      {"NOTE a comment\nSTYLE\n1\nline", "1\nline"},
      {"WEBVTT - Title\nWEBVTTX", "WEBVTTX"},
  };
  for (Case const& c : cases) EXPECT_EQ(webvtt_to_text(c.vtt), c.text) << c.vtt;
}

TEST_F(MediaToolsTest, YoutubeUrlChecksAndTranscriptMode) {
  // Both cues read "hi there" once the tags are gone, so the transcript must hold that line once.
  write_script(bin_a / "yt-dlp", record_args() +
                                     "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                     "printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\nhi <b>there</b>\\n\\n"
                                     "00:01.000 --> 00:02.000\\nhi there\\n' > \"${out//%(id)s/abc}.en.vtt\"\n");
  struct Case {
    char const* url;
    std::string summary;
  };
  Case const refused[] = {
      {"not a url", "`url` is not a valid URL: relative URL without a base"},
      {"ftp://youtube.com/x", "`url` must use http or https: ftp://youtube.com/x"},
      {"https://vimeo.com/1",
       "`url` host `vimeo.com` is not a YouTube host; expected one of [\"youtube.com\", \"www.youtube.com\", "
       "\"m.youtube.com\", \"music.youtube.com\", \"youtu.be\", \"www.youtu.be\"]"},
  };
  for (Case const& c : refused)
    EXPECT_EQ(run_media_tool("os.media.youtube", Json{{"url", c.url}}, run({bin_a})).summary, c.summary) << c.url;
  // A refused URL leaves no folder behind.
  EXPECT_FALSE(fs::exists(work / ".agent" / "youtube"));

  EXPECT_EQ(run_media_tool("os.media.youtube", Json{{"url", "https://youtu.be/abc"}, {"mode", "Frames"}}, run({bin_a}))
                .summary,
            "Invalid mode `Frames`; expected `transcript` or `frames`");
  // The mode, by contrast, is checked after the folder is made, so this failed call leaves one
  // entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / ".agent" / "youtube"), fs::directory_iterator()), 1);

  // The host is matched without regard to case, and a mode that is not a string falls back to
  // transcript.
  ToolOutcome const outcome = run_media_tool(
      "os.media.youtube", Json{{"url", "https://WWW.YouTube.com/watch?v=abc"}, {"mode", 5}}, run({bin_a}));
  ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
  EXPECT_EQ(outcome.summary, "hi there");
  std::string const subtitle = (*outcome.details)["subtitlePath"];
  EXPECT_TRUE(subtitle.ends_with("/abc.en.vtt")) << subtitle;
  EXPECT_TRUE(read_file(bin_a / "yt-dlp.args").starts_with("--skip-download\n--write-auto-subs\n"));
}

TEST_F(MediaToolsTest, YoutubeFramesWithRealFfmpeg) {
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg"));
  // Records the arguments, then becomes the real ffmpeg. The tool's extraction runs after the
  // download, so its arguments are the ones left in the record.
  write_script(bin_a / "ffmpeg", record_args() + "exec /usr/bin/ffmpeg \"$@\"\n");
  // The stand-in downloads by making a 15-second test clip where the template says, and prints
  // its path last, as yt-dlp's --print after_move:filepath does.
  write_script(bin_a / "yt-dlp", record_args() +
                                     "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                     "video=${out//%(id)s/clip}; video=${video//%(ext)s/mp4}\n"
                                     "ffmpeg -loglevel error -f lavfi -i testsrc=duration=15:size=64x48:rate=5 "
                                     "-pix_fmt yuv420p \"$video\" </dev/null || exit 9\n"
                                     "echo '[download] done'; echo \"$video\"\n");
  // Null and 0 give the default 8, and 50 is capped at 16. The 15-second clip sampled every 5
  // seconds yields 3 frames, below each limit, so the limit can only be seen in the arguments.
  for (auto const& [given, asked] : std::vector<std::pair<Json, std::string>>{{Json(), "8"}, {50, "16"}, {0, "8"}}) {
    ToolOutcome const outcome =
        run_media_tool("os.media.youtube",
                       Json{{"url", "https://youtu.be/clip"}, {"mode", "frames"}, {"maxFrames", given}}, run({bin_a}));
    ASSERT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
    EXPECT_TRUE(
        outcome.summary.starts_with("Extracted 3 frame(s) sampled every 5 seconds from https://youtu.be/clip:\n"))
        << outcome.summary;
    Json const& details = *outcome.details;
    // Stops the test here on a wrong count, before the first element is used.
    ASSERT_EQ(details["framePaths"].size(), 3u);
    std::string const video = details["videoPath"];
    EXPECT_TRUE(video.ends_with("/clip.mp4"));
    EXPECT_EQ(details["framePaths"][0], (fs::path(video).parent_path() / "frames" / "clip" / "frame-001.jpg").string());
    EXPECT_NE(read_file(bin_a / "ffmpeg.args").find("\nfps=1/5\n-frames:v\n" + asked + "\n"), std::string::npos)
        << given.dump();
  }
  // Both programs are missing here, yet only yt-dlp is named: it is looked up first.
  EXPECT_EQ(
      run_media_tool("os.media.youtube", Json{{"url", "https://youtu.be/clip"}, {"mode", "frames"}}, run({})).summary,
      "Missing required CLI: `yt-dlp` not found on PATH; install it with `brew install yt-dlp` or `pip install "
      "yt-dlp`");
}

}  // namespace
}  // namespace qc::agent::tools::media
