#pragma once

namespace orvanto::platform {

// window.orvantoHost for the page served over HTTP, loaded before the page's own scripts. The
// page's address carries the secret once, in its fragment: the script keeps it for this tab
// (sessionStorage, so a reload still has it) and takes it out of the address, then sends it with
// every call. The secret is never part of any file served, which any local process may read.
// NATIVE_DIALOG is replaced with true or false when the server starts.
inline constexpr const char* HTTP_HOST_SCRIPT = R"js((function () {
  'use strict';
  if (window.top !== window || window.orvantoHost) return;
  var KEY = 'orvanto-secret';
  var secret = null;
  var fragment = window.location.hash;
  if (fragment.length > 1) {
    secret = fragment.slice(1);
    try { window.sessionStorage.setItem(KEY, secret); } catch (e) {}
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  } else {
    try { secret = window.sessionStorage.getItem(KEY); } catch (e) {}
  }
  function asText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }
  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Orvanto-Secret': secret || '' },
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit'
    }).then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) throw text || ('the host answered ' + response.status);
        return text === '' ? null : JSON.parse(text);
      });
    }).catch(function (reason) { throw asText(reason); });
  }
  var host = {
    nativeDialog: NATIVE_DIALOG,
    invoke: function (command, args) {
      return post('/invoke/' + encodeURIComponent(String(command)), args === undefined || args === null ? {} : args);
    },
    pickPath: function (options) {
      options = options || {};
      return post('/host/pick-path', {
        directory: options.directory === true,
        title: typeof options.title === 'string' ? options.title : null,
        extensions: Array.isArray(options.extensions) ? options.extensions.map(String) : []
      });
    },
    openUrl: function (url) {
      return post('/host/open-url', { url: String(url) }).then(function () {});
    }
  };
  Object.defineProperty(window, 'orvantoHost', { value: Object.freeze(host), enumerable: true });
})();
)js";

}  // namespace orvanto::platform
