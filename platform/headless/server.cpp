#include "platform/headless/server.h"

#include "platform/bridge/bridge.h"
#include "platform/shell/payload.h"
#include "utils/file.h"
#include "utils/listen_options.h"
#include "utils/log.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace qc::headless {

namespace {

constexpr std::string_view kTarget = "platform::headless";
constexpr std::string_view kIpcPrefix = "/__ipc/";
constexpr std::string_view kEventsPath = "/__events";
constexpr std::string_view kWindowHeader = "X-Quorix-Window";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// Longest IPC path accepted; command names are short, and the route below matches only
// admitted paths of at most this length.
constexpr std::size_t kMaxCommandPath = 512;

void json_error(httplib::Response& res, int status, std::string const& message) {
  res.status = status;
  res.set_content(dump_json(shell::Json(message)), "application/json");
}

// One call waiting for its answer on an HTTP thread.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<shell::Answer> answer;  // guarded by mutex
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The port a former start remembered: a decimal number from 1 to 65535 on the file's first line.
std::optional<std::uint16_t> remembered_port(std::filesystem::path const& file) {
  auto text = utils::read_file(file);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  if (auto const end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  unsigned value = 0;
  auto const [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || rest != line.data() + line.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string with_bridge_element(std::string_view html) {
  std::string const element = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
  // The first "<head" that is the head element itself (not "<header"), then the end of its tag.
  for (std::size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !starts_with_nocase(html.substr(at), "<head")) continue;
    char const next = at + 5 < html.size() ? html[at + 5] : '\0';
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;
    std::size_t const close = html.find('>', at);
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + element.size());
    out.append(html.substr(0, close + 1)).append(element).append(html.substr(close + 1));
    return out;
  }
  return element + std::string(html);
}

bool bearer_matches(std::string_view header, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (token.empty() || !header.starts_with(kBearer)) return false;
  std::string_view const given = header.substr(kBearer.size());
  // Constant time in the token's length: no early exit on the first differing character.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    unsigned char const g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

struct Server::Impl {
  shell::App& app;
  WindowStreams& streams;
  ServerOptions options;
  httplib::Server http;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::mutex pending_mutex;  // guards pending
  std::set<std::shared_ptr<Pending>> pending;

  Impl(shell::App& a, WindowStreams& s, ServerOptions o) : app(a), streams(s), options(std::move(o)) {}

  // The bridge script for this origin; set by start() before the first request is served.
  std::string bridge_script;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  // Host, token and origin; false when the request was refused (the response is set). Only the
  // server's own loopback address is a valid Host: a page of another site whose name was rebound
  // to 127.0.0.1 sends its own name.
  bool admit(httplib::Request const& req, httplib::Response& res) const {
    if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port.load())) {
      json_error(res, 403, "requests for another host are refused");
      return false;
    }
    if (!bearer_matches(req.get_header_value("Authorization"), options.token)) {
      json_error(res, 401, "missing or wrong application token");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      json_error(res, 403, "requests from another origin are refused");
      return false;
    }
    return true;
  }

  // The calling window's label: the header, else "main"; it must name an existing window.
  std::optional<std::string> window_of(std::string label, httplib::Response& res) const {
    if (label.empty()) label = "main";
    if (!app.windows().get(label)) {
      json_error(res, 400, "unknown window `" + label + "`");
      return std::nullopt;
    }
    return label;
  }

  // Checks an IPC request before its body is read; false when it was refused (response set).
  bool precheck_ipc(httplib::Request const& req, httplib::Response& res) const {
    if (req.method != "POST") {
      json_error(res, 405, "IPC calls use POST");
      return false;
    }
    if (req.path.size() > kMaxCommandPath) {
      json_error(res, 414, "command name too long");
      return false;
    }
    if (!admit(req, res)) return false;
    return window_of(req.get_header_value(std::string(kWindowHeader).c_str()), res).has_value();
  }

  void handle_ipc(httplib::Request const& req, httplib::Response& res) {
    if (!precheck_ipc(req, res)) return;
    std::string label = req.get_header_value(std::string(kWindowHeader).c_str());
    if (label.empty()) label = "main";

    shell::CommandCall call;
    call.name = req.path.substr(kIpcPrefix.size());
    call.caller = shell::CallerInfo{label, req.get_header_value("Origin")};
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      call.payload = shell::Bytes(req.body.begin(), req.body.end());
    } else if (req.body.empty()) {
      call.payload = shell::Json::object();
    } else {
      auto args = shell::parse_call_arguments(call.name, req.body);
      if (!args) {
        json_error(res, 400, args.error());
        return;
      }
      call.payload = std::move(*args);
    }

    auto wait = std::make_shared<Pending>();
    call.reply = shell::Reply([wait](shell::Answer a) {
      {
        std::lock_guard const lock(wait->mutex);
        wait->answer = std::move(a);
      }
      wait->cv.notify_all();
    });
    {
      std::lock_guard const lock(pending_mutex);
      if (stopping.load()) {
        json_error(res, 503, "the application is shutting down");
        return;
      }
      pending.insert(wait);
    }
    app.main_loop().post([this, call = std::move(call)]() mutable { app.invoke(std::move(call)); });

    std::optional<shell::Answer> answer;
    {
      std::unique_lock lock(wait->mutex);
      wait->cv.wait(lock, [&] { return wait->answer.has_value() || stopping.load(); });
      answer = std::move(wait->answer);
    }
    {
      std::lock_guard const lock(pending_mutex);
      pending.erase(wait);
    }
    if (!answer) {
      json_error(res, 503, "the application is shutting down");
      return;
    }
    switch (answer->kind()) {
      case shell::Answer::Kind::Value:
        res.status = 200;
        res.set_content(dump_json(answer->json()), "application/json");
        break;
      case shell::Answer::Kind::Bytes:
        res.status = 200;
        res.set_content(std::string(answer->bytes().begin(), answer->bytes().end()), "application/octet-stream");
        break;
      case shell::Answer::Kind::Error:
        res.status = 400;
        res.set_content(dump_json(answer->json()), "application/json");
        break;
    }
  }

  void handle_events(httplib::Request const& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    auto label = window_of(req.get_param_value("window"), res);
    if (!label) return;
    auto sub = streams.subscribe(*label);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](std::size_t, httplib::DataSink& sink) {
          if (stopping.load()) return false;
          auto lines = sub->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveComment));
          if (!lines) return false;
          std::string chunk;
          if (lines->empty()) chunk = ": keep-alive\n\n";
          for (std::string const& l : *lines) {
            chunk += "data: ";
            chunk += l;
            chunk += "\n\n";
          }
          return sink.write(chunk.data(), chunk.size());
        },
        [this, label = *label, sub](bool) { streams.unsubscribe(label, sub); });
  }

  void handle_static(httplib::Request const& req, httplib::Response& res) const {
    if (req.method != "GET" && req.method != "HEAD") {
      json_error(res, 405, "only GET is served here");
      return;
    }
    if (!options.frontend) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (req.path == kBridgePath) {
      res.status = 200;
      // The script names this server's origin, which changes with every start.
      res.set_header("Cache-Control", "no-store");
      res.set_content(bridge_script, "text/javascript; charset=utf-8");
      return;
    }
    FrontendAnswer answer = options.frontend(req.path);
    std::string content_type = "application/octet-stream";
    res.status = answer.status;
    for (auto const& [name, value] : answer.headers) {
      if (name.size() == 12 && starts_with_nocase(name, "Content-Type"))
        content_type = value;
      else
        res.set_header(name, value);
    }
    if (answer.status == 200 && content_type.starts_with("text/html")) {
      // The bridge goes in before the page's own scripts, as a file of this origin.
      std::string_view const html =
          answer.static_body
              ? std::string_view(reinterpret_cast<char const*>(answer.static_body->data()), answer.static_body->size())
              : std::string_view(answer.body);
      res.set_content(with_bridge_element(html), content_type);
      return;
    }
    if (answer.static_body) {
      std::span<unsigned char const> const data = *answer.static_body;
      res.set_content_provider(data.size(), content_type,
                               [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::size_t const n = std::min(length, data.size() - offset);
                                 return sink.write(reinterpret_cast<char const*>(data.data()) + offset, n);
                               });
      return;
    }
    res.set_content(std::move(answer.body), content_type);
  }
};

Server::Server(shell::App& app, WindowStreams& streams, ServerOptions options)
    : m_impl(std::make_unique<Impl>(app, streams, std::move(options))) {
  Impl* impl = m_impl.get();
  std::size_t const threads = impl->options.threads ? impl->options.threads : 32;
  impl->http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl->http.set_keep_alive_max_count(100'000);
  // Answers are small; waiting to coalesce them only adds delayed-ACK latency.
  impl->http.set_tcp_nodelay(true);
  impl->http.set_keep_alive_timeout(30);
  impl->http.set_payload_max_length(256u * 1024u * 1024u);
  impl->http.set_socket_options(utils::set_exclusive_listen_options);
  impl->http.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (std::exception const& e) {
      QC_LOG_ERROR(kTarget, "IPC request failed: {}", e.what());
    } catch (...) {
      QC_LOG_ERROR(kTarget, "IPC request failed");
    }
    json_error(res, 500, "internal error");
  });
  // Routing happens here, on the decoded path. An IPC call is checked here (token, origin, window,
  // length) before its body is read; only an admitted call goes on to the one pattern route,
  // which needs the body.
  impl->http.set_pre_routing_handler([impl](httplib::Request const& req, httplib::Response& res) {
    if (req.path.starts_with(kIpcPrefix) && req.path.size() > kIpcPrefix.size())
      return impl->precheck_ipc(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                          : httplib::Server::HandlerResponse::Handled;
    if (req.path == kEventsPath)
      impl->handle_events(req, res);
    else
      impl->handle_static(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  impl->http.Post("/__ipc/.+",
                  [impl](httplib::Request const& req, httplib::Response& res) { impl->handle_ipc(req, res); });
}

Server::~Server() { stop(); }

tl::expected<void, std::string> Server::start() {
  Impl* impl = m_impl.get();
  if (impl->options.token.empty()) return tl::make_unexpected(std::string("no application token"));
  if (impl->options.port == 0) {
    int p = -1;
    std::optional<std::uint16_t> const kept =
        impl->options.port_file.empty() ? std::nullopt : remembered_port(impl->options.port_file);
    if (kept && impl->http.bind_to_port("127.0.0.1", *kept)) p = *kept;
    if (p <= 0) p = impl->http.bind_to_any_port("127.0.0.1");
    if (p <= 0) return tl::make_unexpected(std::string("cannot listen on 127.0.0.1"));
    impl->port = p;
    if (!impl->options.port_file.empty() && kept != p) {
      if (auto saved = utils::replace_file(impl->options.port_file, std::to_string(p) + "\n"); !saved)
        QC_LOG_WARN(kTarget, "cannot remember the port in {}: {}", impl->options.port_file.string(),
                    saved.error().message);
    }
  } else {
    if (!impl->http.bind_to_port("127.0.0.1", impl->options.port))
      return tl::make_unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port));
    impl->port = impl->options.port;
  }
  impl->bridge_script = bridge::http_bridge_script(impl->origin());
  impl->thread = std::thread([impl] { impl->http.listen_after_bind(); });
  // stop() only reaches a server that is running: wait until it is, so that a stop right after
  // the start cannot be lost.
  for (int i = 0; i < 10'000 && !impl->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!impl->http.is_running()) return tl::make_unexpected(std::string("the IPC server did not start"));
  return {};
}

void Server::stop() {
  Impl* impl = m_impl.get();
  if (impl->stopping.exchange(true)) {
    if (impl->thread.joinable()) impl->thread.join();
    return;
  }
  impl->streams.close_all();
  {
    std::lock_guard const lock(impl->pending_mutex);
    for (auto const& p : impl->pending) {
      std::lock_guard const l(p->mutex);
      p->cv.notify_all();
    }
  }
  impl->http.stop();
  if (impl->thread.joinable()) impl->thread.join();
}

std::uint16_t Server::port() const { return static_cast<std::uint16_t>(m_impl->port.load()); }
std::string Server::origin() const { return m_impl->origin(); }
std::string Server::address() const { return origin() + "/#token=" + m_impl->options.token; }

}  // namespace qc::headless
