// The small SSML subset of spoken text: <break> pauses, <prosody rate> and
// <emphasis level> speeds. Every other tag is dropped, its text kept; the
// parser never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tts {

// Either a run of text with its speed, or a pause.
struct Segment {
  std::string Text;     // empty in a pause
  int64_t PauseMs = 0;  // 1..5000 in a pause, 0 in text
  float Speed = 0;      // multiplier of the normal rate; 0 (or less) means 1.0
};

// The segments in speaking order; never empty. Text without "<" or ">" comes
// back whole as one segment of speed 0.
std::vector<Segment> ParseSSML(std::string_view text);

// Sample rate of the synthesiser's output.
inline constexpr int kSampleRate = 24000;

// ms milliseconds of silence at 24 kHz (24 samples per millisecond); none
// for a count of 0 or less.
std::vector<float> Silence(int64_t ms);

}  // namespace tts
