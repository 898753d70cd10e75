// The bridge object of the desktop back-end: window.__QUORIX__ as docs/ipc.md describes it, over
// POST ipc://localhost/<command>; the host evaluates __deliver(message) in the main frame.

#include "platform/desktop/desktop.h"

#include "platform/shell/answer.h"

namespace qc::desktop {

namespace {

// The request is kept a "simple" cross-origin request (a text body, no custom header), so no
// preflight is needed; the host knows the calling window from the web view, never from the page.
constexpr std::string_view kBridge = R"JS(
(function () {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== 'quorix:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__QUORIX__')) return;
  var config = window.__QUORIX_CONFIG__;
  var label = config.label;
  var nextId = 1;
  var channels = new Map();
  var listeners = new Map();
  var early = new Map();

  function invoke(cmd, args) {
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var body = raw ? args : JSON.stringify(args === undefined ? {} : args);
    var url = 'ipc://localhost/' + encodeURIComponent(cmd) + (raw ? '?raw=1' : '');
    return fetch(url, { method: 'POST', body: body }).then(function (res) {
      var type = res.headers.get('Content-Type') || '';
      if (res.ok && type.indexOf('application/octet-stream') === 0) return res.arrayBuffer();
      return res.text().then(function (text) {
        var value;
        try { value = text === '' ? null : JSON.parse(text); } catch (e) { value = text; }
        if (res.ok) return value;
        throw value;
      });
    });
  }

  function channel(onMessage) {
    var id = nextId++;
    channels.set(id, { onMessage: onMessage, next: 0, pending: new Map() });
    return {
      id: id,
      toJSON: function () { return '__CHANNEL__:' + id; },
      close: function () { channels.delete(id); },
    };
  }

  function listen(event, handler) {
    var handlerId = nextId++;
    return invoke('plugin:event|listen', { event: event, handler: handlerId }).then(function (listenerId) {
      listeners.set(listenerId, handler);
      var waiting = early.get(listenerId);
      early.delete(listenerId);
      if (waiting) waiting.forEach(function (p) { handler(p); });
      var done = false;
      return function () {
        if (done) return;
        done = true;
        listeners.delete(listenerId);
        invoke('plugin:event|unlisten', { event: event, eventId: listenerId }).catch(function () {});
      };
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload }).then(function () {});
  }

  function deliver(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'channel') {
      var ch = channels.get(message.id);
      if (!ch) return;
      ch.pending.set(message.index, message.message);
      while (ch.pending.has(ch.next)) {
        var m = ch.pending.get(ch.next);
        ch.pending.delete(ch.next);
        ch.next++;
        try { ch.onMessage(m); } catch (e) { console.error(e); }
      }
    } else if (message.kind === 'event') {
      var h = listeners.get(message.id);
      if (h) {
        try { h(message.payload); } catch (e) { console.error(e); }
      } else {
        // The answer of `listen` may arrive after the first event of that listener.
        var list = early.get(message.id) || [];
        list.push(message.payload);
        early.set(message.id, list);
      }
    }
  }

  Object.defineProperty(window, '__QUORIX__', {
    value: Object.freeze({ label: label, invoke: invoke, channel: channel, listen: listen, emit: emit,
                           __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label) {
  shell::Json config = shell::Json::object();
  config["transport"] = "webkit";
  config["label"] = std::string(window_label);
  std::string out = "window.__QUORIX_CONFIG__ = Object.freeze(";
  out += config.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  out += ");\n";
  out += kBridge;
  return out;
}

}  // namespace qc::desktop
