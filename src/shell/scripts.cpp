// The two global page scripts, injected at document start into the top frame of our origin.
#include "shell/app_context.hpp"

namespace velmorind::shell {

// Defines __BRIDGE__ with core.invoke(cmd, args) -> Promise. Every message carries the
// per-launch secret, which lives only in this closure: child frames can see the message
// handler too, but not the secret. A rejection is always a plain string.
const std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__BRIDGE__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velmorind;
  if (!channel) return;
  // Built-ins are taken now, before any script of the page runs: a page that later replaces
  // String, Promise.prototype.then or Function.prototype.call changes nothing here and never
  // sees the bridge's own functions or the message.
  var apply = Reflect.apply;
  var postMessage = channel.postMessage;
  var reject = Promise.reject;
  var NativePromise = Promise;
  var toText = String;
  var stringify = JSON.stringify;
  var NativeJSON = JSON;
  var parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var NativeObject = Object;
  var defineProperty = Object.defineProperty;
  var NativeUint8Array = Uint8Array;
  var NativeArray = Array;
  var fetch = window.fetch;
  var arrayBuffer = Response.prototype.arrayBuffer;
  var responseOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  var secret = '@BRIDGE_SECRET@';
  var bytesAt = '@ANSWER_BYTES_AT@';
  function text(e) {
    if (typeof e === 'string') return e;
    try {
      if (e && typeof e.message === 'string') return e.message;
      return toText(e);
    } catch (_) {
      return 'invalid error';
    }
  }
  // The answer comes as {ok, json[, bytes]}: the JSON text, parsed here, in the web process,
  // which is far cheaper than carrying a built value across. Byte arrays (an attachment's
  // bytes) are fetched apart, each once, by the one-time names in bytes; each one's place in
  // the text is held by {"\u0000": index}, a key only the native side writes.
  async function loadBytes(names) {
    var buffers = new NativeArray(names.length);
    try {
      for (var i = 0; i < names.length; i++) {
        var response = await apply(fetch, window, [bytesAt + names[i]]);
        if (!apply(responseOk, response, [])) throw 0;
        buffers[i] = await apply(arrayBuffer, response, []);
      }
    } catch (_) {
      throw 'the answer\'s bytes did not arrive';
    }
    return buffers;
  }
  function toArray(buffer) {
    var view = new NativeUint8Array(buffer), n = view.length;
    // Filled to its length at once: several times faster than an array that grows.
    var out = new NativeArray(n);
    for (var i = 0; i < n; i++) out[i] = view[i];
    return out;
  }
  function settle(holder, key, v) {
    apply(defineProperty, NativeObject, [holder, key,
      { __proto__: null, value: v, writable: true, enumerable: true, configurable: true }]);
  }
  // The array is made when it is first read, and then stays a plain property: tens of
  // millions of numbers cost more time and memory than all the rest of the answer, and the
  // page does not read an attachment's bytes to show the message.
  function later(holder, key, buffer) {
    apply(defineProperty, NativeObject, [holder, key, {
      __proto__: null, enumerable: true, configurable: true,
      get: function () { var v = toArray(buffer); buffer = null; settle(holder, key, v); return v; },
      set: function (v) { buffer = null; settle(holder, key, v); }
    }]);
  }
  function parseAnswer(json, buffers) {
    if (!buffers) return apply(parse, NativeJSON, [json]);
    var places = [];
    var value = apply(parse, NativeJSON, [json, function (key, v) {
      if (v === null || typeof v !== 'object' || !apply(hasOwn, v, ['\u0000'])) return v;
      var buffer = buffers[v['\u0000']];
      if (!buffer) throw 'no such byte array';
      if (key === '') return toArray(buffer);
      places[places.length] = [this, key, buffer];
      return null;
    }]);
    for (var i = 0; i < places.length; i++) later(places[i][0], places[i][1], places[i][2]);
    return value;
  }
  // Awaits, not then(): a page that replaces Promise.prototype.then is never called.
  async function call(message) {
    var answer;
    try {
      answer = await apply(postMessage, channel, [message]);
    } catch (e) {
      throw text(e);
    }
    if (!answer || typeof answer.ok !== 'boolean') throw 'no answer';
    var buffers = answer.bytes ? await loadBytes(answer.bytes) : null;
    var value;
    try {
      value = parseAnswer(answer.json, buffers);
    } catch (_) {
      throw 'the answer is not valid JSON';
    }
    if (answer.ok) return value;
    throw typeof value === 'string' ? value : 'no answer';
  }
  function invoke(cmd, args) {
    try {
      // The arguments travel as JSON text: the message then holds only strings, which always
      // cross to the native side (a function or a host object in the arguments would
      // otherwise leave the promise unanswered).
      var json = args === undefined || args === null ? '{}' : apply(stringify, NativeJSON, [args]);
      var message = { secret: secret, cmd: toText(cmd), args: typeof json === 'string' ? json : 'null' };
      return call(message);
    } catch (e) {
      return apply(reject, NativePromise, [text(e)]);
    }
  }
  Object.defineProperty(window, '__BRIDGE__', {
    value: { core: Object.freeze({ invoke: invoke }) },
    writable: false, configurable: false, enumerable: true
  });
})();
)JS";

// The shell-open plugin: __BRIDGE__.shell, and links with target "_blank" to web, mail and
// telephone addresses handed to its open command instead of the web view.
const std::string_view kShellPluginScript = R"JS((function () {
  'use strict';
  var bridge = window.__BRIDGE__;
  if (!bridge || !bridge.core || bridge.shell) return;
  var invoke = bridge.core.invoke;
  function plugin(cmd, args) { return invoke('plugin:shell|' + cmd, args); }
  function open(path, openWith) { return plugin('open', { path: path, with: openWith }); }
  bridge.shell = Object.freeze({
    open: open,
    execute: function (program, args, options) {
      return plugin('execute', { program: program, args: args || [], options: options || {} });
    },
    spawn: function (program, args, options) {
      return plugin('spawn', { program: program, args: args || [], options: options || {} });
    },
    kill: function (pid) { return plugin('kill', { cmd: 'killChild', pid: pid }); },
    stdinWrite: function (pid, buffer) { return plugin('stdin_write', { pid: pid, buffer: buffer }); }
  });
  var opener = /^(https?:\/\/|mailto:|tel:)/i;
  function onClick(e) {
    if (e.type === 'auxclick' && e.button !== 1) return;
    var target = e.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    var link = target && target.closest ? target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    var address = link.href;
    if (!address || !opener.test(address)) return;
    e.preventDefault();
    open(address).catch(function (err) { console.error(err); });
  }
  document.addEventListener('click', onClick);
  document.addEventListener('auxclick', onClick);
})();
)JS";

}  // namespace velmorind::shell
