/*
 * Runs an HTTP server on a loopback port that records each POST and answers from a queue, then
 * from a fallback. The handler runs on the server's threads: it collects the parts, checks them,
 * takes an answer, records the request and only then waits out a hold or delay. Tests share the
 * queue, the records and the release count with it under m_lock, and one condition variable wakes
 * both sides. Answers should be queued before the requests they are meant for arrive.
 */
#include "testing/transcription-stub/stub.h"

#include <httplib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qc::testing {

// Skips parts that carry a file name, so an upload is not returned as a text field; nullopt tells
// a missing field from an empty one.
std::optional<std::string> StubRequest::field(std::string const& name) const {
  for (auto const& p : parts)
    if (p.name == name && !p.filename) return p.value;
  return std::nullopt;
}

// Collects every deviation instead of stopping at the first; an empty result means that the
// request passed.
std::vector<std::string> check_transcription_request(StubRequest const& r) {
  std::vector<std::string> problems;
  if (r.path != "/v1/audio/transcriptions") problems.push_back("path " + r.path);
  if (!r.authorization.starts_with("Bearer ")) problems.push_back("no bearer authorization");
  std::string const prefix = "multipart/form-data; boundary=----quorix-audio-";
  if (!r.content_type.starts_with(prefix) || r.content_type.size() != prefix.size() + 32)
    problems.push_back("content type " + r.content_type);
  std::vector<std::string> names;
  for (auto const& p : r.parts) names.push_back(p.name);
  std::size_t const n = names.size();
  // The n < 4 test comes first, so the indexes after it are valid.
  if (n < 4 || names[0] != "model" || names[1] != "response_format" || names[2] != "temperature" ||
      names[n - 1] != "file")
    problems.push_back(fmt::format("fields in the order {}", fmt::join(names, ",")));
  // Looks only at the optional fields between the third and the last: with five parts, just index
  // 3. Writing i + 1 < n avoids n - 1, which would wrap round when there are no parts.
  for (std::size_t i = 3; i + 1 < n; ++i)
    if (names[i] != "language" && names[i] != "prompt") problems.push_back("unexpected field " + names[i]);
  // A missing field is nullopt, which differs from the expected value, so it is reported like a
  // wrong one.
  if (r.field("response_format") != std::optional<std::string>("json")) problems.push_back("response_format");
  if (r.field("temperature") != std::optional<std::string>("0")) problems.push_back("temperature");
  if (!r.parts.empty()) {
    auto const& f = r.parts.back();
    if (f.filename != std::optional<std::string>("segment.wav")) problems.push_back("file name");
    if (f.content_type != "audio/wav") problems.push_back("file content type " + f.content_type);
  }
  // The size test also keeps compare(8, ...) from throwing on a short body.
  if (r.wav.size() < 44 || r.wav.compare(0, 4, "RIFF") != 0 || r.wav.compare(8, 4, "WAVE") != 0)
    problems.push_back("the file is not a WAV");
  return problems;
}

TranscriptionStub::TranscriptionStub() : m_server(std::make_unique<httplib::Server>()) {
  m_fallback.body = R"({"text":""})";
}

TranscriptionStub::~TranscriptionStub() { stop(); }

std::string TranscriptionStub::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", m_port); }

void TranscriptionStub::script(std::vector<StubAnswer> answers) {
  std::lock_guard lock(m_lock);
  for (auto& a : answers) m_script.push_back(std::move(a));
}

void TranscriptionStub::set_fallback(StubAnswer answer) {
  std::lock_guard lock(m_lock);
  m_fallback = std::move(answer);
}

// Held handlers wait for the count to differ from the one they saw on arrival. Two requests held
// at 0 both go when it becomes 1; a later one sees 1 and waits for the next call.
void TranscriptionStub::release() {
  {
    std::lock_guard lock(m_lock);
    ++m_released;
  }
  m_changed.notify_all();
}

StubAnswer TranscriptionStub::next_answer() {
  std::lock_guard lock(m_lock);
  if (m_script.empty()) return m_fallback;
  StubAnswer a = std::move(m_script.front());
  m_script.pop_front();
  return a;
}

std::vector<StubRequest> TranscriptionStub::requests() const {
  std::lock_guard lock(m_lock);
  return m_requests;
}

bool TranscriptionStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  // The count is a total since construction, not a number of new arrivals; false means that the
  // limit passed first.
  std::unique_lock lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

bool TranscriptionStub::start(int port) {
  m_server->set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("stub failure", "text/plain");
  });
  auto handler = [this](httplib::Request const& req, httplib::Response& res, httplib::ContentReader const& reader) {
    StubRequest r;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    if (req.is_multipart_form_data()) {
      reader(
          [&](httplib::MultipartFormData const& file) {
            StubPart p;
            p.name = file.name;
            if (!file.filename.empty()) p.filename = file.filename;
            p.content_type = file.content_type;
            r.parts.push_back(std::move(p));
            return true;
          },
          [&](char const* data, std::size_t length) {
            // Content may come in several pieces, each belonging to the part opened last.
            r.parts.back().value.append(data, length);
            return true;
          });
    } else {
      std::string body;
      reader([&](char const* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
    }
    for (auto const& p : r.parts)
      if (p.name == "file") r.wav = p.value;
    r.problems = check_transcription_request(r);
    // Called before m_lock is taken below: next_answer() locks it too, and the mutex is not
    // recursive.
    StubAnswer a = next_answer();
    {
      std::unique_lock lock(m_lock);
      // Read under the same lock that publishes the request, so a release() made after a test has
      // seen the request always changes the count.
      std::uint64_t const released = m_released;
      m_requests.push_back(r);
      m_changed.notify_all();
      if (a.hold) m_changed.wait(lock, [&] { return m_released != released || m_stopping; });
      if (a.delay.count() > 0) m_changed.wait_for(lock, a.delay, [&] { return m_stopping; });
    }
    res.status = a.status;
    if (a.cut_body) {
      // Announces 100 bytes more than the body and sends half of it: for an 11-byte body, 5 bytes
      // of a promised 111. The provider runs after this handler has returned, so it owns a copy of
      // the body.
      res.set_content_provider(a.body.size() + 100, a.content_type,
                               [body = a.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
      return;
    }
    res.set_content(a.body, a.content_type);
  };
  // Accepts any path, so that a wrong one is recorded as a problem rather than answered with 404.
  m_server->Post(R"(/.*)", handler);
  if (port == 0)
    m_port = m_server->bind_to_any_port("127.0.0.1");
  else
    m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
  if (m_port <= 0) return false;
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() ends only a server that is running: wait until it is.
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TranscriptionStub::stop() {
  {
    // Handlers in a hold or delay must be woken before the join, which waits for them. The flag
    // stays set, so later waits end at once.
    std::lock_guard lock(m_lock);
    m_stopping = true;
  }
  m_changed.notify_all();
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace qc::testing
