// Speech in the daemon: the start-up stretch that brings up text-to-speech
// and speech-to-text, the download of the default voice, the speak function
// that turns a text into one broadcast to every client, and the start-up
// warm-up that runs a sentence through both engines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "datachannel/slots.h"
#include "datachannel/speech_ops.h"

namespace datachannel {
class Handler;
}
namespace status {
class Server;
}
namespace tts {
class Synth;
}
namespace stt {
class Transcriber;
}

namespace app {

inline constexpr const char* kDefaultVoice = "bm_lewis";

// Speaks a text on every client (BroadcastSpeech over the host's synthesiser).
using SpeakFunc = std::function<base::Error(const base::Context& ctx, const std::string& text, const std::string& voice)>;

// Where the samples of a broadcast go (the router's BroadcastTTS).
using BroadcastFunc = std::function<void(const std::vector<float>& samples, int sample_rate)>;

// Speaks text on every client: markdown stripped, text cleaned, SSML
// pauses as silence, 60 ms between the sentences of one segment; nothing is
// sent unless every sentence was synthesised. 30 s bound the whole call.
base::Error BroadcastSpeech(const base::Context& ctx, datachannel::TTSDCHandler& synth, const BroadcastFunc& broadcast,
                            std::string_view text, std::string voice);

// Lower case, letters and digits, single spaces; for the warm-up's comparison.
std::string NormalizePhrase(std::string_view s);
// 24 kHz (or any rate) to 16 kHz by taking every ratio-th sample.
std::vector<float> DecimateTo16k(const std::vector<float>& samples, int rate);
// One sentence through both engines, with timings in the log.
void WarmSpeechPipeline(datachannel::TTSDCHandler* tts, datachannel::STTDCHandler* stt);

// The speech engines of a running daemon and their tasks (joined on Stop).
class Speech {
 public:
  struct Deps {
    std::shared_ptr<datachannel::Handler> router;
    status::Server* status = nullptr;
    // Rebuilds the capability report after a slot was filled (unset when
    // the caller builds its first report after Start).
    std::function<void()> rebuild_caps;
    // Dictation: the session lookup and where transcripts go.
    datachannel::SpeechSubmit submit;
  };
  ~Speech();
  // The start-up stretch; never fails (every failure is logged).
  static std::unique_ptr<Speech> Start(Deps deps);
  // Ends the voice download; from now on it logs nothing.
  void RequestStop();
  // RequestStop, then waits for the download and the warm-up.
  void Stop();

  std::shared_ptr<tts::Synth> synth() const { return synth_; }
  std::shared_ptr<stt::Transcriber> transcriber() const { return stt_; }
  // Empty without a synthesiser.
  const SpeakFunc& speak() const { return speak_; }

 private:
  Speech() = default;
  std::shared_ptr<tts::Synth> synth_;
  std::shared_ptr<stt::Transcriber> stt_;
  SpeakFunc speak_;
  std::mutex stop_mu_;  // a finished download logs only while no stop was asked
  std::stop_source stop_;
  base::Thread fetch_;
  base::Thread warmup_;
};

}  // namespace app
