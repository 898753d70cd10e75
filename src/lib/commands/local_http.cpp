#include "lib/commands/local_http.h"

#include "core/http/local_http.h"
#include "lib/commands/commands_internal.h"

namespace qc::lib {

namespace {

using shell::Reply;

// The proxy a test registered as managed state (with its own engine and clock), else the
// program's own.
std::shared_ptr<core_http::LocalHttp> local_http_of(shell::App& app) {
  if (auto registered = app.state().try_get<core_http::LocalHttp>()) return registered;
  return core_http::process_local_http();
}

core_http::Headers headers_of(Invocation const& inv) {
  shell::TextMap const& given = inv.text_map("headers");
  return core_http::Headers(given.begin(), given.end());
}

core_http::TextHandler text_reply(Reply reply) {
  return [reply = std::move(reply)](tl::expected<std::string, std::string> r) {
    reply.send(r ? Answer::value(std::move(*r)) : Answer::error_text(std::move(r).error()));
  };
}

}  // namespace

void register_local_http_commands(Dispatcher& d) {
  // Every chat completion against a local model server: the reply's body arrives on onChunk,
  // the status when the stream has ended. Loopback URLs only.
  d.bind(
      "stream_local_http", Binding::later([](Invocation inv, Reply reply) {
        auto http = local_http_of(inv.app());
        core_http::StreamRequest request;
        request.url = inv.text("url");
        request.headers = headers_of(inv);
        request.body = inv.text("body");
        request.timeout_secs = inv.integer("timeoutSecs");
        request.request_id = inv.opt_text("requestId");
        shell::Channel channel = inv.channel("onChunk");
        http->stream_local_http(
            std::move(request),
            [channel](core_http::HttpStreamChunk chunk) { return channel.send(core_http::to_json(std::move(chunk))); },
            [reply = std::move(reply)](tl::expected<std::uint16_t, std::string> r) {
              reply.send(r ? Answer::value(*r) : Answer::error_text(std::move(r).error()));
            });
      }));
  // Stops a stream by its request id, also one that has not started yet; never fails.
  d.bind("cancel_local_stream", Binding::sync([](Invocation& inv) {
           local_http_of(inv.app())->cancel_local_stream(inv.text("requestId"));
           return Answer::value();
         }));
  d.bind("get_local_http", Binding::later([](Invocation inv, Reply reply) {
           core_http::FetchRequest request;
           request.url = inv.text("url");
           request.headers = headers_of(inv);
           request.timeout_secs = inv.integer("timeoutSecs");
           local_http_of(inv.app())->get_local_http(std::move(request), text_reply(std::move(reply)));
         }));
  d.bind("post_local_http", Binding::later([](Invocation inv, Reply reply) {
           core_http::FetchRequest request;
           request.url = inv.text("url");
           request.headers = headers_of(inv);
           request.body = inv.text("body");
           request.timeout_secs = inv.integer("timeoutSecs");
           local_http_of(inv.app())->post_local_http(std::move(request), text_reply(std::move(reply)));
         }));
}

}  // namespace qc::lib
