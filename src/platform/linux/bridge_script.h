// The page interface the host injects at document start into the top frame: `__KIVRA_INTERNALS__`
// with invoke, transformCallback and unregisterCallback. Commands travel as one JSON text per call to
// the script message handler "kivra", whose reply is an envelope {ok, value} or {ok: false, error};
// the envelope arrives as JSON text (a large one as {pieces: n}, whose text the script reads piece by
// piece from the handler "kivraPiece" until it answers an empty piece), and the script turns a failed one into a rejection with the error value unchanged (a {code} object
// or the host's plain text). Channel frames arrive through `deliver(id, frames)`.
#pragma once

namespace kivra::platform::linux_host {

inline constexpr const char kBridgeScript[] = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivra;
  if (!handler || window.__KIVRA_INTERNALS__) return;
  const callbacks = new Map();
  let nextId = 1;
  const post = handler.postMessage.bind(handler);
  const pieceHandler = window.webkit.messageHandlers.kivraPiece;
  const readPieces = async (id) => {
    const parts = [];
    for (let part = await pieceHandler.postMessage(id); part !== ''; part = await pieceHandler.postMessage(id)) parts.push(part);
    return parts.join('');
  };
  const unwrap = (envelope) => (envelope.ok === true ? envelope.value : Promise.reject(envelope.error));
  const internals = {
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify({cmd: String(cmd), args: args === undefined ? {} : args});
      } catch (error) {
        return Promise.reject('invalid args: the arguments are not JSON');
      }
      return post(text).then((reply) => {
        const envelope = JSON.parse(reply);
        if (typeof envelope.pieces === 'number') return readPieces(envelope.pieces).then((text) => unwrap(JSON.parse(text)));
        return unwrap(envelope);
      });
    },
    transformCallback(callback, once) {
      const id = nextId++;
      callbacks.set(id, {callback, once: once === true});
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  Object.defineProperty(internals, 'deliver', {
    value(id, frames) {
      for (const frame of frames) {
        const entry = callbacks.get(id);
        if (!entry) return;
        if (entry.once) callbacks.delete(id);
        try { entry.callback(frame); } catch (error) { /* the page's handler failed; the next frame still goes */ }
      }
    },
  });
  Object.defineProperty(window, '__KIVRA_INTERNALS__', {value: Object.freeze(internals), writable: false, configurable: false});
})();
)JS";

}  // namespace kivra::platform::linux_host
