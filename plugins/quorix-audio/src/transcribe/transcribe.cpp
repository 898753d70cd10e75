/*
 * Posts a WAV recording to a server's transcription endpoint and turns the answer into text or an
 * AudioError. transcribe_segment builds a multipart form, starts the request and returns; the
 * outcome arrives through a callback, where read_transcript takes a 200, classify_failure takes
 * other statuses, and transport errors are sorted by whether a response had begun.
 * transcribe_segment_blocking waits for that callback, and transcribe_wav adds reading the file
 * and creating the client in front of it.
 */
#include "plugins/quorix-audio/src/transcribe/transcribe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace qc::audio {

namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of a Unicode white-space character at `s[i]` (UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (is_ascii_space(u(i))) return 1;
  std::size_t const n = s.size() - i;
  // Each multi-byte test first checks that enough bytes remain. The patterns are UTF-8 forms: C2
  // A0 is U+00A0, and E2 80 followed by 80 to 8A covers U+2000 to U+200A.
  if (n >= 2 && u(i) == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (n >= 3 && u(i) == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;
  if (n >= 3 && u(i) == 0xE2 && u(i + 1) == 0x80 &&
      ((u(i + 2) >= 0x80 && u(i + 2) <= 0x8A) || u(i + 2) == 0xA8 || u(i + 2) == 0xA9 || u(i + 2) == 0xAF))
    return 3;
  if (n >= 3 && u(i) == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) return 3;
  if (n >= 3 && u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t const n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

// The length of the white space that ends `s`.
std::string_view trim_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    // A character's length is known only from its first byte, so suffixes of 1, 2 and 3 bytes are
    // tried, and one counts only if a white-space character fills it exactly. For a text ending in
    // E3 80 80 the first two tries fail and the third removes all three bytes.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void text_part(std::string& body, std::string const& boundary, std::string_view name, std::string_view value) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

struct Exchange {
  bool head_received = false;
};

}  // namespace

std::string multipart_boundary(std::uint64_t seed) {
  // The same seed gives the same boundary. Seed 1 ends in 0000000000000001 followed by
  // 0000000000020000, its rotation by 17 bits.
  return fmt::format("----quorix-audio-{:016x}{:016x}", seed, std::rotl(seed, 17));
}

std::string transcription_url(std::string const& base_url) {
  // Drops each trailing slash so that the join has exactly one: base/v1// becomes
  // base/v1/audio/transcriptions.
  std::string_view b = base_url;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b) + "/audio/transcriptions";
}

std::string build_transcription_body(TargetFields const& target, std::string const& wav, std::string const& boundary) {
  std::string body;
  body.reserve(wav.size() + 512);
  text_part(body, boundary, "model", target.model);
  text_part(body, boundary, "response_format", "json");
  text_part(body, boundary, "temperature", "0");
  if (target.language && !target.language->empty() && *target.language != "auto")
    text_part(body, boundary, "language", *target.language);
  if (target.prompt && !target.prompt->empty()) text_part(body, boundary, "prompt", *target.prompt);
  // Written out here because text_part has no place for a file name or a content type. The final
  // delimiter carries two extra dashes, which end the form.
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"segment.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

TranscriptResult read_transcript(std::string const& body, std::optional<std::string> const& prompt) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (nlohmann::json::exception const& e) {
    return tl::make_unexpected(audio_error(AudioErrorCode::TranscriptionFailed, msg::kUnreadableResponse, e.what()));
  }
  // Valid JSON without a string under "text" counts as an empty transcript, not a failure.
  std::string text;
  if (j.is_object()) {
    auto it = j.find("text");
    if (it != j.end() && it->is_string()) text = it->get<std::string>();
  }
  std::string out(trim(text));
  // Removes the prompt if the transcript opens with it, comparing bytes exactly: with the prompt
  // "Names:" the text "Names: hello there" becomes "hello there".
  if (prompt) {
    std::string_view const p = trim(*prompt);
    std::string_view const t = trim_start(out);
    if (!p.empty() && t.starts_with(p)) out = std::string(trim_start(t.substr(p.size())));
  }
  return out;
}

AudioError classify_failure(int status, std::string const& body) {
  std::optional<std::string> detail;
  try {
    auto const j = nlohmann::json::parse(body);
    // Looks for error.message first, then for a top-level message, which also serves when error is
    // a plain string. If nothing is found, or the value picked is not a string, the trimmed body
    // itself becomes the text.
    nlohmann::json const* picked = nullptr;
    if (j.is_object()) {
      auto e = j.find("error");
      if (e != j.end() && e->is_object() && e->contains("message"))
        picked = &(*e)["message"];
      else if (j.contains("message"))
        picked = &j["message"];
    }
    if (picked && picked->is_string()) detail = picked->get<std::string>();
  } catch (nlohmann::json::exception const&) {}
  std::string const text = detail ? *detail : std::string(trim(body));
  std::string const lower = lower_ascii(text);
  auto make = [&](AudioErrorCode code, char const* message) { return audio_error(code, message, text); };
  // The wording is tested before the status, so a 500 that says "no audio encoder" is reported as
  // TranscriptionUnsupported and not as a failed phrase.
  if (lower.find("does not support audio input") != std::string::npos ||
      lower.find("no audio encoder") != std::string::npos)
    return make(AudioErrorCode::TranscriptionUnsupported, msg::kModelCannotTranscribe);
  if (lower.find("no input file found") != std::string::npos || lower.find("response_format") != std::string::npos)
    return make(AudioErrorCode::Internal, msg::kMalformed);
  if (status == 401 || status == 403) return make(AudioErrorCode::Internal, msg::kCredentials);
  if (status == 404) return make(AudioErrorCode::TranscriptionUnsupported, msg::kNoEndpoint);
  if (status == 503) return make(AudioErrorCode::ServerUnreachable, msg::kNotReady);
  return make(AudioErrorCode::TranscriptionFailed, msg::kPhraseFailed);
}

tl::expected<http::Client, AudioError> make_transcription_client(http::Engine& engine, std::uint64_t timeout_secs) {
  http::ClientOptions o;
  o.proxy.mode = http::ProxyMode::Direct;
  o.proxy.no_proxy = {"*"};
  o.redirects = http::Redirects::Keep;
  // Fixed at 2 seconds whatever timeout_secs is, so connecting stays bounded even when no total
  // limit is set below.
  o.timeouts.connect = std::chrono::seconds(2);
  // A time-out too large for the clock's arithmetic means none.
  if (timeout_secs < (1ull << 32)) o.timeouts.total = std::chrono::seconds(timeout_secs);
  auto client = http::Client::create(engine, std::move(o));
  if (!client)
    return tl::make_unexpected(audio_error(AudioErrorCode::Internal, msg::kClientFailed, client.error().message));
  return std::move(*client);
}

// Copies what it needs from target and wav into the request and the callback, so neither has to
// outlive this call.
void transcribe_segment(http::Client const& client, TargetFields const& target, std::string const& wav,
                        std::uint64_t boundary_seed, std::function<void(TranscriptResult)> done, std::stop_token stop) {
  std::string const boundary = multipart_boundary(boundary_seed);
  http::Request request;
  request.method = http::Method::Post;
  request.url = transcription_url(target.baseUrl);
  request.headers = {{"Authorization", "Bearer " + target.apiKey},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = build_transcription_body(target, wav, boundary);
  auto exchange = std::make_shared<Exchange>();
  http::BodyHandlers handlers;
  handlers.on_response = [exchange](http::Response const&) {
    exchange->head_received = true;
    return http::Flow::Continue;
  };
  client.start(
      std::move(request), std::move(handlers),
      [exchange, prompt = target.prompt, done = std::move(done)](http::Result r) {
        if (!r) {
          http::Error const& e = r.error();
          // The order matters: once the head has arrived, a timeout in the middle of the body is
          // an unreadable response, and only one before it is TranscriptionTimeout. Other errors
          // before the head count as ServerUnreachable.
          if (exchange->head_received)
            done(tl::make_unexpected(
                audio_error(AudioErrorCode::TranscriptionFailed, msg::kUnreadableResponse, e.message)));
          else if (e.kind == http::ErrorKind::Timeout)
            done(tl::make_unexpected(audio_error(AudioErrorCode::TranscriptionTimeout, msg::kTooSlow, e.message)));
          else
            done(tl::make_unexpected(audio_error(AudioErrorCode::ServerUnreachable, msg::kUnreachable, e.message)));
          return;
        }
        if (r->status == 200)
          done(read_transcript(r->body, prompt));
        else
          done(tl::make_unexpected(classify_failure(r->status, r->body)));
      },
      stop);
}

TranscriptResult transcribe_segment_blocking(http::Client const& client, TargetFields const& target,
                                             std::string const& wav, std::uint64_t boundary_seed) {
  // std::function needs a copyable callable and a promise can only be moved, so the callback holds
  // it through a shared pointer.
  auto promise = std::make_shared<std::promise<TranscriptResult>>();
  auto future = promise->get_future();
  transcribe_segment(client, target, wav, boundary_seed,
                     [promise](TranscriptResult r) { promise->set_value(std::move(r)); });
  // Waits without a limit of its own and must not run on the thread that delivers the result, or
  // that result could never arrive.
  return future.get();
}

TranscriptResult transcribe_wav(http::Engine& engine, TranscribeWavArgs const& args) {
  // 1. The file, whole, up to the bound.
  auto unreadable = [](std::string details) {
    return tl::make_unexpected(audio_error(AudioErrorCode::Internal, msg::kUnreadableFile, std::move(details)));
  };
  std::ifstream in(args.wavPath, std::ios::binary);
  // The stream may fail without setting errno, so 0 is read as a missing file.
  if (!in) return unreadable(std::generic_category().message(errno ? errno : ENOENT));
  std::error_code ec;
  auto const size = std::filesystem::file_size(args.wavPath, ec);
  if (ec) return unreadable(ec.message());
  // Tested before the buffer is allocated; a file of exactly kMaxWavFileBytes passes.
  if (size > kMaxWavFileBytes) return unreadable(fmt::format("the file is larger than {} bytes", kMaxWavFileBytes));
  std::string wav;
  wav.resize(static_cast<std::size_t>(size));
  // A file that shrank since its size was taken fails here, while one that grew is sent only up to
  // the measured size.
  if (!in.read(wav.data(), static_cast<std::streamsize>(size)))
    return unreadable(std::generic_category().message(errno ? errno : EIO));
  // 2. The client.
  auto client = make_transcription_client(engine, args.timeoutSecs);
  if (!client) return tl::make_unexpected(std::move(client).error());
  // 3. One exchange, seed 0.
  TargetFields target{args.baseUrl, args.apiKey, args.model, args.language, args.prompt, args.timeoutSecs};
  return transcribe_segment_blocking(*client, target, wav, 0);
}

}  // namespace qc::audio
