// The page interface the host injects at document start into the top frame: `__KIVRA_INTERNALS__`
// with invoke, transformCallback and unregisterCallback. Commands travel as one JSON text per call to
// the script message handler "kivra", whose reply is an envelope {ok, value} or {ok: false, error} in
// JSON text. The host answers a command with that text as the message of a plain Error its post is
// rejected with (reply.h says why); a post that fulfils was never answered. A large envelope arrives as
// {pieces: n}, whose text the script reads piece by piece from the handler "kivraPiece" (which answers
// each piece as a string) until it answers an empty piece. The script turns a failed envelope into a
// rejection with the error value unchanged (a {code} object or the host's plain text). Channel frames
// arrive through `deliver(id, frames)`.
#pragma once

namespace kivra::platform::linux_host {

inline constexpr const char kBridgeScript[] = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivra;
  if (!handler || window.__KIVRA_INTERNALS__) return;
  const callbacks = new Map();
  let nextId = 1;
  const post = handler.postMessage.bind(handler);
  const errorPrototype = Error.prototype;
  const prototypeOf = Object.getPrototypeOf;
  // The host's answer: the message of the plain Error the post is rejected with. Any other rejection is
  // WebKit's own and passes on unchanged.
  const answerOf = (posted) => posted.then(
    () => Promise.reject('Command ended without a reply'),
    (carrier) => {
      if (carrier === null || typeof carrier !== 'object' || prototypeOf(carrier) !== errorPrototype) throw carrier;
      return carrier.message;
    });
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
      return answerOf(post(text)).then((reply) => {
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
