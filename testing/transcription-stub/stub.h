#pragma once

// A loopback stand-in for an OpenAI-compatible `POST <base>/audio/transcriptions` endpoint: it
// checks the multipart body of every request (the fields in order, the file part), keeps each
// WAV, and answers as scripted: a status and body, after a pause or once the test lets it go, or
// with a connection that ends inside the body.
//
//   qc::testing::TranscriptionStub stub;
//   stub.script({{.status = 503, .body = R"({"error":{"message":"loading"}})"}});
//   stub.set_fallback({.status = 200, .body = R"({"text":"hello"})"});
//   ASSERT_TRUE(stub.start());
//   ... stub.base_url() is "http://127.0.0.1:<port>/v1"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qc::testing {

struct StubAnswer {
  int status = 200;
  std::string body = R"({"text":""})";
  std::string content_type = "application/json";
  // Waited before the answer.
  std::chrono::milliseconds delay{0};
  // Wait until release() (or the stub stops) before answering.
  bool hold = false;
  // Send the head, then end the connection inside the body.
  bool cut_body = false;
};

struct StubPart {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
  std::string content_type;
};

struct StubRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::vector<StubPart> parts;
  std::string wav;
  // What the check found wrong with the request (empty when it is as the endpoint expects).
  std::vector<std::string> problems;
  [[nodiscard]] std::optional<std::string> field(std::string const& name) const;
};

class TranscriptionStub {
 public:
  TranscriptionStub();
  ~TranscriptionStub();
  TranscriptionStub(TranscriptionStub const&) = delete;
  TranscriptionStub& operator=(TranscriptionStub const&) = delete;

  // Listens on 127.0.0.1 (port 0: any free one). False when it cannot.
  bool start(int port = 0);
  void stop();
  [[nodiscard]] int port() const { return m_port; }
  // The OpenAI-compatible root: http://127.0.0.1:<port>/v1
  [[nodiscard]] std::string base_url() const;

  // Answers used in order, one per request; then the fallback.
  void script(std::vector<StubAnswer> answers);
  void set_fallback(StubAnswer answer);
  // Lets every held answer go.
  void release();

  [[nodiscard]] std::vector<StubRequest> requests() const;
  // Waits until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  StubAnswer next_answer();

  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::deque<StubAnswer> m_script;      // guarded by m_lock
  StubAnswer m_fallback;                // guarded by m_lock
  std::vector<StubRequest> m_requests;  // guarded by m_lock
  std::uint64_t m_released = 0;         // guarded by m_lock
  bool m_stopping = false;              // guarded by m_lock
};

// The checks of one request, as the endpoint expects it.
[[nodiscard]] std::vector<std::string> check_transcription_request(StubRequest const& r);

}  // namespace qc::testing
