/*
 * Sets up the daemon's speech: text-to-speech through a synthesiser placed in the router's control
 * channel, speech-to-text through a transcriber, and a warmup that runs one phrase through both.
 * Speech::Start wires whichever engines it finds into the router and the status server, and may
 * start a model-fetch thread and a warmup thread. Stop requests the shared stop and joins both
 * threads. BroadcastSpeech builds a whole utterance into one buffer and broadcasts it only when
 * synthesis has finished.
 */
#include "app/speech.h"
#include "base/thread.h"

#include <chrono>
#include <cmath>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "datachannel/router.h"
#include "datachannel/speech_ops.h"
#include "status/server.h"
#include "stt/bundle.h"
#include "stt/transcriber.h"
#include "tts/assets.h"
#include "tts/phonemes.h"
#include "tts/ssml.h"
#include "tts/summarize.h"
#include "tts/synth.h"
#include "tts/synth_slot.h"
#include "tts/text.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBroadcastLimit = std::chrono::seconds(30);
constexpr auto kWarmupLimit = std::chrono::seconds(30);
constexpr auto kEspeakCheckLimit = std::chrono::seconds(10);
constexpr size_t kSentenceGap = 1440;  // 60 ms at 24 kHz
constexpr const char* kWarmupPhrase = "The quick brown fox jumps over the lazy dog.";

std::string SecondsText(Clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// The tighter of the caller's deadline and now + limit, keeping its stop.
base::Context Bounded(const base::Context& ctx, Clock::duration limit) {
  auto until = Clock::now() + limit;
  // A caller without a deadline simply gets now + limit.
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  return base::Context::WithDeadline(until, ctx.stop);
}

// The synthesiser in the router's slot, with the speech context handed on.
class SlotWithContext : public datachannel::TTSDCHandler {
 public:
  // synth_ is declared before slot_, so it is built first and the slot receives a live pointer,
  // which the shared pointer keeps alive for the slot's lifetime.
  explicit SlotWithContext(std::shared_ptr<tts::Synth> s) : synth_(std::move(s)), slot_(synth_.get()) {}
  base::Result<std::vector<float>> Generate(const base::Context& ctx, const std::string& text, const std::string& voice,
                                            float speed) override {
    return slot_.Generate(ctx, text, voice, speed);
  }
  int SampleRate() override { return slot_.SampleRate(); }

 private:
  std::shared_ptr<tts::Synth> synth_;
  tts::SynthSlot slot_;
};

}  // namespace

// Lowercases, keeps ASCII letters and digits, and folds runs of spaces, tabs and line feeds into
// one space; every other character is dropped with no gap. For example, "The quick, brown fox."
// becomes "the quick brown fox".
std::string NormalizePhrase(std::string_view s) {
  std::string out;
  bool space = true;
  for (char c : base::ToLower(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      space = false;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (!space) out.push_back(' ');
      space = true;
    }
  }
  return std::string(base::TrimSpace(out));
}

// Downsamples by picking the nearest earlier sample, with no filtering. At 24000 Hz the ratio is
// 1.5, so 48000 samples become 32000 and output i takes input floor(1.5·i); a rate below 16000
// repeats samples instead.
std::vector<float> DecimateTo16k(const std::vector<float>& samples, int rate) {
  if (rate == 16000) return samples;
  double ratio = static_cast<double>(rate) / 16000.0;
  size_t n = static_cast<size_t>(static_cast<double>(samples.size()) / ratio);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    size_t j = static_cast<size_t>(static_cast<double>(i) * ratio);
    out[i] = samples[std::min(j, samples.size() - 1)];
  }
  return out;
}

base::Error BroadcastSpeech(const base::Context& ctx, datachannel::TTSDCHandler& synth, const BroadcastFunc& broadcast,
                            std::string_view text, std::string voice) {
  if (base::TrimUnicodeSpace(text).empty()) return {};
  base::Context c = Bounded(ctx, kBroadcastLimit);
  // Markdown is stripped and the text cleaned before SSML parsing, so pauses and speeds come from
  // the SSML segments.
  auto segments = tts::ParseSSML(tts::SpeechClean(tts::StripMarkdown(text)));
  if (voice.empty()) voice = kDefaultVoice;
  std::vector<float> all;
  for (const auto& seg : segments) {
    if (seg.PauseMs > 0) {
      auto silence = tts::Silence(seg.PauseMs);
      all.insert(all.end(), silence.begin(), silence.end());
      continue;
    }
    if (base::TrimUnicodeSpace(seg.Text).empty()) continue;
    float speed = seg.Speed > 0 ? static_cast<float>(seg.Speed) : 1.0f;
    auto sentences = tts::SplitSentences(seg.Text);
    for (size_t i = 0; i < sentences.size(); ++i) {
      // Cancellation is checked before each sentence, so a stop takes effect at the next sentence;
      // the 30-second bound covers the whole utterance.
      if (c.Cancelled()) return base::Error("context canceled");
      auto samples = synth.Generate(c, sentences[i], voice, speed);
      if (!samples) return samples.error();
      all.insert(all.end(), samples->begin(), samples->end());
      // The gap goes only between sentences of one segment, not after its last sentence.
      if (i + 1 < sentences.size()) all.insert(all.end(), kSentenceGap, 0.0f);
    }
  }
  if (all.empty()) return {};
  // A stopped utterance stays silent, also when its last sentence was done.
  if (c.Cancelled()) return base::Error("context canceled");
  broadcast(all, tts::kSampleRate);
  return {};
}

// Both engines are required, and every failure or exception is only logged. The synthesised audio
// is brought to 16 kHz before transcription, and the normalised texts are compared only for the
// log.
void WarmSpeechPipeline(datachannel::TTSDCHandler* tts_mgr, datachannel::STTDCHandler* stt_mgr) {
  if (!tts_mgr || !stt_mgr) return;
  try {
    auto start = Clock::now();
    auto samples = tts_mgr->Generate(base::Context::WithDeadline(start + kWarmupLimit), kWarmupPhrase, "", 1.0f);
    if (!samples) {
      QV_LOG("warmup: tts generate: {}", samples.error().message());
      return;
    }
    auto tts_time = Clock::now() - start;
    int rate = tts_mgr->SampleRate();
    QV_LOG("warmup: tts synthesized {} samples ({:.2f}s audio @ {} Hz) in {}", samples->size(),
           static_cast<double>(samples->size()) / rate, rate, SecondsText(tts_time));
    auto pcm = DecimateTo16k(*samples, rate);
    auto stt_start = Clock::now();
    auto text = stt_mgr->Transcribe(pcm);
    if (!text) {
      QV_LOG("warmup: stt transcribe: {}", text.error().message());
      return;
    }
    auto stt_time = Clock::now() - stt_start;
    std::string want = NormalizePhrase(kWarmupPhrase);
    std::string got = NormalizePhrase(*text);
    QV_LOG("warmup: stt in {} match={} want={} got={}", SecondsText(stt_time), want == got ? "true" : "false",
           base::Quote(want), base::Quote(got));
    QV_LOG("warmup: total round-trip {} (tts={} stt={})", SecondsText(Clock::now() - start), SecondsText(tts_time),
           SecondsText(stt_time));
  } catch (const std::exception& e) {
    QV_LOG("warmup: panic: {}", e.what());
  } catch (...) {
    QV_LOG("warmup: panic: unknown exception");
  }
}

Speech::~Speech() { Stop(); }

// The stop is requested under stop_mu_, the lock the fetch thread holds while it checks the stop
// and logs. So once this returns, the fetch thread logs nothing more.
void Speech::RequestStop() {
  std::lock_guard lock(stop_mu_);
  stop_.request_stop();
}

// Joining after the request means both threads have ended before the Speech object that the fetch
// thread points at is destroyed.
void Speech::Stop() {
  RequestStop();
  fetch_.Join();
  warmup_.Join();
}

std::unique_ptr<Speech> Speech::Start(Deps deps) {
  std::unique_ptr<Speech> sp(new Speech());
  auto& router = deps.router;

  // The control channel's speech group, for every control handler.
  datachannel::SpeechSubmit submit = deps.submit;
  // Each control handler gets its own speech group built around the same submit function.
  router->ControlChannel.Ops.speech = [submit](datachannel::ControlHandler& h) {
    return std::make_unique<datachannel::SpeechGroup>(h, submit);
  };

  bool filled = false;
  auto espeak = tts::CheckEspeak(base::Context::WithTimeout(kEspeakCheckLimit));
  // Without espeak-ng no synthesiser is set up, though speech-to-text below can still be.
  if (!espeak) {
    QV_LOG("tts: skipped \u2014 espeak-ng not on PATH ({})", espeak.error().message());
  } else {
    tts::BundleLayout bundle = tts::DiscoverBundle();
    if (!bundle.Dir.empty()) QV_LOG("tts: bundle {}", bundle.Dir);
    if (!bundle.EspeakBin.empty() || !bundle.EspeakDataDir.empty()) {
      tts::SetEspeakPaths(bundle.EspeakBin, bundle.EspeakDataDir);
    }
    if (!bundle.ORTLib.empty()) tts::SetORTLib(bundle.ORTLib);
    std::string model_dir;
    // A bundled model with a voices folder wins. Otherwise the default cache is used: the model is
    // fetched there in the background while the synthesiser is created over the same folder at
    // once.
    if (!bundle.ModelPath.empty() && !bundle.VoicesDir.empty()) {
      model_dir = base::DirName(bundle.VoicesDir);
    } else if (auto cache = tts::DefaultCacheDir()) {
      model_dir = *cache;
      Speech* self = sp.get();
      sp->fetch_ = base::Thread("tts-fetch", [self, model_dir, stop = sp->stop_.get_token()] {
        base::Error err = tts::Fetch(model_dir, {kDefaultVoice}, stop);
        std::lock_guard lock(self->stop_mu_);
        if (stop.stop_requested()) return;  // the daemon is shutting down
        if (err) {
          QV_LOG("tts: fetch: {}", err.message());
        } else {
          QV_LOG("tts: Kokoro {} ready ({})", kDefaultVoice, model_dir);
        }
      });
    }
    if (!model_dir.empty()) {
      sp->synth_ = tts::NewSynth(model_dir);
      auto slot = std::make_shared<SlotWithContext>(sp->synth_);
      router->ControlChannel.TTSMgr = slot;
      std::weak_ptr<datachannel::Handler> weak = router;
      // The broadcast holds the router weakly, so audio finished after the router is gone is
      // dropped.
      BroadcastFunc broadcast = [weak](const std::vector<float>& samples, int rate) {
        auto r = weak.lock();
        if (!r) return;
        r->BroadcastTTS(samples, rate);
        QV_LOG("tts: broadcast {} samples ({:.2f}s @ {} Hz)", samples.size(),
               static_cast<double>(samples.size()) / rate, rate);
      };
      sp->speak_ = [slot, broadcast](const base::Context& ctx, const std::string& text, const std::string& voice) {
        return BroadcastSpeech(ctx, *slot, broadcast, text, voice);
      };
      if (deps.status) {
        // The status server's speak entry passes a default context; BroadcastSpeech still bounds
        // it to 30 seconds.
        deps.status->SetSpeakFunc([speak = sp->speak_](const std::string& text, const std::string& voice) {
          return speak(base::Context{}, text, voice);
        });
      }
      filled = true;
    }
  }

  stt::BundleLayout sttb = stt::DiscoverBundle("");
  if (sttb.ModelPath.empty()) {
    QV_LOG("stt: no model found under runtime/stt/models \u2014 call mode disabled");
  } else if (auto t = stt::New(sttb.ModelPath, "en"); !t) {
    QV_LOG("stt: load {}: {}", sttb.ModelPath, t.error().message());
  } else {
    sp->stt_ = std::shared_ptr<stt::Transcriber>(std::move(t).value());
    QV_LOG("stt: bundle {} model={} provider={}", sttb.Dir, base::BaseName(sttb.ModelPath), sp->stt_->provider());
    router->ControlChannel.STTMgr = sp->stt_;
    filled = true;
  }
  // Clients learn about either engine from the capability report.
  if (filled && deps.rebuild_caps) deps.rebuild_caps();
  // Warmup starts only with a transcriber. The TTS slot may be empty, in which case
  // WarmSpeechPipeline returns at once.
  if (sp->stt_) {
    auto tts_slot = router->ControlChannel.TTSMgr;
    auto stt_slot = sp->stt_;
    sp->warmup_ = base::Thread("speech-warmup", [tts_slot, stt_slot] {
      WarmSpeechPipeline(tts_slot.get(), stt_slot.get());
    });
  }
  return sp;
}

}  // namespace app
