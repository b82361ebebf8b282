#pragma once

namespace orvanto::platform::gtk {

// Name of the script message handler the injected host API posts to.
inline constexpr const char* HOST_MESSAGE_HANDLER = "orvanto";

// Defines window.orvantoHost in the top frame at document start. Every call becomes one message
// to the handler above; the reply, the JSON text of {ok, value} or {ok, error}, settles the
// promise. Rejections are always plain strings, as the page shows them unchanged.
// A function expression: the shell calls it with the bridge token, which every message carries.
// The handler itself is visible in every frame; only this script, injected into the top frame
// alone, knows the token.
inline constexpr const char* HOST_SCRIPT = R"js((function (token) {
  'use strict';
  if (window.top !== window || window.orvantoHost) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.orvanto;
  if (!channel) return;
  function asText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }
  function send(message) {
    message.token = token;
    return new Promise(function (resolve, reject) {
      channel.postMessage(message).then(function (text) {
        var reply = JSON.parse(text);
        if (reply && reply.ok === true) resolve(reply.value === undefined ? null : reply.value);
        else reject(reply && typeof reply.error === 'string' ? reply.error : 'the host gave no answer');
      }, function (reason) { reject(asText(reason)); });
    }).catch(function (reason) { throw asText(reason); });
  }
  var host = {
    invoke: function (command, args) {
      return send({ kind: 'invoke', command: String(command), args: args === undefined ? null : args });
    },
    pickPath: function (options) {
      options = options || {};
      return send({
        kind: 'pickPath',
        directory: options.directory === true,
        title: typeof options.title === 'string' ? options.title : null,
        extensions: Array.isArray(options.extensions) ? options.extensions.map(String) : []
      });
    },
    openUrl: function (url) {
      return send({ kind: 'openUrl', url: String(url) }).then(function () {});
    }
  };
  Object.defineProperty(window, 'orvantoHost', { value: Object.freeze(host), enumerable: true });
}))js";

}  // namespace orvanto::platform::gtk
