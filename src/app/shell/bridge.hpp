/*
 * Holds two page scripts as text, with the names and limits the host shares with them.
 * kBridgeScript turns the raw binding into a promise-based invoke: a call goes out whole or in
 * numbered pieces, and its answer finds the waiting promise by id. It also puts the shell's
 * decision in front of getDisplayMedia. kShellWorldScript reports window changes and stops browser
 * shortcuts the pages left alone. The scripts spell out the names they use and the 512 MiB ceiling
 * again, so a change to such a constant must be made in the script text too.
 */
#pragma once
// The scripts the host puts into every document of the page before its own
// scripts run.
#include <string_view>

namespace app::shell {

// The page-side binding, the frozen entry the pages call and the world of the
// shell's own script.
inline constexpr std::string_view kIpcBinding = "brindleIpc";
// Must exist before kShellWorldScript runs: without it, or in a frame that is not the top one, the
// script returns at once and installs nothing. What it sends are the bare words resize, focus,
// blur and move. A move is found by comparing positions at each 250 ms look, so a long drag gives
// at most one report per look, and a window moved and put back between two looks gives none. A
// send that throws is swallowed, so the timer and the listeners go on.
inline constexpr std::string_view kShellBinding = "brindleShell";
// This world has its own globals, so __brindleHold has to be set here and not in the page's main
// world, or beforeunload will not see it. For shortcuts, a capturing listener moves the shell's
// handler to the end of the window's list at each event, which leaves the pages the first say.
// That handler is registered as not passive, since preventDefault does nothing in a passive one.
// Single-character keys are lower-cased first: Ctrl+Shift+P arrives as "P", becomes "p" and is
// stopped, while F5 needs no modifier.
inline constexpr std::string_view kShellWorld = "brindle-shell";
// Also the guard against a second run: the script returns early if this global exists. Ids count
// up from 1 and missing args become {}, so a first invoke("open") sends
// {"id":1,"cmd":"open","args":{}}. Args with long or parted text are written by chunks, which has
// to agree with JSON.stringify: undefined, functions and symbols are left out of objects but
// become null in arrays, so {a:undefined,b:[undefined]} gives {"b":[null]}. Objects with a toJSON
// method go to JSON.stringify whole. In the unstreamed path a promise is registered only after its
// text has passed the size check.
inline constexpr std::string_view kIpcGlobal = "__brindle";
// Takes the call's id and the answer as JSON text. The key "ok" decides by being present, not by
// its value: {"ok":null} resolves with null, while {"err":"x"} rejects with "x", and text that
// does not parse rejects with the parser's message. The entry is deleted before the promise
// settles, so a repeated or unknown id is ignored. A streamed call that fails midway has already
// been rejected and removed, and a late answer to it does nothing.
inline constexpr std::string_view kAnswerFunction = "__brindleAnswer";
// Called by the shell for each piece of a call in pieces it has taken.
inline constexpr std::string_view kPieceTakenFunction = "__brindlePieceTaken";
// The screen-capture gate's own binding and answer (chromium asks no
// permission for getDisplayMedia: its picker is the only question).
inline constexpr std::string_view kScreenBinding = "brindleScreen";
// Each getDisplayMedia call sends "<id>:<token>" through kScreenBinding and waits. The token is
// four random 32-bit numbers joined by dashes, so a first ask could read "1:11-22-33-44".
// Answering with id 1 and that same token starts the capture; any other second argument rejects
// with NotAllowedError. The ask is deleted before the token is compared, so a wrong answer uses it
// up as well. The original function, the random source, Promise and DOMException are taken when
// the script starts, before the page can replace them.
inline constexpr std::string_view kScreenAnswerFunction = "__brindleScreenAnswer";

// The largest call text the bridge sends (it rejects larger ones itself).
inline constexpr std::size_t kIpcCeiling = std::size_t{512} << 20;
// Stands where the script expects a number, so it must be replaced before the script runs. Sizes
// count UTF-16 units: with 4, a ten-unit text abcdefghij goes as "~c0:abcd", "~c1:efgh", "~e2:ij",
// whereas a whole call starts with "{". Pieces carry no call id, so calls made during a stream
// wait in a queue. A stream pauses at max(2, ceil(524288 / size)) untaken pieces, which is 8 for
// 65536, until kPieceTakenFunction is called. Pieces of unstreamed calls are not counted, so that
// function never goes below zero.
inline constexpr std::string_view kPieceUnitsMark = "__PIECE_UNITS__";

// Main world: takes the binding into its closure, removes the global and
// defines the frozen `__brindle.invoke(cmd, args)`, which sends one JSON
// text {id, cmd, args} (a large one in pieces, see PieceJoiner) and
// settles with the parsed answer. The host puts the piece size in place of
// kPieceUnitsMark (0: never in pieces).
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  const send = globalThis.brindleIpc;
  if (typeof send !== "function" || globalThis.__brindle) return;
  delete globalThis.brindleIpc;
  const ceiling = 512 * 1024 * 1024;
  const pieceUnits = __PIECE_UNITS__;
  const pending = new Map();
  let next = 1;
  const answer = (id, text) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    let v;
    try { v = JSON.parse(text); } catch (e) { p.reject(String(e)); return; }
    if (v !== null && typeof v === "object" && "ok" in v) p.resolve(v.ok); else p.reject(v === null ? v : v.err);
  };
  // A text the page keeps in parts (its "brindle.textParts" symbol) is
  // written part by part, and a string longer than a piece slice by slice:
  // such a call goes out in pieces across tasks, so that the page never
  // holds its call text whole (JSON.stringify of a large string peaks at
  // three times its size) and stays responsive meanwhile; the calls made in
  // the meantime follow it, unmixed.
  const PARTS = Symbol.for("brindle.textParts");
  const parted = (v) => v !== null && typeof v === "object" && Array.isArray(v[PARTS]);
  const long = (v) => typeof v === "string" && v.length > pieceUnits;
  const hasParts = (v) => {
    if (parted(v) || long(v)) return true;
    if (v === null || typeof v !== "object" || typeof v.toJSON === "function") return false;
    for (const k of Object.keys(v)) if (hasParts(v[k])) return true;
    return false;
  };
  // A slice that needs no escape goes as it is, without the copy
  // JSON.stringify makes of it.
  const plain = /^[^"\\\u0000-\u001f\ud800-\udfff]*$/;
  const sliced = function* (p) {
    for (let at = 0; at < p.length; at += pieceUnits) {
      const part = p.slice(at, at + pieceUnits);
      yield plain.test(part) ? part : JSON.stringify(part).slice(1, -1);
    }
  };
  const skipped = (x) => x === undefined || typeof x === "function" || typeof x === "symbol";
  function* chunks(v) {
    if (parted(v)) {
      yield "\"";
      for (const p of v[PARTS]) yield* sliced(p);
      yield "\"";
    } else if (long(v)) {
      // A cut inside a pair is written as two escaped halves, read back as one.
      yield "\"";
      yield* sliced(v);
      yield "\"";
    } else if (v === null || typeof v !== "object" || typeof v.toJSON === "function") {
      yield JSON.stringify(v);
    } else if (Array.isArray(v)) {
      yield "[";
      for (let i = 0; i < v.length; ++i) {
        if (i) yield ",";
        if (skipped(v[i])) yield "null"; else yield* chunks(v[i]);
      }
      yield "]";
    } else {
      yield "{";
      let first = true;
      for (const k of Object.keys(v)) {
        if (skipped(v[k])) continue;
        yield (first ? "" : ",") + JSON.stringify(k) + ":";
        first = false;
        yield* chunks(v[k]);
      }
      yield "}";
    }
  }
  const queue = [];
  let streaming = false;
  // A task of its own without a timer's clamp (nested timeouts wait 4 ms
  // each): a channel's message.
  const tick = new MessageChannel();
  const woken = [];
  tick.port1.onmessage = () => { const w = woken.shift(); if (w) w(); };
  const later = () => new Promise((r) => { woken.push(r); tick.port2.postMessage(0); });
  // A call in pieces keeps at most 512 Ki units the shell has not yet
  // taken: the browser carries the window's input on the same thread as
  // the pieces, so a backlog of them there would hold every key and click.
  // The next piece is made in a task of its own, not in the shell's call
  // that said one was taken, which the page runs ahead of its frames.
  // Pieces are small (their binding call costs far more than in
  // proportion past a few tens of thousands of units), so while there is
  // room a task sends several, up to a few milliseconds' work.
  const inFlight = Math.max(2, Math.ceil(524288 / pieceUnits));
  const taskMs = 4;
  let untaken = 0;
  let wake = null;
  let began = 0;
  const room = async () => {
    if (untaken < inFlight && performance.now() - began < taskMs) return;
    if (untaken >= inFlight) await new Promise((r) => { wake = r; });
    await later();
    began = performance.now();
  };
  Object.defineProperty(globalThis, "__brindlePieceTaken", { value: () => {
    if (untaken > 0) --untaken;
    const w = wake;
    wake = null;
    if (w) w();
  } });
  const stream = async (id, cmd, args) => {
    let index = 0;
    let held = "";
    let total = 0;
    const flush = (last) => {
      send((last ? "~e" : "~c") + index++ + ":" + held);
      if (!last) ++untaken;
      held = "";
    };
    try {
      for (const c of chunks({ id, cmd, args })) {
        total += c.length;
        if (total > ceiling) throw "the call is larger than 512 MiB";
        held += c;
        // A piece goes as it is once it reaches the size; one cut, and with
        // it a copy, only where escapes made it grow past twice the size.
        if (held.length >= pieceUnits && held.length <= 2 * pieceUnits) {
          flush(false);
          await room();
        }
        while (held.length > 2 * pieceUnits) {
          let end = pieceUnits;
          const h = held.charCodeAt(end - 1);
          if (h >= 0xd800 && h <= 0xdbff) --end;
          const rest = held.slice(end);
          held = held.slice(0, end);
          flush(false);
          held = rest;
          await room();
        }
      }
      flush(true);
    } catch (e) {
      // a call cut short never ends: the shell drops what it held at the next one
      const p = pending.get(id);
      pending.delete(id);
      if (p) p.reject(String(e));
    }
  };
  const run = async (job) => {
    streaming = true;
    for (let next = job; next; next = queue.shift()) await next();
    streaming = false;
  };
  const deliver = (job) => (streaming ? queue.push(job) : void run(job));
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    if (args === undefined) args = {};
    if (pieceUnits > 0 && hasParts(args)) {
      pending.set(id, { resolve, reject });
      deliver(() => stream(id, cmd, args));
      return;
    }
    let text;
    try { text = JSON.stringify({ id, cmd, args }); } catch (e) { reject(String(e)); return; }
    if (text.length > ceiling) { reject("the call is larger than 512 MiB"); return; }
    pending.set(id, { resolve, reject });
    const whole = () => {
      if (!(pieceUnits > 0) || text.length <= pieceUnits) { send(text); return; }
      // In pieces, sent in one go: "~c<index>:" or, for the last, "~e<index>:".
      // A cut never splits a surrogate pair (JSON.stringify leaves no lone one).
      for (let at = 0, index = 0; at < text.length; ++index) {
        let end = Math.min(at + pieceUnits, text.length);
        if (end < text.length) {
          const c = text.charCodeAt(end - 1);
          if (c >= 0xd800 && c <= 0xdbff) --end;
        }
        send((end === text.length ? "~e" : "~c") + index + ":" + text.slice(at, end));
        at = end;
      }
    };
    if (streaming) queue.push(whole); else whole();
  });
  Object.defineProperty(globalThis, "__brindleAnswer", { value: answer });
  Object.defineProperty(globalThis, "__brindle", { value: Object.freeze({ invoke }) });

  // The screen-capture gate: a capture starts only when the shell hands out
  // a fresh screen arm, one capture per arm. The shell's answer carries the
  // ask's random token, so a page cannot answer for it; the decision is
  // taken here, before any of the page's own functions is called.
  const screen = globalThis.brindleScreen;
  delete globalThis.brindleScreen;
  const devices = globalThis.MediaDevices && MediaDevices.prototype;
  if (typeof screen !== "function" || !devices || typeof devices.getDisplayMedia !== "function") return;
  const original = devices.getDisplayMedia;
  const call = Function.prototype.call.bind(original);
  const random = crypto.getRandomValues.bind(crypto);
  const Refusal = DOMException;
  const P = Promise;
  const asks = Object.create(null);
  let nextAsk = 1;
  const token = () => {
    const b = random(new Uint32Array(4));
    return b[0] + "-" + b[1] + "-" + b[2] + "-" + b[3];
  };
  Object.defineProperty(globalThis, "__brindleScreenAnswer", { value: (id, given) => {
    const a = asks[id];
    if (!a) return;
    delete asks[id];
    if (given !== a.token) { a.reject(new Refusal("Permission denied", "NotAllowedError")); return; }
    let started;
    try { started = call(a.self, a.options); } catch (e) { a.reject(e); return; }
    P.resolve(started).then(a.resolve, a.reject);
  } });
  Object.defineProperty(devices, "getDisplayMedia", { value: function getDisplayMedia(options) {
    const self = this;
    return new P((resolve, reject) => {
      const id = nextAsk++;
      const t = token();
      asks[id] = { self, options, resolve, reject, token: t };
      screen(id + ":" + t);
    });
  }, writable: false, configurable: false });
})();)JS";

// The shell's own world, top frame only: reports the window's resizes,
// focus changes and moves (which have no event: screenX/screenY looked at
// every 250 ms) through the shell's binding.
inline constexpr std::string_view kShellWorldScript = R"JS((() => {
  const send = globalThis.brindleShell;
  if (typeof send !== "function" || window.top !== window) return;
  const report = (what) => { try { send(what); } catch (e) {} };
  // The browser's own features the pages do without: its context menu,
  // its zoom (keys and wheel) and the accelerators a page can stop. The
  // shell has the last word: its listener is put back at the end of the
  // window's list as each event starts, so the pages' own handlers see the
  // event first, not yet prevented, and the shell stops only what they left.
  const zoomKeys = new Set(["+", "=", "-", "_", "0"]);
  const ctrlKeys = new Set(["f", "p", "r", "s", "u"]);
  const stops = {
    contextmenu: () => true,
    wheel: (e) => e.ctrlKey,
    keydown: (e) => {
      const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const ctrl = e.ctrlKey || e.metaKey;
      return (ctrl && (zoomKeys.has(k) || ctrlKeys.has(k))) || k === "F5" ||
        (e.altKey && (k === "ArrowLeft" || k === "ArrowRight"));
    },
  };
  for (const [type, stop] of Object.entries(stops)) {
    const options = { passive: false };
    const last = (e) => { if (!e.defaultPrevented && stop(e)) e.preventDefault(); };
    addEventListener(type, () => {
      removeEventListener(type, last, options);
      addEventListener(type, last, options);
    }, { capture: true, passive: true });
    addEventListener(type, last, options);
  }
  addEventListener("resize", () => report("resize"));
  addEventListener("focus", () => report("focus"));
  addEventListener("blur", () => report("blur"));
  // During a call a close waits for the page's question: the shell keeps
  // __brindleHold current, and answers the prompt itself.
  addEventListener("beforeunload", (e) => {
    if (!globalThis.__brindleHold) return;
    e.preventDefault();
    e.returnValue = "";
  });
  let x = screenX, y = screenY;
  setInterval(() => {
    if (screenX === x && screenY === y) return;
    x = screenX;
    y = screenY;
    report("move");
  }, 250);
})();)JS";

}  // namespace app::shell
