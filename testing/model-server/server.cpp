/*
 * Runs the scripted HTTP server and holds the command line parsing and script lookup that come
 * before it. run_server blocks the stop signals and checks the model file; ModelServer::run then
 * registers the routes, listens on a second thread and waits for a signal. Generation requests go
 * through generate, which picks a rule and answers with a fixed body, one JSON object or a stream
 * of chunks. Options and script stay constant, so handler threads share as changing state the rule
 * counters and the log file, each under its own mutex, and the g_stopping flag.
 */
#include "testing/model-server/server.h"
#include "utils/listen_options.h"

#include "utils/file.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qc::model_server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Set by run once a stop signal has arrived. Code that pauses has to look at it afterwards,
// because pause_ms does not report why it returned.
std::atomic<bool> g_stopping{false};

// Sleeps in slices of at most 20 ms, so a stop is noticed soon even in a long pause. The last
// slice is not shortened: 50 ms takes three slices, about 60 ms. Zero or a negative value returns
// at once.
void pause_ms(int ms) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stopping.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

// Aborts the TCP connection of this request with a reset: connect(AF_UNSPEC) on a connected
// TCP socket makes the kernel send RST.
void reset_connection(std::string const& remote_addr, int remote_port) {
  // Just the peer's address and port are known here, so the socket is found by going through the
  // process's open descriptors and comparing their peers.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (auto* entry = ::readdir(dir)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    // Skips "." and "..", which are not numbers.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and the listening socket, which leaves connected sockets.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int port = -1;
    if (peer.ss_family == AF_INET) {
      auto const* a = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto const* a = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    } else {
      continue;
    }
    // The port is needed as well as the address, since one client host can hold several
    // connections at a time.
    if (port == remote_port && remote_addr == text) {
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(fd, &unspec, sizeof unspec);
      break;
    }
  }
  ::closedir(dir);
}

// Later user messages overwrite earlier ones, so the last with string content wins. A messages
// array takes precedence over prompt even when it has no such message; the result is then empty.
std::string last_user_text(json const& body) {
  if (body.contains("messages") && body["messages"].is_array()) {
    std::string out;
    for (auto const& m : body["messages"])
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
        out = m["content"].get<std::string>();
    return out;
  }
  if (body.contains("prompt") && body["prompt"].is_string()) return body["prompt"].get<std::string>();
  return {};
}

// Counts the steps from space to non-space, so runs of spaces and spaces at either end add
// nothing: " a  b " gives 2. The callers use it in place of a token count.
std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    bool const space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// The status goes both into the HTTP status and into the body's "code". The ordered JSON type
// keeps the members in the order they are added.
void send_error(httplib::Response& res, int status, std::string_view message, std::string_view type) {
  ojson inner;
  inner["code"] = status;
  inner["message"] = message;
  inner["type"] = type;
  ojson body;
  body["error"] = std::move(inner);
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Selects the JSON shape. Chat and Completions share an outer object and differ inside the choice;
// Native has content and stop at the top level and no choices.
enum class Kind { Chat, Completions, Native };

// The route handlers capture this and run on pool threads, so the object has to outlive them; run
// joins the listener thread before it returns.
class ModelServer {
 public:
  // The counters are sized from m_script, not from the script parameter, which has been moved from
  // by then. That relies on m_script being declared before m_rule_uses, as members are initialized
  // in declaration order.
  ModelServer(Options options, Script script)
      : m_options(std::move(options)), m_script(std::move(script)), m_rule_uses(m_script.responses.size(), 0) {
    // "/models/a.gguf" is served under the id "a.gguf".
    m_model_id = std::filesystem::path(m_options.model_path).filename().string();
  }

  // Returns 1 when the port cannot be bound and 0 after a stop signal. A scripted exit does not
  // return from here; it ends the process.
  int run() {
    httplib::Server svr;
    // A pausing or streaming answer holds its worker thread until it ends, so the pool size limits
    // how many can run side by side. httplib takes ownership of the pool.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
      send_error(res, 500, "internal error", "server_error");
    });
    svr.set_pre_routing_handler([this](httplib::Request const& req, httplib::Response& res) {
      // /health answers without a key, and an empty key turns the check off for the other paths
      // too.
      if (req.path == "/health" || m_options.api_key.empty()) return httplib::Server::HandlerResponse::Unhandled;
      if (req.get_header_value("Authorization") != "Bearer " + m_options.api_key) {
        send_error(res, 401, "Invalid API Key", "authentication_error");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // After the handler, when the body has been read (a request refused for its key is logged
    // without its body).
    svr.set_post_routing_handler([this](httplib::Request const& req, httplib::Response&) { log_request(req); });
    svr.Get("/health", [this](auto const&, auto& res) {
      // Counted from the construction of this object. With the default delay of 0 the comparison
      // is false from the start, so the answer is ok at once.
      if (std::chrono::steady_clock::now() - m_started < std::chrono::milliseconds(m_script.health_delay_ms))
        return send_error(res, 503, "Loading model", "unavailable_error");
      res.set_content(R"({"status":"ok"})", "application/json");
    });
    svr.Get("/props", [this](auto const&, auto& res) {
      ojson settings;
      settings["n_ctx"] = m_options.ctx_size;
      ojson props;
      props["default_generation_settings"] = std::move(settings);
      props["total_slots"] = 1;
      props["model_path"] = m_options.model_path;
      props["chat_template"] = "{% for m in messages %}{{ m.content }}{% endfor %}";
      props["build_info"] = "b6325-qcmodel";
      // Merged last, so a script member replaces a built-in one of the same name as a whole: a
      // scripted default_generation_settings drops n_ctx unless it repeats it.
      for (auto const& [k, v] : m_script.props.items()) props[k] = v;
      res.set_content(props.dump(), "application/json");
    });
    svr.Get("/v1/models", [this](auto const&, auto& res) {
      ojson model;
      model["id"] = m_model_id;
      model["object"] = "model";
      model["owned_by"] = "qc-model-server";
      ojson out;
      out["object"] = "list";
      out["data"] = ojson::array({model});
      res.set_content(out.dump(), "application/json");
    });
    svr.Post("/v1/chat/completions", [this](auto const& req, auto& res) { generate(req, res, Kind::Chat); });
    svr.Post("/v1/completions", [this](auto const& req, auto& res) { generate(req, res, Kind::Completions); });
    svr.Post("/completion", [this](auto const& req, auto& res) { generate(req, res, Kind::Native); });
    svr.Post("/v1/embeddings", [this](auto const& req, auto& res) { embeddings(req, res); });

    // Has to come before bind_to_port, which creates the socket that these options are applied to.
    svr.set_socket_options(qc::utils::set_exclusive_listen_options);
    // Binding on this thread, apart from listening, lets a failure become the return value and
    // holds back the "serving" line until the port is taken.
    if (!svr.bind_to_port(m_options.host, m_options.port)) {
      std::fprintf(stderr, "qc-model-server: cannot listen on %s:%u\n", m_options.host.c_str(), m_options.port);
      return 1;
    }
    std::fprintf(stderr, "qc-model-server: serving %s on %s:%u (ctx %u)\n", m_model_id.c_str(), m_options.host.c_str(),
                 m_options.port, m_options.ctx_size);
    // Listening blocks, so it gets its own thread and leaves this one free for sigwait.
    std::thread listener([&] { svr.listen_after_bind(); });
    if (m_script.exit_after_ms) {
      std::thread([this] {
        // pause_ms also returns early on a stop, hence the check that follows: a normal shutdown
        // must keep its status 0.
        pause_ms(*m_script.exit_after_ms);
        if (!g_stopping.load()) {
          std::fprintf(stderr, "qc-model-server: ending by script\n");
          // _Exit runs no destructors or exit handlers, so the process ends at once even with
          // answers still open.
          std::_Exit(m_script.exit_code);
        }
      }).detach();
    }
    // The same two signals that run_server has blocked. Blocked signals stay pending until sigwait
    // takes them; unblocked, their default action would end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    // Set before stop() and join(), so that handlers in a scripted pause wake up and do not hold
    // up the shutdown.
    g_stopping = true;
    svr.stop();
    // The listener uses svr by reference, and destroying a thread that is still joinable would
    // terminate the process.
    listener.join();
    return 0;
  }

 private:
  // Writes one JSON object per line; dump escapes line breaks inside the body, so a record cannot
  // spread over several lines.
  void log_request(httplib::Request const& req) {
    if (!m_options.request_log) return;
    ojson headers = ojson::object();
    // Assignment by name keeps one value for a header that was sent more than once.
    for (auto const& [name, value] : req.headers) headers[name] = value;
    ojson line;
    line["method"] = req.method;
    line["path"] = req.path;
    line["headers"] = std::move(headers);
    line["body"] = req.body;
    // A request body may contain invalid UTF-8, on which dump throws by default. With replace,
    // such bytes are logged as the replacement character.
    std::string const text = line.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
    std::lock_guard lock(m_log_mutex);
    // Opened and closed for each line, so nothing sits in a stdio buffer when _Exit ends the
    // process. If the file cannot be opened, the line is dropped and the request goes on.
    if (std::FILE* f = std::fopen(m_options.request_log->c_str(), "ab")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  // The first rule that fits wins, and picking it uses up one of its times, so call this once per
  // request. The pointer stays valid after the lock is released because it refers into m_script,
  // which is const.
  Rule const* pick_rule(httplib::Request const& req) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_script.responses.size(); ++i) {
      auto const& r = m_script.responses[i];
      if (!r.path.empty() && r.path != req.path) continue;
      // A plain search in the raw body, so JSON spacing matters: "a":1 is not found in "a": 1.
      if (!r.match.empty() && req.body.find(r.match) == std::string::npos) continue;
      // With times 2 the rule applies while its counter is 0 or 1; from then on the request falls
      // through to later rules or the defaults.
      if (r.times >= 0 && m_rule_uses[i] >= r.times) continue;
      ++m_rule_uses[i];
      return &r;
    }
    return nullptr;
  }

  // Builds one server-sent event: a "data: " line closed by a blank line. In a chat stream the
  // first event alone carries the role.
  std::string event_for(Kind kind, std::string const& piece, bool first, std::int64_t created) const {
    ojson j;
    if (kind == Kind::Native) {
      j["content"] = piece;
      j["stop"] = false;
    } else {
      j["id"] = "qc-1";
      j["object"] = kind == Kind::Chat ? "chat.completion.chunk" : "text_completion";
      j["created"] = created;
      j["model"] = m_model_id;
      ojson choice;
      choice["index"] = 0;
      if (kind == Kind::Chat) {
        ojson delta;
        if (first) delta["role"] = "assistant";
        delta["content"] = piece;
        choice["delta"] = std::move(delta);
      } else {
        choice["text"] = piece;
      }
      // Stays null in these events; final_events sends the "stop" that ends the choice.
      choice["finish_reason"] = nullptr;
      j["choices"] = ojson::array({choice});
    }
    return "data: " + j.dump() + "\n\n";
  }

  // The two rates are constants, not measurements, so answers do not vary with the machine's
  // speed.
  ojson timings(std::size_t prompt_n, std::size_t predicted_n) const {
    ojson t;
    t["prompt_n"] = prompt_n;
    t["prompt_per_second"] = 250.0;
    t["predicted_n"] = predicted_n;
    t["predicted_per_second"] = 50.0;
    t["cache_n"] = 0;
    return t;
  }

  // Native ends with a single event whose stop is true. The other kinds send an event with
  // finish_reason "stop", then the usage event if asked for, then the [DONE] marker, in that
  // order.
  std::vector<std::string> final_events(Kind kind, std::size_t prompt_n, std::size_t predicted_n, bool usage,
                                        std::int64_t created) const {
    std::vector<std::string> out;
    if (kind == Kind::Native) {
      ojson j;
      j["content"] = "";
      j["stop"] = true;
      j["stop_type"] = "eos";
      j["tokens_predicted"] = predicted_n;
      j["tokens_evaluated"] = prompt_n;
      j["timings"] = timings(prompt_n, predicted_n);
      out.push_back("data: " + j.dump() + "\n\n");
      return out;
    }
    ojson j;
    j["id"] = "qc-1";
    j["object"] = kind == Kind::Chat ? "chat.completion.chunk" : "text_completion";
    j["created"] = created;
    j["model"] = m_model_id;
    ojson choice;
    choice["index"] = 0;
    if (kind == Kind::Chat)
      choice["delta"] = ojson::object();
    else
      choice["text"] = "";
    choice["finish_reason"] = "stop";
    j["choices"] = ojson::array({choice});
    j["timings"] = timings(prompt_n, predicted_n);
    out.push_back("data: " + j.dump() + "\n\n");
    if (usage) {
      ojson u;
      u["id"] = "qc-1";
      u["object"] = j["object"];
      u["created"] = created;
      u["model"] = m_model_id;
      // The usage event has an empty choices array, so a reader cannot count on a first choice in
      // it.
      u["choices"] = ojson::array();
      ojson counts;
      counts["prompt_tokens"] = prompt_n;
      counts["completion_tokens"] = predicted_n;
      counts["total_tokens"] = prompt_n + predicted_n;
      u["usage"] = std::move(counts);
      out.push_back("data: " + u.dump() + "\n\n");
    }
    // The marker is not JSON; a reader has to compare the text before parsing.
    out.push_back("data: [DONE]\n\n");
    return out;
  }

  // Checks the body, picks a rule, then takes one of three ways: the rule's fixed status and body,
  // one complete JSON answer, or a chunked stream. The stream is sent by a provider that httplib
  // calls after this method has returned.
  void generate(httplib::Request const& req, httplib::Response& res, Kind kind) {
    // With false as the third argument, bad JSON gives a discarded value instead of an exception.
    // The check comes before pick_rule, so a malformed request uses up no rule.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return send_error(res, 400, "the request body is not a JSON object", "invalid_request_error");
    Rule const* rule = pick_rule(req);
    // Nothing is sent until the handler returns, so pausing here holds back the status line and
    // headers.
    if (rule && rule->headers_delay_ms > 0) pause_ms(rule->headers_delay_ms);
    if (rule)
      for (auto const& [name, value] : rule->headers) res.set_header(name, value);
    // Comes after the headers_delay_ms pause, so that pause does not count against the 200 ms. The
    // exit code is copied into the thread, which runs detached from this request.
    if (rule && rule->then_exit) {
      // Ends the process shortly after this answer has gone out.
      std::thread([code = *rule->then_exit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fprintf(stderr, "qc-model-server: ending by script\n");
        std::_Exit(code);
      }).detach();
    }
    // A rule with both a status and raw chunks goes on to the stream below, which is then sent
    // under that status.
    if (rule && rule->status && !rule->raw_chunks) {
      res.status = *rule->status;
      res.set_content(rule->body.value_or(""), rule->content_type.c_str());
      return;
    }
    std::string const reply = rule && rule->reply ? *rule->reply : m_script.reply;
    // The rule's tokens come first. The script's tokens apply only if the rule has no reply of its
    // own; otherwise they would hide it. With script tokens "a", "b" and a rule reply "x y", the
    // pieces are "x" and " y".
    std::vector<std::string> pieces = rule && rule->tokens                         ? *rule->tokens
                                      : (!rule || !rule->reply) && m_script.tokens ? *m_script.tokens
                                                                                   : split_reply(reply);
    // The added 1 keeps the count above zero for an empty prompt; "hello there" counts as 3.
    std::size_t const prompt_n = word_count(last_user_text(body)) + 1;
    // A stream member that is not a boolean makes value() throw, and the exception handler set in
    // run answers 500.
    bool const stream = body.value("stream", false);
    auto const created = static_cast<std::int64_t>(std::time(nullptr));
    // Raw chunks are streamed even if the request did not ask for a stream.
    if (!stream && !(rule && rule->raw_chunks)) {
      // The pause between tokens is not applied here, as the text goes out in one piece.
      if (m_script.first_token_delay_ms > 0) pause_ms(m_script.first_token_delay_ms);
      std::string text;
      // Joined from the pieces, not taken from reply, so scripted tokens yield the same text with
      // and without streaming.
      for (auto const& p : pieces) text += p;
      ojson out;
      if (kind == Kind::Native) {
        out["content"] = text;
        out["stop"] = true;
        out["stop_type"] = "eos";
        out["tokens_predicted"] = pieces.size();
        out["tokens_evaluated"] = prompt_n;
        out["timings"] = timings(prompt_n, pieces.size());
      } else {
        out["id"] = "qc-1";
        out["object"] = kind == Kind::Chat ? "chat.completion" : "text_completion";
        out["created"] = created;
        out["model"] = m_model_id;
        ojson choice;
        choice["index"] = 0;
        if (kind == Kind::Chat) {
          ojson message;
          message["role"] = "assistant";
          message["content"] = text;
          choice["message"] = std::move(message);
        } else {
          choice["text"] = text;
        }
        choice["finish_reason"] = "stop";
        out["choices"] = ojson::array({choice});
        ojson usage;
        usage["prompt_tokens"] = prompt_n;
        usage["completion_tokens"] = pieces.size();
        usage["total_tokens"] = prompt_n + pieces.size();
        out["usage"] = std::move(usage);
        out["timings"] = timings(prompt_n, pieces.size());
      }
      res.set_content(out.dump(), "application/json");
      return;
    }
    // Streamed: the events (or the rule's raw chunks), one HTTP chunk each.
    std::vector<std::string> chunks;
    int delay = m_script.token_delay_ms;
    if (rule && rule->raw_chunks) {
      chunks = *rule->raw_chunks;
      // The rule's own delay replaces token_delay_ms for raw chunks; first_token_delay_ms still
      // applies to them.
      delay = rule->chunk_delay_ms;
    } else {
      for (std::size_t i = 0; i < pieces.size(); ++i) chunks.push_back(event_for(kind, pieces[i], i == 0, created));
      // stream_options may be null or another type, so it is checked before being read as an
      // object.
      bool const usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                         body["stream_options"].value("include_usage", false);
      for (auto& e : final_events(kind, prompt_n, pieces.size(), usage, created)) chunks.push_back(std::move(e));
    }
    // A copy for the provider. Without a rule it is a default Rule, whose counts of -1 match no
    // chunk index, so the provider needs no null checks.
    Rule const plan = rule ? *rule : Rule{};
    int const first_delay = m_script.first_token_delay_ms;
    std::string const remote_addr = req.remote_addr;
    int const remote_port = req.remote_port;
    // The provider's captures are const and the callable may be copied, so the position lives in a
    // shared counter.
    auto next = std::make_shared<std::size_t>(0);
    res.status = rule && rule->status ? *rule->status : 200;
    // A raw-chunk rule whose content type is "application/json", which is also the default, goes
    // out as text/event-stream; another type is kept.
    res.set_chunked_content_provider(
        rule && rule->raw_chunks ? rule->content_type == "application/json" ? "text/event-stream" : rule->content_type
                                 : "text/event-stream",
        [chunks, plan, delay, first_delay, remote_addr, remote_port, next](std::size_t, httplib::DataSink& sink) {
          // httplib calls this repeatedly, and each call writes at most one chunk, so i is the
          // number already written. With reset_after_chunks 1, the first call writes chunk 0 and
          // the second one resets.
          std::size_t const i = *next;
          if (i == 0 && first_delay > 0) pause_ms(first_delay);
          // Tested before the end of the list, so a count equal to the number of chunks resets the
          // connection in place of the normal ending.
          if (static_cast<int>(i) == plan.reset_after_chunks) {
            // Must happen while the socket is still open; returning false lets httplib close it.
            reset_connection(remote_addr, remote_port);
            return false;
          }
          // Ending the provider early closes the connection without the last chunk.
          if (static_cast<int>(i) == plan.close_after_chunks) return false;
          if (static_cast<int>(i) == plan.stall_after_chunks && plan.stall_ms > 0) pause_ms(plan.stall_ms);
          // Placed after the pauses above, which return early when the server stops.
          if (g_stopping.load()) return false;
          if (i >= chunks.size()) {
            // Sends the closing zero-length chunk that marks the body as complete.
            sink.done();
            return true;
          }
          if (i > 0 && delay > 0) pause_ms(delay);
          // The write fails when the client has gone away; the counter moves on only after a
          // successful one.
          if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
          ++*next;
          return true;
        });
  }

  void embeddings(httplib::Request const& req, httplib::Response& res) {
    // Checked before the rules, so without --embedding a scripted rule for this path is neither
    // applied nor used up.
    if (!m_options.embedding)
      return send_error(res, 501, "This server does not support embeddings. Start it with `--embeddings`",
                        "not_supported_error");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("input"))
      return send_error(res, 400, "\"input\" is required", "invalid_request_error");
    // A rule affects this endpoint through its status, body and content_type. One without a status
    // is still counted as used, and the normal answer follows.
    Rule const* rule = pick_rule(req);
    if (rule && rule->status) {
      res.status = *rule->status;
      res.set_content(rule->body.value_or(""), rule->content_type.c_str());
      return;
    }
    std::vector<std::string> inputs;
    // A string is one input and an array gives one per item; an item that is not a string is
    // embedded as its JSON text, such as "[1,2]" for a token list. Another type leaves the list
    // empty, and so the data.
    if (body["input"].is_string())
      inputs.push_back(body["input"].get<std::string>());
    else if (body["input"].is_array())
      for (auto const& i : body["input"]) inputs.push_back(i.is_string() ? i.get<std::string>() : i.dump());
    ojson data = ojson::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      ojson e;
      e["object"] = "embedding";
      e["index"] = i;
      e["embedding"] = embedding_for(inputs[i], m_script.embedding_dim);
      data.push_back(std::move(e));
      // Counted as in generate, one extra per input: "a b" and "c" give 3 + 2 = 5.
      tokens += word_count(inputs[i]) + 1;
    }
    ojson out;
    out["object"] = "list";
    out["data"] = std::move(data);
    out["model"] = m_model_id;
    ojson usage;
    usage["prompt_tokens"] = tokens;
    usage["total_tokens"] = tokens;
    out["usage"] = std::move(usage);
    res.set_content(out.dump(), "application/json");
  }

  Options const m_options;
  // Must stay const and ahead of m_rule_uses: pick_rule hands out pointers into it that are used
  // without the lock, and the counters take their size from it.
  Script const m_script;
  std::string m_model_id;
  std::chrono::steady_clock::time_point const m_started = std::chrono::steady_clock::now();
  std::mutex m_mutex;
  std::vector<int> m_rule_uses;  // guarded by m_mutex
  std::mutex m_log_mutex;        // one line at a time into the request log
};

}  // namespace

// Words that match no known flag are skipped one at a time. A flag given twice keeps its last
// value.
tl::expected<Options, std::string> parse_options(std::span<std::string const> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view const a = args[i];
    // Moves i past the value, so the loop does not read it as a flag. The next word is taken
    // whatever it looks like: "-m --host" makes "--host" the model path.
    auto value = [&]() -> tl::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return tl::make_unexpected(fmt::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "-m" || a == "--model") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      o.model_path = *v;
    } else if (a == "--host") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      o.host = *v;
    } else if (a == "--port") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      // Wider than 16 bits on purpose, so that 99999 is parsed and then refused by the range check
      // instead of being cut down to a valid port.
      unsigned port = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      if (ec != std::errc() || p != v->data() + v->size() || port > 65535)
        return tl::make_unexpected(fmt::format("bad port \"{}\"", *v));
      o.port = static_cast<std::uint16_t>(port);
    } else if (a == "--api-key") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      o.api_key = *v;
    } else if (a == "--api-key-file") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      auto text = utils::read_file(*v);
      if (!text) return tl::make_unexpected(fmt::format("cannot read the key file {}: {}", *v, text.error().message));
      // One key per line, as llama-server reads it; the first one is used here.
      std::string key = text->substr(0, text->find('\n'));
      while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
      o.api_key = key;
    } else if (a == "-c" || a == "--ctx-size") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      unsigned ctx = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), ctx);
      // The whole text has to be a number: "2048k" stops at the k and is refused.
      if (ec != std::errc() || p != v->data() + v->size())
        return tl::make_unexpected(fmt::format("bad context size \"{}\"", *v));
      o.ctx_size = ctx;
    } else if (a == "--embedding" || a == "--embeddings") {
      o.embedding = true;
    } else if (a == "--script") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      o.script_file = *v;
    } else if (a == "--request-log") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      o.request_log = *v;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    }
  }
  // The command line wins over the environment, and an empty variable counts as unset.
  if (!o.request_log)
    if (char const* env = std::getenv("QC_MODEL_SERVER_REQUEST_LOG"); env != nullptr && *env != '\0')
      o.request_log = env;
  // Checked after the loop, so the order of the flags does not matter.
  if (!o.version && !o.help && o.model_path.empty())
    return tl::make_unexpected(std::string("-m <model file> is required"));
  return o;
}

// Looks at --script, then the environment variable, then a file beside the model, then falls back
// to the defaults. The first source found decides: if it cannot be read or parsed, that error is
// returned and later sources are not tried.
tl::expected<Script, std::string> load_script(Options const& options) {
  auto from_file = [](std::string const& path) -> tl::expected<Script, std::string> {
    auto text = utils::read_file(path);
    if (!text) return tl::make_unexpected(fmt::format("cannot read the script {}: {}", path, text.error().message));
    return parse_script(*text);
  };
  if (options.script_file) return from_file(*options.script_file);
  if (char const* env = std::getenv("QC_MODEL_SERVER_SCRIPT"); env != nullptr && *env != '\0') {
    std::string_view v(env);
    auto const first = v.find_first_not_of(" \t\r\n");
    // A value whose first non-blank character is "{" is the script itself; otherwise it is taken
    // as a file path.
    if (first != std::string_view::npos && v[first] == '{') return parse_script(v);
    return from_file(std::string(v));
  }
  std::error_code ec;
  // For the model "/m.gguf" this is "/m.gguf.script.json".
  std::string const sidecar = options.model_path + ".script.json";
  // The error_code form does not throw, so a path that cannot be examined counts as having no
  // script beside it.
  if (std::filesystem::is_regular_file(sidecar, ec)) return from_file(sidecar);
  return Script{};
}

int run_server(Options const& options, Script const& script) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // New threads inherit this mask, so it has to be set before run starts them. Otherwise a signal
  // could reach a thread that has it unblocked and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; ignored, it
  // shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  // The file has to exist, but its content is not read here, so an empty file will do.
  if (!std::filesystem::is_regular_file(options.model_path, ec)) {
    std::fprintf(stderr, "qc-model-server: failed to load model '%s'\n", options.model_path.c_str());
    return 1;
  }
  ModelServer server(options, script);
  return server.run();
}

}  // namespace qc::model_server
