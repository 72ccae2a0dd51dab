/*
 * Returns JavaScript that mirrors the C++ decoders over a Uint8Array. qvReader reads big-endian
 * integers with bounds checks and throws "truncated message", and qvReadRow, qvDecodeFrame and
 * qvDecodeScrollData follow the same layout. Object-literal fields are evaluated in order, so seq,
 * cols and rows are read in wire order. u32 uses >>> 0 on the top byte so values of 2^31 and above
 * stay positive. All cells in a run share the run's fg and bg arrays.
 */
#include "terminal/decoder_js.h"

namespace terminal {

// A raw string literal with static storage, so the caller can hold the pointer for as long as it
// likes.
const char* DecoderJS() {
  return R"JS(
function qvReader(b) {
  let p = 0;
  const need = (n) => { if (p + n > b.length) throw new Error("truncated message"); };
  return {
    u8() { need(1); return b[p++]; },
    u16() { need(2); const v = (b[p] << 8) | b[p + 1]; p += 2; return v; },
    u32() { need(4); const v = ((b[p] << 24) >>> 0) + ((b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3]); p += 4; return v; },
    text(n) { need(n); const t = new TextDecoder().decode(b.subarray(p, p + n)); p += n; return t; },
    done() { return p === b.length; },
  };
}
function qvReadRow(r) {
  const row = { index: r.u16(), cells: [] };
  for (;;) {
    const len = r.u8();
    if (len === 0) return row;
    const flags = r.u8();
    const fg = (flags & 1) ? [r.u8(), r.u8(), r.u8()] : null;
    const bg = (flags & 2) ? [r.u8(), r.u8(), r.u8()] : null;
    const attrs = r.u8();
    for (let i = 0; i < len; i++) row.cells.push({ ch: r.text(r.u8()), fg, bg, attrs });
  }
}
function qvDecodeFrame(bytes) {
  const r = qvReader(bytes);
  const f = { seq: r.u32(), cols: r.u16(), rows: r.u16() };
  const cx = r.u8(), cy = r.u8(), flags = r.u8();
  f.cursor = { x: cx, y: cy, visible: !!(flags & 1), style: (flags >> 1) & 3 };
  f.altScreen = !!(flags & 8);
  const n = r.u8();
  f.dirtyRows = [];
  for (let i = 0; i < n; i++) f.dirtyRows.push(qvReadRow(r));
  const m = r.u16();
  f.scrollbackRows = [];
  for (let i = 0; i < m; i++) f.scrollbackRows.push(qvReadRow(r));
  f.scrollbackLen = r.u16();
  f.reflowGen = r.u16();
  if (!r.done()) throw new Error("trailing bytes");
  return f;
}
function qvDecodeScrollData(bytes) {
  const r = qvReader(bytes);
  const s = { startLine: r.u16(), totalLines: r.u16(), rows: [] };
  const n = r.u16();
  for (let i = 0; i < n; i++) s.rows.push(qvReadRow(r));
  if (!r.done()) throw new Error("trailing bytes");
  return s;
}
)JS";
}

}  // namespace terminal
