// qc-transcription-stub [--port N] [--text T] [--delay-ms N] [--wav-dir DIR]: the transcription
// stub as a program, for the page's tests and the benchmarks. Every request is answered with
// {"text": T}; each WAV received is written to DIR (0.wav, 1.wav, ...) and each request's checks
// to DIR/<n>.problems (written after the WAV). Prints "listening <base url>" once it serves; runs until SIGTERM or
// SIGINT.

#include "testing/transcription-stub/stub.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  std::string text = "hello from the stub";
  long delay_ms = 0;
  std::string wav_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const a = argv[i];
    if (a == "--port")
      port = std::stoi(argv[i + 1]);
    else if (a == "--text")
      text = argv[i + 1];
    else if (a == "--delay-ms")
      delay_ms = std::stol(argv[i + 1]);
    else if (a == "--wav-dir")
      wav_dir = argv[i + 1];
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qc::testing::TranscriptionStub stub;
  qc::testing::StubAnswer answer;
  answer.body = nlohmann::json{{"text", text}}.dump();
  answer.delay = std::chrono::milliseconds(delay_ms);
  stub.set_fallback(answer);
  if (!stub.start(port)) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::thread writer;
  std::atomic<bool> done{false};
  if (!wav_dir.empty()) {
    std::filesystem::create_directories(wav_dir);
    writer = std::thread([&] {
      std::size_t written = 0;
      while (!done) {
        if (!stub.wait_for_requests(written + 1, std::chrono::milliseconds(200))) continue;
        auto all = stub.requests();
        for (; written < all.size(); ++written) {
          auto const base = std::filesystem::path(wav_dir) / std::to_string(written);
          std::ofstream(base.string() + ".wav", std::ios::binary) << all[written].wav;
          // Written last, so that a reader that sees it finds the WAV complete.
          std::ofstream(base.string() + ".problems.tmp") << nlohmann::json(all[written].problems).dump();
          std::filesystem::rename(base.string() + ".problems.tmp", base.string() + ".problems");
        }
      }
    });
  }
  std::cout << "listening " << stub.base_url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  done = true;
  if (writer.joinable()) writer.join();
  stub.stop();
  return 0;
}
