/*
 * Turns an audio file into text, and a YouTube video into text or still frames, by running
 * programs found on PATH and reading the files they write. run_media_tool picks the tool, which
 * checks its arguments, finds its programs, makes an output folder under .agent in the working
 * folder and starts them through run_media_process. Helpers pass a failure back as a finished
 * ToolOutcome or as error text that the caller wraps. A nonzero exit code is left to the caller,
 * and even after a zero exit the expected output is looked for, since success alone does not prove
 * that it was written.
 */
#include "core/agent/tools/media/media_tools.h"

#include "core/agent/tools/process_runner.h"
#include "core/agent/tools/shell_command.h"
#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/environment.h"
#include "utils/text.h"
#include "utils/url.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qc::agent::tools::media {

namespace {

constexpr std::string_view kWhisperHint =
    "install one with `brew install whisper-cpp` or `pip install openai-whisper` (needs ffmpeg)";
constexpr std::string_view kYtDlpHint = "install it with `brew install yt-dlp` or `pip install yt-dlp`";
constexpr std::string_view kFfmpegHint = "install it with `brew install ffmpeg`";

// Compared with the whole host name after lowercasing, so a subdomain that is not listed is
// refused.
constexpr std::array<std::string_view, 6> kYoutubeHosts = {"youtube.com",       "www.youtube.com", "m.youtube.com",
                                                           "music.youtube.com", "youtu.be",        "www.youtu.be"};

// For messages and result details, where text must be UTF-8 though a file name may hold other
// bytes. Not for opening files or for program arguments: a replaced byte would name a different
// file.
std::string path_text(std::filesystem::path const& path) { return utils::to_utf8_lossy(path.native()); }

// Builds on an error outcome and changes just the status, so that callers can tell a stopped run
// from a failed one.
ToolOutcome cancelled_outcome(std::string summary) {
  ToolOutcome outcome = error_outcome(std::move(summary));
  outcome.status = ToolOutcomeStatus::Cancelled;
  return outcome;
}

// Drops the last extension only: "talk.final.mp3" gives "talk.final". A path that ends in a slash
// has no stem and becomes "media", so file names built from the result are not empty.
std::string media_file_stem(std::filesystem::path const& path) {
  std::string stem = path_text(path.stem());
  return stem.empty() ? "media" : stem;
}

// A folder that already exists is no error, so repeated calls can share one.
tl::expected<std::filesystem::path, ToolOutcome> ensure_media_dir(std::filesystem::path const& working_folder,
                                                                  std::filesystem::path const& relative) {
  std::filesystem::path const folder = working_folder / relative;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return tl::make_unexpected(
        error_outcome(fmt::format("Could not create {}: {}", path_text(folder), error.message())));
  return folder;
}

struct MediaProcess {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// Hands back an outcome when the program did not start, was cancelled or ran out of time. A
// program that ran to its end is a success here whatever its exit code, so callers must test
// exit_code themselves.
tl::expected<MediaProcess, ToolOutcome> run_media_process(std::string_view label, std::filesystem::path const& program,
                                                          std::vector<std::string> args, MediaRun const& run) {
  ProcessLaunch launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.cwd = run.working_folder;
  auto outcome = run_process(launch, run.limit, run.cancel);
  if (!outcome)
    return tl::make_unexpected(error_outcome(fmt::format("{} could not start: {}", label, outcome.error())));
  if (outcome->cancelled) return tl::make_unexpected(cancelled_outcome(fmt::format("{} cancelled", label)));
  if (outcome->timed_out)
    return tl::make_unexpected(error_outcome(fmt::format("{} timed out after {}ms", label, run.limit.count())));
  // With no exit code from the runner, -1 stands in, and the callers' test for nonzero then treats
  // the run as failed.
  return MediaProcess{std::move(outcome->stdout_text), std::move(outcome->stderr_text),
                      outcome->exit_code.value_or(-1)};
}

// Three results are possible: an outcome when the folder cannot be opened, an empty optional when
// nothing matches, or the first match. Directory order is unspecified, so with several matches the
// choice is arbitrary. The comparison is case-sensitive.
tl::expected<std::optional<std::filesystem::path>, ToolOutcome> find_file_with_extension(
    std::filesystem::path const& folder, std::string_view extension) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return tl::make_unexpected(error_outcome(fmt::format("{}: {}", path_text(folder), error.message())));
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return tl::make_unexpected(error_outcome(fmt::format("{}: {}", path_text(folder), error.message())));
    std::string const ext = it->path().extension().string();
    // extension() includes the dot, so ".vtt" is compared from its second character on. The size
    // test passes over names without an extension or with a bare dot at the end.
    if (ext.size() > 1 && std::string_view(ext).substr(1) == extension) return it->path();
  }
  return std::optional<std::filesystem::path>{};
}

// Follows symbolic links and accepts a folder as well as a file; it says that the path exists and
// can be examined, not that its content can be read.
bool metadata_readable(std::filesystem::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The error is the system's reason alone, without the path, which callers add. An empty file gives
// an empty string, and bytes that are not UTF-8 are replaced.
tl::expected<std::string, std::string> read_text_file(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::make_unexpected(std::string(std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return utils::to_utf8_lossy(bytes.str());
}

ToolOutcome transcribe(Json const& args, MediaRun const& run) {
  auto path_arg = require_string_arg(args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  std::filesystem::path const audio = resolve_tool_path(run.working_folder, *path_arg);
  std::optional<std::string> language;
  // A null language counts as absent. Another type or an empty string is refused here, before it
  // could become an empty option value for the program.
  if (auto const it = args.find("language"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return error_outcome("`language` must be a non-empty string");
    language = it->get<std::string>();
  }
  // Checked before the program is looked up, so a wrong path is reported as such even where no
  // transcriber is installed.
  if (struct stat info{}; ::stat(audio.c_str(), &info) != 0)
    return error_outcome(fmt::format("{}: {}", path_text(audio), std::strerror(errno)));

  auto const program = find_cli_on_path({"whisper-cli", "whisper"}, run.path_variable, kWhisperHint);
  if (!program) return error_outcome(program.error());
  auto const folder = ensure_media_dir(run.working_folder, std::filesystem::path(".agent") / "transcripts");
  if (!folder) return folder.error();
  std::string const stem = media_file_stem(audio);
  // Both programs end up writing here: one is given the path without its ending, the other names
  // its output after the audio file's stem. For "/rec/talk.mp3" that is
  // .agent/transcripts/talk.txt in the working folder.
  std::filesystem::path const transcript = *folder / (stem + ".txt");

  std::vector<std::string> command;
  // The two programs take different options, so the name that was found decides the command line.
  if (program->stem() == "whisper-cli") {
    // -of takes the output path without an extension, and -otxt makes the program add ".txt",
    // which gives the name expected above.
    command = {"-f", audio.string(), "-otxt", "-of", (*folder / stem).string()};
    if (language) command.insert(command.end(), {"-l", *language});
  } else {
    command = {audio.string(), "--output_format", "txt", "--output_dir", folder->string()};
    if (language) command.insert(command.end(), {"--language", *language});
  }
  auto const ran = run_media_process("Transcription", *program, std::move(command), run);
  if (!ran) return ran.error();
  if (ran->exit_code != 0)
    return error_outcome(fmt::format("Transcription failed with {}: {}", exit_status_text(ran->exit_code),
                                     stderr_tail(ran->stderr_text)));
  // The exit code was zero, but the file may still be missing. The error then carries the end of
  // the program's own messages, usually the best hint.
  auto const text = read_text_file(transcript);
  if (!text)
    return error_outcome(fmt::format("Transcription produced no transcript at {}: {}; {}", path_text(transcript),
                                     text.error(), stderr_tail(ran->stderr_text)));
  std::string trimmed(utils::trim_whitespace(*text));
  if (trimmed.empty()) return error_outcome("Transcription produced an empty transcript");
  ToolOutcome outcome = ok_outcome(std::move(trimmed));
  outcome.details = Json{{"transcriptPath", path_text(transcript)}, {"binary", path_text(*program)}};
  return outcome;
}

std::optional<ToolOutcome> check_youtube_url(std::string const& url) {
  auto const parsed = utils::parse_url(url);
  if (!parsed) return error_outcome(fmt::format("`url` is not a valid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return error_outcome(fmt::format("`url` must use http or https: {}", url));
  if (!parsed->host || parsed->host->empty()) return error_outcome(fmt::format("`url` has no host: {}", url));
  std::string const host = utils::ascii_lower(*parsed->host);
  if (std::find(kYoutubeHosts.begin(), kYoutubeHosts.end(), host) != kYoutubeHosts.end()) return std::nullopt;
  // Built on refusal, so the message shows the caller which hosts would work.
  std::string list;
  for (auto const h : kYoutubeHosts) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", h);
  return error_outcome(fmt::format("`url` host `{}` is not a YouTube host; expected one of [{}]", host, list));
}

// Expects a folder of its own: any .vtt file found there is taken to be the result of this
// download.
ToolOutcome youtube_transcript(std::string const& url, std::filesystem::path const& folder, MediaRun const& run) {
  auto const program = find_cli_on_path({"yt-dlp"}, run.path_variable, kYtDlpHint);
  if (!program) return error_outcome(program.error());
  // Asks for subtitles written by people as well as automatic ones, in English and its variants,
  // and skips the video itself. The output name starts with the video's id, and yt-dlp adds the
  // language and the extension.
  auto const ran = run_media_process("YouTube subtitle download", *program,
                                     {"--skip-download", "--write-auto-subs", "--write-subs", "--sub-langs", "en.*,en",
                                      "--sub-format", "vtt", "-o", (folder / "%(id)s").string(), url},
                                     run);
  if (!ran) return ran.error();
  if (ran->exit_code != 0)
    return error_outcome(fmt::format("YouTube subtitle download failed with {}: {}", exit_status_text(ran->exit_code),
                                     stderr_tail(ran->stderr_text)));
  auto const subtitle = find_file_with_extension(folder, "vtt");
  if (!subtitle) return subtitle.error();
  // yt-dlp also exits with zero when a video has no matching subtitles, so an empty result is an
  // ordinary case with a message of its own.
  if (!*subtitle)
    return error_outcome(fmt::format("No English subtitles were produced for {}; the video may have no captions. {}",
                                     url, stderr_tail(ran->stderr_text)));
  auto const vtt = read_text_file(**subtitle);
  if (!vtt) return error_outcome(fmt::format("{}: {}", path_text(**subtitle), vtt.error()));
  std::string text = webvtt_to_text(*vtt);
  if (text.empty()) return error_outcome("Subtitles contained no transcript text");
  ToolOutcome outcome = ok_outcome(std::move(text));
  outcome.details = Json{{"url", url}, {"subtitlePath", path_text(**subtitle)}};
  return outcome;
}

ToolOutcome youtube_frames(std::string const& url, Json const& args, std::filesystem::path const& folder,
                           MediaRun const& run) {
  auto const downloader = find_cli_on_path({"yt-dlp"}, run.path_variable, kYtDlpHint);
  if (!downloader) return error_outcome(downloader.error());
  // Both programs are looked up before the download, so a missing ffmpeg is reported without
  // fetching a video first.
  auto const ffmpeg = find_cli_on_path({"ffmpeg"}, run.path_variable, kFfmpegHint);
  if (!ffmpeg) return error_outcome(ffmpeg.error());
  std::uint64_t const max_frames = get_bounded_count_arg(args, "maxFrames", 8, 16);

  // Picks the lowest quality, mp4 if there is one, which keeps the download small. --print on its
  // own would only simulate, hence --no-simulate; after_move:filepath prints the path where the
  // finished file ended up.
  auto const download = run_media_process("YouTube video download", *downloader,
                                          {"-f", "worst[ext=mp4]/worst", "--no-simulate", "--print",
                                           "after_move:filepath", "-o", (folder / "%(id)s.%(ext)s").string(), url},
                                          run);
  if (!download) return download.error();
  if (download->exit_code != 0)
    return error_outcome(fmt::format("YouTube video download failed with {}: {}", exit_status_text(download->exit_code),
                                     stderr_tail(download->stderr_text)));
  std::optional<std::filesystem::path> video;
  std::vector<std::string_view> lines;
  std::string_view const out(download->stdout_text);
  // Splits the output into views of download->stdout_text, which has to stay alive while they are
  // used. Text that ends in a newline yields a last empty line, which the search below skips.
  for (std::size_t pos = 0; pos <= out.size();) {
    std::size_t const nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Searches from the end, because the path is printed after the download is done. For
  // "note\n/v/abc.mp4\n" it passes the empty line, finds /v/abc.mp4 and stops, provided that the
  // file exists.
  for (auto it = lines.rbegin(); it != lines.rend() && !video; ++it) {
    std::string_view const line = utils::trim_whitespace(*it);
    if (!line.empty() && metadata_readable(std::filesystem::path(line))) video = std::filesystem::path(line);
  }
  // Fallback for when no printed line named an existing file: looks in the folder by extension,
  // mp4 first, and stops at the first hit.
  for (std::string_view extension : {"mp4", "webm", "mkv"}) {
    if (video) break;
    auto const found = find_file_with_extension(folder, extension);
    if (!found) return found.error();
    video = *found;
  }
  if (!video)
    return error_outcome(
        fmt::format("YouTube download reported success but no video file was found in {}", path_text(folder)));

  std::filesystem::path const frames = folder / "frames" / media_file_stem(*video);
  std::error_code error;
  std::filesystem::create_directories(frames, error);
  if (error) return error_outcome(fmt::format("Could not create {}: {}", path_text(frames), error.message()));
  // fps=1/5 takes one frame per five seconds and -frames:v stops at the limit, so 8 frames cover
  // about the first 40 seconds and a shorter video gives fewer. -y keeps ffmpeg from asking before
  // it overwrites a file.
  auto const extracted = run_media_process("Frame extraction", *ffmpeg,
                                           {"-y", "-i", video->string(), "-vf", "fps=1/5", "-frames:v",
                                            std::to_string(max_frames), (frames / "frame-%03d.jpg").string()},
                                           run);
  if (!extracted) return extracted.error();
  if (extracted->exit_code != 0)
    return error_outcome(fmt::format("Frame extraction failed with {}: {}", exit_status_text(extracted->exit_code),
                                     stderr_tail(extracted->stderr_text)));
  std::vector<std::string> listed;
  // Tries the expected names from 1 up instead of listing the folder, which gives the frames in
  // time order. {:03} must match ffmpeg's %03d: both turn 7 into frame-007.jpg. Numbers without a
  // file are left out.
  for (std::uint64_t i = 1; i <= max_frames; ++i) {
    std::filesystem::path const frame = frames / fmt::format("frame-{:03}.jpg", i);
    if (metadata_readable(frame)) listed.push_back(path_text(frame));
  }
  if (listed.empty())
    return error_outcome(fmt::format("Frame extraction produced no frames: {}", stderr_tail(extracted->stderr_text)));
  std::string joined;
  for (auto const& p : listed) joined += (joined.empty() ? "" : "\n") + p;
  ToolOutcome outcome = ok_outcome(fmt::format(
      "Extracted {} frame(s) sampled every 5 seconds from {}:\n{}\nInspect them in batches with vision.describe (up to "
      "4 images per call).",
      listed.size(), url, joined));
  outcome.details = Json{{"url", url}, {"videoPath", path_text(*video)}, {"framePaths", listed}};
  return outcome;
}

// The address is checked before the folder is made, so a refused one leaves nothing on disk.
ToolOutcome youtube(Json const& args, MediaRun const& run) {
  auto url = require_string_arg(args, "url");
  if (!url) return error_outcome(std::move(url).error());
  if (auto refused = check_youtube_url(*url)) return std::move(*refused);
  // A random folder per call keeps downloads apart, which the searches by extension rely on.
  auto const folder =
      ensure_media_dir(run.working_folder, std::filesystem::path(".agent") / "youtube" / utils::uuid_v4());
  if (!folder) return folder.error();
  // A missing mode, or one that is not a string, means transcript; an unknown string is refused.
  std::string mode = "transcript";
  if (auto const it = args.find("mode"); it != args.end() && it->is_string()) {
    mode = it->get<std::string>();
    if (mode != "transcript" && mode != "frames")
      return error_outcome(fmt::format("Invalid mode `{}`; expected `transcript` or `frames`", mode));
  }
  return mode == "frames" ? youtube_frames(*url, args, *folder, run) : youtube_transcript(*url, *folder, run);
}

}  // namespace

// The order of candidates outranks the order of folders: with `whisper` in the first folder and
// `whisper-cli` in the last, asking for whisper-cli first returns the one in the last. Without a
// PATH there are no folders, and the result is the same error as for a program that is not
// installed.
tl::expected<std::filesystem::path, std::string> find_cli_on_path(std::vector<std::string> const& candidates,
                                                                  std::optional<std::string> const& path_variable,
                                                                  std::string_view install_hint) {
  std::vector<std::string_view> folders;
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      std::size_t const colon = rest.find(':');
      // With no colon left, the count is npos and substr takes the rest, so the last entry needs
      // no special case. Empty entries are dropped: ":/usr/bin::/bin" gives /usr/bin and /bin. The
      // views point into path_variable, which outlives them.
      std::string_view const folder = rest.substr(0, colon);
      if (!folder.empty()) folders.push_back(folder);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string const& name : candidates) {
    for (std::string_view folder : folders) {
      std::filesystem::path const candidate = std::filesystem::path(folder) / name;
      std::error_code error;
      // A bare name with an executable check stands in for the ".exe" suffix of other systems.
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  // Names all the candidates, since installing any one of them would do.
  std::string names;
  for (std::string const& name : candidates) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
  return tl::make_unexpected(fmt::format("Missing required CLI: {} not found on PATH; {}", names, install_hint));
}

// Works line by line: strips tags, decodes entities, then drops headers, timing lines and repeats.
// A timing line followed by "<c>Hello</c> &amp; bye" leaves "Hello & bye".
std::string webvtt_to_text(std::string_view vtt) {
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (pos <= vtt.size()) {
    std::size_t const nl = vtt.find('\n', pos);
    std::string_view const raw = vtt.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line, pos moves past the end, which stops the loop; pos equal to the size
    // still means one more, empty line.
    pos = nl == std::string_view::npos ? vtt.size() + 1 : nl + 1;
    std::string line;
    // Starts afresh on each line, so a tag left open swallows the rest of its own line but not the
    // next. Stripping comes before decoding, so an escaped "&lt;b&gt;" survives as the text "<b>".
    bool skipping = false;
    for (char c : raw) {
      if (skipping) {
        if (c == '>') skipping = false;
      } else if (c == '<') {
        skipping = true;
      } else {
        line += c;
      }
    }
    // &amp; has to come last. "&amp;lt;" then becomes "&lt;", the text that was meant; decoded
    // first, it would turn into "<" in a later pass.
    for (auto const& [entity, replacement] : std::array<std::pair<std::string_view, std::string_view>, 6>{
             {{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}}) {
      // The search resumes behind the replacement, so text just inserted is not decoded again in
      // the same pass.
      for (std::size_t at = line.find(entity); at != std::string::npos; at = line.find(entity, at + replacement.size()))
        line.replace(at, entity.size(), replacement);
    }
    std::string const text(utils::trim_whitespace(line));
    // Automatic captions often show a line again in the next cue, so a line equal to the last one
    // kept is dropped. Just neighbours are compared: A, A, B, A gives A, B, A.
    if (text.empty() || text == "WEBVTT" || text.starts_with("WEBVTT ") || text.starts_with("Kind:") ||
        text.starts_with("Language:") || text.starts_with("NOTE") || text.starts_with("STYLE") ||
        text.find("-->") != std::string::npos || (!kept.empty() && kept.back() == text))
      continue;
    kept.push_back(text);
  }
  std::string joined;
  for (auto const& line : kept) joined += (joined.empty() ? "" : "\n") + line;
  return joined;
}

// Keeps the end of the text, where programs tend to put the reason for a failure. Empty output
// gets a placeholder, so that messages do not stop after their colon.
std::string stderr_tail(std::string_view stderr_bytes) {
  std::string const text(utils::trim_whitespace(utils::to_utf8_lossy(stderr_bytes)));
  if (text.empty()) return "(no stderr output)";
  std::size_t const chars = utils::count_code_points(text);
  if (chars <= 400) return text;
  std::string_view const view(text);
  // The limit counts code points while substr needs bytes, so the length in bytes of the part to
  // drop is measured first. Of 1000 code points the first 600 go, and the cut cannot fall inside a
  // character.
  std::size_t const skip = utils::cut_code_points(view, chars - 400).size();
  return "[...] " + std::string(view.substr(skip));
}

ToolOutcome run_media_tool(std::string_view tool, Json const& args, MediaRun const& run) {
  if (tool == "os.media.transcribe") return transcribe(args, run);
  if (tool == "os.media.youtube") return youtube(args, run);
  // Reached when a name is passed in that has no body here, so the two names registered below must
  // match the tests above.
  return error_outcome(fmt::format("Unsupported media tool: {}", tool));
}

void register_media_tools(ToolBodies& bodies) {
  for (char const* name : {"os.media.transcribe", "os.media.youtube"}) {
    // The body runs per call and reads PATH at that moment, so a later change to the environment
    // is seen. An environment set in the context takes precedence over that of the process.
    bodies.add(name, [](ToolCallPayload const& call, ToolContext& context) {
      platform::Environment const& environment =
          context.environment != nullptr ? *context.environment : platform::process_environment();
      // Sets the folder, PATH and the cancel handle; the time limit is not given here and keeps
      // the default of its type.
      MediaRun const run{context.working_folder, environment.get("PATH"), context.cancel};
      return run_media_tool(call.tool, call.args, run);
    });
  }
}

}  // namespace qc::agent::tools::media
