// Speech over the control channel: a client's speech request (0x75) answered
// with an audio header (0x76) and PCM frames (0x77) or a refusal (0x78),
// spoken broadcasts, and push-to-talk uploads (0x79) transcribed and
// answered (0x7a).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datachannel/ops.h"

namespace session {
class Manager;
}

namespace datachannel {

class ControlHandler;

inline constexpr size_t kAudioFramePayload = 49152;  // 0xC000
// The longest utterance kept: 5 minutes of 16 kHz audio.
inline constexpr size_t kMaxUtteranceSamples = 16000 * 60 * 5;

// One 0x77 frame's flags and payload.
struct AudioPiece {
  uint8_t flags = 0;
  std::string payload;
};
// [request id u32 LE][samples f32 LE] cut into pieces of at most 49,152
// bytes: one piece flagged 0, or pieces flagged 1, 3..., 2.
std::vector<AudioPiece> AudioPieces(uint32_t req_id, const std::vector<float>& samples);

// True for a transcript that is no speech (empty, a filler word, a caption
// whisper invents for silence, fewer than three letters or digits).
bool IsWhisperHallucination(std::string_view text);

// What a transcript needs of the chat engine.
struct SpeechSubmit {
  // True while the session exists.
  std::function<bool(uint16_t session_id)> exists;
  // Submits the transcript to the session as a prompt typed by a client.
  std::function<void(uint16_t session_id, const std::string& text)> submit;
};

// Transcripts for the sessions of a manager: submitted to a chat as a
// prompt the host types (its own input-line clock), sent to every client
// attached to it. Other sessions take no transcript (logged).
SpeechSubmit SessionSubmit(std::weak_ptr<session::Manager> sessions);

// The daemon's speech group for one control handler.
class SpeechGroup : public SpeechOps {
 public:
  SpeechGroup(ControlHandler& handler, SpeechSubmit submit);
  ~SpeechGroup() override;

  void Handle(const Request& req) override;
  void PushTTS(const std::vector<float>& samples, int sample_rate) override;
  void Closed() override;

  // The request's pieces, for the tests: runs on the caller's thread.
  void HandleTTSRequest(std::string_view payload);
  void HandleAudioUp(uint16_t session_id, std::string_view payload);
  void TranscribeAndSubmit(uint16_t session_id, std::vector<float> samples);

 private:
  void SendAudio(uint32_t req_id, const std::vector<float>& samples, int sample_rate);
  void SendTTSUnavailable(uint32_t req_id, const std::string& reason, const std::string& detail);
  void SendAudioUpReply(uint16_t session_id, bool ok, const std::string& text, const std::string& reason);

  ControlHandler& h_;
  SpeechSubmit submit_;
  std::mutex audio_mu_;  // guards audio_buf_ only
  std::map<uint16_t, std::vector<float>> audio_buf_;
  std::set<uint16_t> dropped_;  // utterances over the cap, until their end mark
  // Tasks of this group still running; Closed and the destructor wait.
  std::shared_ptr<struct SpeechTasks> tasks_;
};

}  // namespace datachannel
