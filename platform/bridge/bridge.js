// The bridge object window.__QUORIX__ (docs/ipc.md), the same for both back-ends. A prelude that
// the host writes in front of this script sets window.__QUORIX_CONFIG__:
//   { transport: "webkit", label }  desktop: POST ipc://localhost/<command>; the host evaluates
//                                   __deliver(message) in the main frame
//   { transport: "http", origin }   headless: POST <origin>/__ipc/<command> and the event stream
//                                   GET <origin>/__events, both with the application token
(function () {
  'use strict';
  var config = window.__QUORIX_CONFIG__;
  if (window.top !== window) return;
  if (!config) return;
  if (Object.prototype.hasOwnProperty.call(window, '__QUORIX__')) return;
  var http = config.transport === 'http';
  if (http) {
    if (location.origin !== config.origin) return;
  } else if (location.protocol !== 'quorix:' || location.host !== 'localhost') {
    return;
  }

  var TOKEN_KEY = 'quorix:token';
  var LABEL_KEY = 'quorix:window';
  var nextId = 1;
  var channels = new Map();
  var listeners = new Map();
  // Events of listeners whose `listen` has not answered yet; kept only while one is in flight.
  var early = new Map();
  var listensInFlight = 0;

  // The headless page gets the token (and, for another window, its label) in the address
  // fragment "#token=…&window=…". It is kept for this tab only and taken out of the address bar
  // and the history entry before any other script runs.
  function fromFragment() {
    var found = {};
    var hash = location.hash.replace(/^#/, '');
    if (!hash) return found;
    hash.split('&').forEach(function (part) {
      var eq = part.indexOf('=');
      if (eq < 0) return;
      var key = part.slice(0, eq);
      if (key !== 'token' && key !== 'window') return;
      try { found[key] = decodeURIComponent(part.slice(eq + 1)); } catch (e) { /* not a value */ }
    });
    if (found.token !== undefined) {
      history.replaceState(history.state, '', location.pathname + location.search);
    }
    return found;
  }

  function remembered(key, given, fallback) {
    var store = null;
    try { store = window.sessionStorage; } catch (e) { /* storage refused */ }
    if (given !== undefined) {
      try { if (store) store.setItem(key, given); } catch (e) { /* kept in memory only */ }
      return given;
    }
    var kept = null;
    try { kept = store ? store.getItem(key) : null; } catch (e) { /* none */ }
    return kept === null ? fallback : kept;
  }

  // This load of the page: the headless host sends a channel's messages to the load that opened it
  // and refuses them once the load is gone (a reload makes a new one).
  function pageName() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  }

  var token = '';
  var label = config.label;
  var pageLoad = http ? pageName() : '';
  if (http) {
    var fragment = fromFragment();
    token = remembered(TOKEN_KEY, fragment.token, '');
    label = remembered(LABEL_KEY, fragment.window, 'main');
  }

  // A command's error comes back as a value of its own content type with status 200, so that a
  // refusal the page expects is no failed load in the browser's console.
  var ERRORS_IN_BODY = 'errors=in-body';
  var ERROR_ANSWER = 'application/vnd.quorix.error+json';

  // A call made as the page goes away (the chat storing a reply that the leaving cut off) must
  // outlive the page: it goes as a keepalive request, which the browser caps at 64 KiB of body.
  // From the start of the leave on (a leave that is called off only makes later calls keepalive).
  var leaving = false;
  var hidden = false;
  window.addEventListener('beforeunload', function () { leaving = true; });
  window.addEventListener('pagehide', function () { leaving = true; hidden = true; });
  var KEEPALIVE_LIMIT = 60000;

  function request(cmd, body, raw) {
    var keepalive = leaving && (typeof body === 'string' ? body.length * 3 : body.byteLength) <= KEEPALIVE_LIMIT;
    if (!http) {
      var url = 'ipc://localhost/' + encodeURIComponent(cmd) + '?' + (raw ? 'raw=1&' : '') + ERRORS_IN_BODY;
      // A text body and no custom header keep this a simple request: no preflight.
      return fetch(url, { method: 'POST', body: body });
    }
    return fetch(config.origin + '/__ipc/' + encodeURIComponent(cmd) + '?' + ERRORS_IN_BODY, {
      method: 'POST',
      body: body,
      keepalive: keepalive,
      cache: 'no-store',
      credentials: 'omit',
      headers: {
        'Authorization': 'Bearer ' + token,
        'X-Quorix-Window': label,
        'X-Quorix-Page': pageLoad,
        'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      },
    });
  }

  function invoke(cmd, args) {
    var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var body = raw ? args : JSON.stringify(args === undefined ? {} : args);
    return request(cmd, body, raw).then(function (res) {
      var type = res.headers.get('Content-Type') || '';
      if (res.ok && type.indexOf('application/octet-stream') === 0) return res.arrayBuffer();
      return res.text().then(function (text) {
        var value;
        try { value = text === '' ? null : JSON.parse(text); } catch (e) { value = text; }
        if (res.ok && type.indexOf(ERROR_ANSWER) !== 0) return value;
        throw value;
      });
    });
  }

  // The headless back-end's windows are records: a window the page opens (the logs, the system
  // monitor) is shown as a tab of this browser at its page, with its label and the token in the
  // address fragment. A tab is named after its window, so a second opening finds it again.
  var TABS_KEY = 'quorix:tabs';
  function tabPages() {
    try { return JSON.parse(window.sessionStorage.getItem(TABS_KEY) || '{}') || {}; } catch (e) { return {}; }
  }
  function showTab(windowLabel, url) {
    if (typeof window.open !== 'function') return;
    var pages = tabPages();
    var page = url !== undefined ? String(url) : pages[windowLabel];
    if (page === undefined) return;  // a window this tab never opened: nothing to show it at
    if (page.charAt(0) !== '/') page = '/' + page;
    pages[windowLabel] = page;
    try { window.sessionStorage.setItem(TABS_KEY, JSON.stringify(pages)); } catch (e) { /* this call only */ }
    var name = 'quorix-window-' + windowLabel;
    var found = window.open('', name);
    var blank = true;
    try { blank = !found || found.location.href === 'about:blank'; } catch (e) { blank = false; }
    var address = config.origin + page + '#token=' + encodeURIComponent(token) +
      '&window=' + encodeURIComponent(windowLabel);
    if (!found) {
      window.open(address, name);
    } else {
      if (blank) found.location.replace(address);
      try { found.focus(); } catch (e) { /* the browser decides */ }
    }
  }

  function invokeFromPage(cmd, args) {
    var answer = invoke(cmd, args);
    if (!http || !args || typeof args !== 'object') return answer;
    if (cmd === 'plugin:webview|create_webview_window' && args.options && typeof args.options.label === 'string') {
      return answer.then(function (value) { showTab(args.options.label, args.options.url); return value; });
    }
    if (cmd === 'plugin:window|set_focus' && typeof args.label === 'string' && args.label !== label) {
      return answer.then(function (value) { showTab(args.label); return value; });
    }
    return answer;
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
    listensInFlight++;
    function settled() {
      listensInFlight--;
      if (listensInFlight === 0) early.clear();
    }
    return invoke('plugin:event|listen', { event: event, handler: handlerId }).then(function (listenerId) {
      listeners.set(listenerId, handler);
      var waiting = early.get(listenerId);
      early.delete(listenerId);
      settled();
      if (waiting) waiting.forEach(function (p) { handler(p); });
      var done = false;
      return function () {
        if (done) return;
        done = true;
        listeners.delete(listenerId);
        invoke('plugin:event|unlisten', { event: event, eventId: listenerId }).catch(function () {});
      };
    }, function (error) {
      settled();
      throw error;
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
      } else if (listensInFlight > 0) {
        // The answer of `listen` may arrive after the first event of that listener.
        var list = early.get(message.id) || [];
        list.push(message.payload);
        early.set(message.id, list);
      }
    }
  }

  // The headless event stream: fetch rather than EventSource, which cannot send the token.
  // Reconnects after a pause when the stream ends, until the page goes away.
  function follow() {
    function again() {
      if (!hidden) setTimeout(open, 1000);
    }
    function open() {
      fetch(config.origin + '/__events?window=' + encodeURIComponent(label) + '&page=' + pageLoad, {
        cache: 'no-store',
        credentials: 'omit',
        headers: { 'Authorization': 'Bearer ' + token },
      }).then(function (res) {
        if (!res.ok || !res.body) {
          // A refusal (wrong token, unknown window) does not heal by retrying.
          if (res.status !== 401 && res.status !== 403 && res.status !== 400) again();
          return;
        }
        var reader = res.body.getReader();
        var decoder = new TextDecoder();
        var buffered = '';
        function pump() {
          return reader.read().then(function (step) {
            if (step.done) { again(); return; }
            buffered += decoder.decode(step.value, { stream: true });
            var end;
            while ((end = buffered.indexOf('\n\n')) >= 0) {
              var block = buffered.slice(0, end);
              buffered = buffered.slice(end + 2);
              var data = block.split('\n').filter(function (l) { return l.indexOf('data: ') === 0; })
                .map(function (l) { return l.slice(6); }).join('\n');
              if (!data) continue;
              try { deliver(JSON.parse(data)); } catch (e) { console.error(e); }
            }
            return pump();
          });
        }
        return pump();
      }).catch(again);
    }
    open();
  }

  // Local files (extension modules) through the asset protocol: the desktop's asset scheme, or the
  // headless server's asset route, whose first segment is the token (an import sends no header).
  function assetUrl(path) {
    if (!http) return 'asset://localhost/' + encodeURIComponent(path);
    return config.origin + '/__asset/' + encodeURIComponent(token) +
      String(path).split('/').map(encodeURIComponent).join('/');
  }

  Object.defineProperty(window, '__QUORIX__', {
    value: Object.freeze({ label: label, invoke: invokeFromPage, channel: channel, listen: listen, emit: emit,
                           assetUrl: assetUrl, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  if (http) follow();
})();
