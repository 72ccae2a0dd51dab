// The frame and scrollback decoder as JavaScript, for pages that show
// sessions in a browser (the debug page embeds it).
#pragma once

namespace terminal {

// Source text defining qvDecodeFrame(bytes) and qvDecodeScrollData(bytes):
// each takes a Uint8Array and returns a plain object shaped like Frame /
// ScrollData (cells as {ch, fg, bg, attrs}, fg/bg null for the default
// colour), or throws on a truncated message.
const char* DecoderJS();

}  // namespace terminal
