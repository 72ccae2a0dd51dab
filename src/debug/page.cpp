// The test page and the renderer script it loads when the web client's own
// renderer is not at hand.
#include "debug/server.h"
#include "terminal/decoder_js.h"

namespace debug {

namespace {

// The page keeps one WebSocket at a time, for the chosen session. Every message in either
// direction carries a 4-byte header: type, session id big-endian, and zero flags. Incoming 0x05
// goes to handleScreenUpdate and 0x07 to handleScrollData. connect closes the old socket first,
// and the `ws !== sock` check keeps a replaced socket's close from marking the new one
// disconnected. The Settings stub is defined before termrender.js loads because the built-in
// renderer reads it in init. The `session` query parameter opens that session once the list has
// loaded.
constexpr char kPage[] = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>quorvane-host</title>
<style>
  html, body { margin: 0; height: 100%; background: #0a0a0a; color: #d4d4d4;
    font-family: 'Menlo','Monaco','Courier New',monospace; }
  #bar { position: fixed; top: 0; left: 0; right: 0; height: 32px; display: flex; gap: 8px;
    align-items: center; padding: 0 8px; background: #161616; border-bottom: 1px solid #2a2a2a;
    font-size: 13px; }
  #bar select, #bar button { background: #222; color: #d4d4d4; border: 1px solid #444;
    border-radius: 3px; padding: 2px 8px; font: inherit; }
  #status { margin-left: auto; color: #888; }
  #container { position: fixed; top: 33px; left: 0; right: 0; bottom: 0; overflow: hidden; }
  /* The gutter of the vertical scrollbar is kept whether or not scrollback
     shows one, and the terminal is measured inside it: rows never overflow
     sideways, so no horizontal scrollbar takes the height of the top row. */
  .termr-wrapper { height: 100%; overflow-x: hidden; overflow-y: auto; scrollbar-gutter: stable; outline: none; }
  .termr-row { white-space: pre; margin: 0; line-height: 1.2; }
  .tr-b { font-weight: bold; }
  .tr-d { opacity: 0.5; }
  .tr-i { font-style: italic; }
  .tr-u { text-decoration: underline; }
  .tr-s { text-decoration: line-through; }
  .tr-h { visibility: hidden; }
</style>
</head>
<body>
<div id="bar">
  <span>Sessions</span>
  <select id="sessions"></select>
  <button id="open">Open</button>
  <button id="new">New shell</button>
  <span id="status">not connected</span>
</div>
<div id="container"></div>
<script>
// Stands in for the web client's settings store.
const Settings = (() => {
  const values = { fontSize: 14, fontFamily: 'sf-mono', theme: 'dark' };
  const listeners = [];
  return {
    getAll() { return Object.assign({}, values); },
    getFontFamily() { return "'Menlo','Monaco','Courier New',monospace"; },
    onChange(fn) { listeners.push(fn); },
    set(key, value) { values[key] = value; listeners.forEach((fn) => fn(key, value)); },
  };
})();
window.Settings = Settings;
window._wsConnected = false;
window._scrollLog = [];
window._lastDebug = null;
</script>
<script src="/termrender.js"></script>
<script>
(() => {
  let ws = null;
  let current = 0;
  let host = '';
  const names = new Map();
  const status = document.getElementById('status');
  const select = document.getElementById('sessions');

  // "<host> — session <id>: <name>", or the host alone.
  function updateTitle() {
    const who = host || 'quorvane-host';
    if (!current) { document.title = who; return; }
    const name = names.get(current);
    document.title = who + ' \u2014 session ' + current + (name ? ': ' + name : '');
  }

  function frame(type, id, payload) {
    const out = new Uint8Array(4 + payload.length);
    out[0] = type; out[1] = (id >> 8) & 0xff; out[2] = id & 0xff; out[3] = 0;
    out.set(payload, 4);
    return out;
  }
  function send(type, payload) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(frame(type, current, payload));
  }
  function sendInput(text) { send(0x02, new TextEncoder().encode(text)); }
  function sendResize(cols, rows) { send(0x20, new TextEncoder().encode(JSON.stringify({ cols, rows }))); }
  function sendScrollReq(start, count) {
    send(0x06, new Uint8Array([(start >> 8) & 0xff, start & 0xff, (count >> 8) & 0xff, count & 0xff]));
  }

  function onMessage(ev) {
    const b = new Uint8Array(ev.data);
    if (b.length < 4) return;
    const id = (b[1] << 8) | b[2];
    const payload = b.subarray(4);
    if (b[0] === 0x05) {
      TermRenderer.handleScreenUpdate(id, payload);
      window._lastDebug = TermRenderer.getDebugInfo(id);
    } else if (b[0] === 0x07) {
      const before = TermRenderer.getDebugInfo(id) || {};
      TermRenderer.handleScrollData(id, payload);
      const after = TermRenderer.getDebugInfo(id) || {};
      if (before.sbSlots !== after.sbSlots) {
        window._scrollLog.push('SD: sbGen=' + before.sbGen + '->' + after.sbGen +
          ' slots=' + before.sbSlots + '->' + after.sbSlots + ' base=' + before.sbBase + '->' + after.sbBase);
      }
      window._lastDebug = after;
    }
  }

  function connect(id) {
    disconnect();
    current = Number(id);
    updateTitle();
    TermRenderer.attach(current);
    const sock = new WebSocket('ws://localhost:' + location.port + '/ws?session=' + current);
    sock.binaryType = 'arraybuffer';
    sock.onopen = () => {
      window._wsConnected = true;
      status.textContent = 'session ' + current;
      const size = TermRenderer.getTermSize();
      if (size && size.cols > 0 && size.rows > 0) sendResize(size.cols, size.rows);
      TermRenderer.focus && TermRenderer.focus();
    };
    sock.onmessage = onMessage;
    sock.onclose = () => {
      if (ws !== sock) return;
      window._wsConnected = false;
      status.textContent = 'disconnected';
    };
    ws = sock;
  }
  function disconnect() {
    if (ws) { const old = ws; ws = null; old.close(); }
    window._wsConnected = false;
  }

  function getRenderedText() {
    const lines = [];
    document.querySelectorAll('.termr-scrollback .termr-row, .termr-viewport .termr-row')
      .forEach((el) => lines.push(el.textContent.replace(/\s+$/, '')));
    const dbg = current ? TermRenderer.getDebugInfo(current) : null;
    return { lines, sbBaseIndex: (dbg && dbg.sbBase) || 0 };
  }

  async function listSessions() {
    const list = (await (await fetch('/api/sessions')).json()) || [];
    select.innerHTML = '';
    names.clear();
    for (const s of list) {
      names.set(Number(s.id), s.name);
      const o = document.createElement('option');
      o.value = s.id;
      o.textContent = s.id + ': ' + s.name + ' (' + s.type + ')';
      select.appendChild(o);
    }
    if (current) select.value = current;
    updateTitle();
    return list;
  }
  async function createSession(opts) {
    const res = await fetch('/api/sessions/create', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(opts || { type: 'shell' }),
    });
    if (!res.ok) throw new Error(await res.text());
    const { id } = await res.json();
    await listSessions();
    select.value = id;
    connect(id);
    return id;
  }

  TermRenderer.init(document.getElementById('container'), {
    onInput: (text) => sendInput(text),
    onResize: (cols, rows) => sendResize(cols, rows),
    onScrollRequest: (start, count) => sendScrollReq(start, count),
    onTap: () => {},
  });

  document.getElementById('new').onclick = () => createSession().catch((e) => { status.textContent = String(e); });
  document.getElementById('open').onclick = () => { if (select.value) connect(select.value); };
  select.onchange = () => { if (select.value) connect(select.value); };

  window.TestAPI = {
    connect, sendInput, sendResize, sendScrollReq, getRenderedText, disconnect,
    createSession, listSessions,
    attach: (id) => TermRenderer.attach(id),
    getTermSize: () => TermRenderer.getTermSize(),
    getDebugInfo: (id) => TermRenderer.getDebugInfo(id === undefined ? current : id),
  };
  const want = new URLSearchParams(location.search).get('session');
  fetch('/api/host').then((r) => r.json()).then((h) => { host = (h && h.name) || ''; updateTitle(); }).catch(() => {});
  listSessions().then(() => { if (want) connect(want); });
})();
</script>
</body>
</html>
)HTML";

// A small renderer over the frame decoder: rows as text runs, a block
// cursor, scrollback above the screen, keyboard input through a hidden
// text area, the size from the container's measure.
constexpr char kRenderer[] = R"JS(
(() => {
  const terms = new Map();
  let container = null, callbacks = {}, wrapper, sbEl, vpEl, input, cur = 0;
  let size = { cols: 0, rows: 0 };

  function term(id) {
    let t = terms.get(id);
    if (!t) {
      t = { cols: 0, rows: 0, lines: [], cursor: null, sbTotal: 0, sb: new Map(), sbGen: 0, reflowGen: -1, asked: false };
      terms.set(id, t);
    }
    return t;
  }
  const hex = (c) => '#' + c.map((x) => x.toString(16).padStart(2, '0')).join('');

  function rowElement(cells, cursorX) {
    const div = document.createElement('div');
    div.className = 'termr-row';
    let run = null, key = null;
    (cells || []).forEach((c, x) => {
      let fg = c.fg, bg = c.bg;
      if (c.attrs & 0x20 || x === cursorX) { const f = fg || [212, 212, 212]; fg = bg || [10, 10, 10]; bg = f; }
      const k = [fg, bg, c.attrs].join('|');
      if (k !== key) {
        run = document.createElement('span');
        const cls = [];
        if (c.attrs & 0x01) cls.push('tr-b');
        if (c.attrs & 0x04) cls.push('tr-i');
        if (c.attrs & 0x10) cls.push('tr-u');
        if (c.attrs & 0x40) cls.push('tr-h');
        if (c.attrs & 0x80) cls.push('tr-s');
        if (cls.length) run.className = cls.join(' ');
        if (fg) run.style.color = hex(fg);
        if (bg) run.style.background = hex(bg);
        div.appendChild(run);
        key = k;
      }
      run.textContent += c.ch === '' ? ' ' : c.ch;
    });
    if (div.childNodes.length === 0) div.textContent = ' ';
    return div;
  }

  function render() {
    if (!container || !cur) return;
    const t = term(cur);
    const stick = wrapper.scrollTop + wrapper.clientHeight >= wrapper.scrollHeight - 4;
    sbEl.replaceChildren(...[...t.sb.keys()].filter((i) => i < t.sbTotal).sort((a, b) => a - b)
      .map((i) => rowElement(t.sb.get(i), -1)));
    const cx = t.cursor && t.cursor.visible ? t.cursor.x : -1, cy = t.cursor ? t.cursor.y : -1;
    vpEl.replaceChildren(...t.lines.slice(0, t.rows).map((cells, y) => rowElement(cells, y === cy ? cx : -1)));
    if (stick) wrapper.scrollTop = wrapper.scrollHeight;
  }

  function measure() {
    if (!container) return;
    const probe = document.createElement('span');
    probe.className = 'termr-row';
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    probe.textContent = 'MMMMMMMMMM';
    wrapper.appendChild(probe);
    const w = probe.getBoundingClientRect().width / 10, h = probe.getBoundingClientRect().height;
    probe.remove();
    if (!w || !h) return;
    // The wrapper's inner box: without its scrollbar gutter and padding.
    const cols = Math.max(1, Math.min(255, Math.floor((wrapper.clientWidth - 16) / w)));
    const rows = Math.max(1, Math.min(255, Math.floor(wrapper.clientHeight / h)));
    if (cols !== size.cols || rows !== size.rows) {
      size = { cols, rows };
      if (callbacks.onResize) callbacks.onResize(cols, rows);
    }
  }

  const keys = { Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b', ArrowUp: '\x1b[A', ArrowDown: '\x1b[B',
    ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D', Home: '\x1b[H', End: '\x1b[F', Delete: '\x1b[3~',
    PageUp: '\x1b[5~', PageDown: '\x1b[6~' };

  function init(el, cbs) {
    container = el;
    callbacks = cbs || {};
    const fs = Settings.getAll().fontSize;
    wrapper = document.createElement('div');
    wrapper.className = 'termr-wrapper';
    wrapper.style.fontFamily = Settings.getFontFamily();
    wrapper.style.fontSize = fs + 'px';
    wrapper.style.padding = '0 8px';
    sbEl = document.createElement('div');
    sbEl.className = 'termr-scrollback';
    sbEl.style.opacity = '0.8';
    vpEl = document.createElement('div');
    vpEl.className = 'termr-viewport';
    input = document.createElement('textarea');
    input.className = 'termr-input';
    input.setAttribute('autocapitalize', 'off');
    input.setAttribute('autocomplete', 'off');
    input.spellcheck = false;
    Object.assign(input.style, { position: 'absolute', left: '-1000px', top: '0', width: '10px', height: '10px', opacity: '0' });
    wrapper.append(sbEl, vpEl);
    container.append(wrapper, input);
    container.addEventListener('mousedown', () => setTimeout(() => input.focus(), 0));
    input.addEventListener('keydown', (e) => {
      let data = null;
      if (e.ctrlKey && !e.altKey && e.key.length === 1) {
        const c = e.key.toUpperCase().charCodeAt(0);
        if (c >= 64 && c <= 95) data = String.fromCharCode(c - 64);
      } else if (keys[e.key] !== undefined) {
        data = keys[e.key];
      }
      if (data !== null) {
        e.preventDefault();
        if (callbacks.onInput) callbacks.onInput(data);
      }
    });
    input.addEventListener('input', () => {
      if (input.value && callbacks.onInput) callbacks.onInput(input.value);
      input.value = '';
    });
    wrapper.addEventListener('scroll', () => {
      const t = cur && term(cur);
      if (!t || wrapper.scrollTop > 0 || t.sbTotal === 0) return;
      const have = [...t.sb.keys()].filter((i) => i < t.sbTotal);
      const base = have.length ? Math.min(...have) : t.sbTotal;
      if (base > 0 && callbacks.onScrollRequest) callbacks.onScrollRequest(Math.max(0, base - 200), Math.min(base, 200));
    });
    Settings.onChange(() => { wrapper.style.fontSize = Settings.getAll().fontSize + 'px'; measure(); });
    const observer = new ResizeObserver(() => measure());
    observer.observe(container);
    observer.observe(wrapper);
    measure();
  }

  function attach(id) {
    cur = Number(id);
    term(cur);
    render();
  }

  function handleScreenUpdate(id, payload) {
    const f = qvDecodeFrame(payload);
    const t = term(id);
    if (f.reflowGen !== t.reflowGen || f.scrollbackLen < t.sbTotal) { t.sb.clear(); t.asked = false; t.sbGen++; }
    t.reflowGen = f.reflowGen;
    t.cols = f.cols;
    t.rows = f.rows;
    t.lines.length = f.rows;
    for (const r of f.dirtyRows) if (r.index < f.rows) t.lines[r.index] = r.cells;
    for (const r of f.scrollbackRows) t.sb.set(r.index, r.cells);
    t.cursor = f.cursor;
    t.sbTotal = f.scrollbackLen;
    if (t.sbTotal > 0 && !t.asked && callbacks.onScrollRequest) {
      t.asked = true;
      const count = Math.min(t.sbTotal, 500);
      callbacks.onScrollRequest(t.sbTotal - count, count);
    }
    if (id === cur) render();
  }

  function handleScrollData(id, payload) {
    const d = qvDecodeScrollData(payload);
    const t = term(id);
    for (const r of d.rows) t.sb.set(r.index, r.cells);
    t.sbTotal = Math.max(t.sbTotal, d.totalLines);
    t.sbGen++;
    if (id === cur) render();
  }

  function getDebugInfo(id) {
    const t = terms.get(Number(id));
    if (!t) return null;
    const keys = [...t.sb.keys()];
    return { cols: t.cols, rows: t.rows, sbTotal: t.sbTotal, sbSlots: t.sb.size, sbGen: t.sbGen,
      sbBase: keys.length ? Math.min(...keys) : 0 };
  }

  window.TermRenderer = {
    init, attach, handleScreenUpdate, handleScrollData, getDebugInfo,
    getTermSize: () => Object.assign({}, size),
    focus: () => input && input.focus(),
  };
})();
)JS";

}  // namespace

// Returns a view of a static array, so the view stays valid for the whole program; Route copies it
// into each reply.
std::string_view TestPageHTML() { return kPage; }

// The decoder script comes first because the renderer calls qvDecodeFrame and qvDecodeScrollData
// as globals. The renderer asks for scrollback itself. On the first screen with scrollback it
// requests the newest lines, up to 500. Scrolling to the top requests up to 200 more above the
// lowest held index: with lines from 300 held, it asks for start 100 and count 200. A new reflow
// generation, or a scrollback length smaller than before, drops the held lines. Measured cols and
// rows are capped at 255.
std::string BuiltinTermRenderJS() { return std::string(terminal::DecoderJS()) + kRenderer; }

}  // namespace debug
