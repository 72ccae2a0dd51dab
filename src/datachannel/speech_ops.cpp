/*
 * Serves one client's speech traffic on the control channel: text-to-speech requests and uploaded
 * audio for transcription. Both kinds of work run on the shared task pool; SpeechTasks counts them
 * and the destructor waits for zero, since every task captures the group by pointer. Synthesised
 * audio goes out as a JSON header and binary frames cut by AudioPieces; uploads build up per
 * session until an end mark, then are transcribed, filtered by IsWhisperHallucination and passed
 * on through SpeechSubmit.
 */
#include "datachannel/speech_ops.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "datachannel/control_handler.h"
#include "datachannel/frame.h"
#include "datachannel/tasks.h"
#include "session/manager.h"
#include "tts/summarize.h"

namespace datachannel {

// Counts the group's running tasks so that the group outlives them.
struct SpeechTasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Begin runs before a task is submitted and End when it finishes or is refused, so Wait cannot
  // return while a queued task still refers to the group.
  void Begin() {
    std::lock_guard lock(mu);
    ++running;
  }
  void End() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

namespace {

constexpr auto kSpeechDeadline = std::chrono::seconds(60);


}  // namespace

std::vector<AudioPiece> AudioPieces(uint32_t req_id, const std::vector<float>& samples) {
  static_assert(std::endian::native == std::endian::little, "the audio body is little-endian");
  // The body is a 4-byte little-endian request id followed by the raw samples. With 49152-byte
  // pieces, 20000 samples make an 80004-byte body: piece 0 (First) holds the id and 49148 sample
  // bytes, piece 1 (Last) the remaining 30852. No samples still give one Whole piece holding just
  // the id.
  const size_t total = 4 + samples.size() * 4;
  const char* data = reinterpret_cast<const char*>(samples.data());
  std::vector<AudioPiece> out;
  out.reserve(total / kAudioFramePayload + 1);
  // Piece k covers bytes [k*49152, ...) of the body; the body's first 4 bytes
  // are the request id.
  for (size_t pos = 0; pos < total || out.empty(); pos += kAudioFramePayload) {
    size_t n = std::min(kAudioFramePayload, total - pos);
    uint8_t flags = total <= kAudioFramePayload ? kFlagWhole
                    : pos == 0                 ? kFlagFirst
                    : pos + n == total         ? kFlagLast
                                               : kFlagMiddle;
    AudioPiece piece{flags, std::string(n, '\0')};
    char* dst = piece.payload.data();
    if (pos == 0) {
      for (int i = 0; i < 4; ++i) dst[i] = static_cast<char>((req_id >> (8 * i)) & 0xff);
      std::memcpy(dst + 4, data, n - 4);
    } else {
      // Later pieces read 4 bytes back because the id took the body's first 4 bytes but is not in
      // the sample array.
      std::memcpy(dst, data + (pos - 4), n);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

bool IsWhisperHallucination(std::string_view text) {
  // Trims and lowercases, strips punctuation, brackets, spaces, dashes and tabs from both ends,
  // then calls the text non-speech when it is empty, equals a listed filler phrase, or has under 3
  // ASCII letters or digits: "[Music]" becomes "music" and matches, "no" has 2 and is dropped, "go
  // on" has 4 and is kept.
  std::string s = base::ToLower(base::TrimUnicodeSpace(text));
  if (s.empty()) return true;
  // strchr also matches the string's terminating null, so the explicit check keeps '\0' from
  // counting as strippable.
  auto strip = [](char c) { return std::strchr(".,!?[]() -\t", c) != nullptr && c != '\0'; };
  size_t a = 0, b = s.size();
  while (a < b && strip(s[a])) ++a;
  while (b > a && strip(s[b - 1])) --b;
  s = s.substr(a, b - a);
  if (s.empty()) return true;
  static const char* const kPhrases[] = {
      "you",  "yeah",   "ok",        "okay",   "mm",        "mhm",         "hmm",
      "uh",   "um",     "bye",       "hi",     "thanks",    "thank you",   "thanks for watching",
      "thank you for watching", "please subscribe", "music", "silence", "applause", "laughter"};
  for (const char* p : kPhrases) {
    if (s == p) return true;
  }
  int alnum = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ++alnum;
  }
  return alnum < 3;
}

SpeechGroup::SpeechGroup(ControlHandler& handler, SpeechSubmit submit)
    : h_(handler), submit_(std::move(submit)), tasks_(std::make_shared<SpeechTasks>()) {}

SpeechGroup::~SpeechGroup() { tasks_->Wait(); }

// Partial utterances and drop marks are discarded, so buffered audio from the closed channel is
// not transcribed.
void SpeechGroup::Closed() {
  std::lock_guard lock(audio_mu_);
  audio_buf_.clear();
  dropped_.clear();
}

void SpeechGroup::Handle(const Request& req) {
  if (req.type == ctl::kSpeechRequest) {
    // The payload is copied into a string owned by the task, which runs after this call returns.
    std::string payload(req.payload);
    tasks_->Begin();
    bool queued = TaskPool::Tasks().TrySubmit([this, payload] {
      HandleTTSRequest(payload);
      tasks_->End();
    });
    if (!queued) {
      tasks_->End();
      // A refused task still gets an answer, a busy refusal carrying the reqId read from the
      // payload, or 0 when it cannot be parsed.
      auto parsed = base::ParseJSON(payload);
      uint32_t req_id = parsed && parsed->is_object() ? static_cast<uint32_t>(base::GetInt(*parsed, "reqId")) : 0;
      QV_LOG("tts: request from {} dropped: task pool full", h_.ClientID());
      SendTTSUnavailable(req_id, "failed", "busy");
    }
    return;
  }
  if (req.type == ctl::kAudioUpload) HandleAudioUp(req.session_id, req.payload);
}

void SpeechGroup::SendTTSUnavailable(uint32_t req_id, const std::string& reason, const std::string& detail) {
  base::Json j{{"reqId", req_id}, {"reason", reason}};
  if (!detail.empty()) j["detail"] = detail;
  h_.SendControl(ctl::kSpeechRefusal, 0, base::Marshal(j));
}

void SpeechGroup::SendAudioUpReply(uint16_t session_id, bool ok, const std::string& text, const std::string& reason) {
  base::Json j{{"ok", ok}};
  if (!text.empty()) j["text"] = text;
  if (!reason.empty()) j["reason"] = reason;
  h_.SendControl(ctl::kTranscript, session_id, base::Marshal(j));
}

void SpeechGroup::SendAudio(uint32_t req_id, const std::vector<float>& samples, int sample_rate) {
  std::string header = base::Marshal(
      base::Json{{"reqId", req_id}, {"sampleRate", sample_rate}, {"samples", static_cast<int64_t>(samples.size())}});
  auto pieces = AudioPieces(req_id, samples);
  // The header and every frame of this audio stay together on the channel.
  auto seq = h_.Writer().Lock();
  // The first send that reports an error ends the sequence; the remaining pieces are not sent.
  if (seq.SendChunked(ctl::kAudioHeader, 0, header)) return;
  for (const auto& p : pieces) {
    if (seq.SendFrame(Encode(ctl::kAudioFrame, 0, p.flags, p.payload))) return;
  }
}

void SpeechGroup::HandleTTSRequest(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) {
    QV_LOG("tts: invalid request from {}: {}", h_.ClientID(),
           parsed ? std::string("request is not a JSON object") : parsed.error().message());
    return;
  }
  const base::Json& j = *parsed;
  // Missing fields read as 0 or empty, which the synthesiser takes as default speed and default
  // voice.
  uint32_t req_id = static_cast<uint32_t>(base::GetInt(j, "reqId"));
  std::string text = base::GetString(j, "text");
  std::string voice = base::GetString(j, "voice");
  float speed = 0;
  if (auto it = j.find("speed"); it != j.end() && it->is_number()) speed = it->get<float>();
  std::vector<tts::HistoryTurn> history;
  if (auto it = j.find("context"); it != j.end() && it->is_array()) {
    for (const auto& turn : *it) {
      if (!turn.is_object()) continue;  // read leniently: a bad turn is skipped
      history.push_back({base::GetString(turn, "role"), base::GetString(turn, "text")});
    }
  }
  auto tts = h_.TTSMgr;
  if (!tts) {
    SendTTSUnavailable(req_id, "no-synth", "");
    return;
  }
  // Before any work, an empty header with sampleRate 0 and samples 0 goes out for this reqId;
  // SendAudio later sends the real one with the audio.
  h_.SendControl(ctl::kAudioHeader, 0, base::Marshal(base::Json{{"reqId", req_id}, {"sampleRate", 0}, {"samples", 0}}));

  // One 60-second context bounds summarising and synthesis together, not each step on its own.
  base::Context ctx = base::Context::WithTimeout(kSpeechDeadline);
  tts::Summary summary = tts::Summarize(&ctx, text, history);
  if (summary.err) QV_LOG("tts: summarize fallback ({}) \u2014 speaking stripped text", summary.err.message());
  std::string spoken = summary.text;
  // When the summary text is blank, the original text with its Markdown stripped is spoken
  // instead.
  if (base::TrimUnicodeSpace(spoken).empty()) spoken = tts::StripMarkdown(text);

  auto samples = tts->Generate(ctx, spoken, voice, speed);
  if (!samples) {
    QV_LOG("tts: generate for {} failed: {}", h_.ClientID(), samples.error().message());
    SendTTSUnavailable(req_id, "failed", samples.error().message());
    return;
  }
  SendAudio(req_id, *samples, tts->SampleRate());
}

void SpeechGroup::PushTTS(const std::vector<float>& samples, int sample_rate) {
  if (samples.empty()) return;
  SendAudio(0, samples, sample_rate);
}

void SpeechGroup::HandleAudioUp(uint16_t session_id, std::string_view payload) {
  if (payload.size() < 4) return;
  // Each upload frame has a 4-byte prefix whose first byte's low bit marks the utterance's last
  // frame, then float samples: a 14-byte payload gives n = 2 and its 2 trailing bytes are ignored.
  const bool last = (static_cast<uint8_t>(payload[0]) & 1) != 0;
  const size_t n = (payload.size() - 4) / 4;  // trailing part-samples are ignored
  std::vector<float> finished;
  bool dropped_now = false, was_dropped = false;
  {
    std::lock_guard lock(audio_mu_);
    was_dropped = dropped_.count(session_id) > 0;
    // Without a transcriber nothing is kept.
    if (h_.STTMgr && n > 0 && !was_dropped) {
      auto& buf = audio_buf_[session_id];
      if (buf.size() + n > kMaxUtteranceSamples) {
        // Too long: the utterance is dropped and its buffer freed; its
        // later frames are ignored up to its end mark.
        audio_buf_.erase(session_id);
        dropped_.insert(session_id);
        dropped_now = true;
      } else {
        size_t old = buf.size();
        buf.resize(old + n);
        std::memcpy(buf.data() + old, payload.data() + 4, n * 4);  // little-endian floats, bit for bit
      }
    }
    // The end mark always clears the drop mark and takes the buffered samples, so the next
    // utterance on this session starts fresh.
    if (last) {
      dropped_.erase(session_id);
      auto it = audio_buf_.find(session_id);
      if (it != audio_buf_.end()) {
        finished = std::move(it->second);
        audio_buf_.erase(it);
      }
    }
  }
  // A dropped utterance gets its one failure reply here; its end frame later sees was_dropped and
  // returns without transcribing.
  if (dropped_now) {
    QV_LOG("audio-up: session {} utterance dropped: over {} samples", session_id, kMaxUtteranceSamples);
    SendAudioUpReply(session_id, false, "", "transcribe-failed");
  }
  // An end frame with nothing buffered still proceeds: TranscribeAndSubmit then answers
  // unavailable without a transcriber, or ok with no text.
  if (!last || dropped_now || was_dropped) return;
  tasks_->Begin();
  auto work = [this, session_id, samples = std::move(finished)]() mutable {
    TranscribeAndSubmit(session_id, std::move(samples));
    tasks_->End();
  };
  if (!TaskPool::Tasks().TrySubmit(work)) {
    tasks_->End();
    QV_LOG("audio-up: session {} dropped: task pool full", session_id);
    SendAudioUpReply(session_id, false, "", "transcribe-failed");
  }
}

SpeechSubmit SessionSubmit(std::weak_ptr<session::Manager> sessions) {
  SpeechSubmit out;
  // The closures hold the manager weakly, so they never keep it alive; once it is gone a session
  // counts as absent and submissions are dropped.
  out.exists = [sessions](uint16_t id) {
    auto m = sessions.lock();
    return m && m->Get(id) != nullptr;
  };
  out.submit = [sessions](uint16_t id, const std::string& text) {
    auto m = sessions.lock();
    auto s = m ? m->Get(id) : nullptr;
    if (!s) return;
    // Only chat sessions take a transcript as a host prompt; for other sessions it is only logged.
    if (!s->IsStructured()) {
      QV_LOG("audio-up: session {}: not a chat, transcript not submitted", id);
      return;
    }
    s->SubmitHostPrompt(text, m->ChatBroadcast(s));
  };
  return out;
}

void SpeechGroup::TranscribeAndSubmit(uint16_t session_id, std::vector<float> samples) {
  auto stt = h_.STTMgr;
  // Checks run in order, no transcriber, then empty audio, then a missing session, each with its
  // own reply and no transcription.
  if (!stt) {
    SendAudioUpReply(session_id, false, "", "unavailable");
    return;
  }
  if (samples.empty()) {
    SendAudioUpReply(session_id, true, "", "");
    return;
  }
  if (!submit_.exists || !submit_.exists(session_id)) {
    SendAudioUpReply(session_id, false, "", "no-session");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  // The logged duration assumes 16000 samples per second, the transcriber's stated rate.
  QV_LOG("audio-up: session {} transcribe: {} samples ({:.2f}s)", session_id, samples.size(),
         static_cast<double>(samples.size()) / 16000.0);
  auto text = stt->Transcribe(samples);
  if (!text) {
    QV_LOG("audio-up: session {} transcribe: {}", session_id, text.error().message());
    SendAudioUpReply(session_id, false, "", "transcribe-failed");
    return;
  }
  std::string t(base::TrimUnicodeSpace(*text));
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QV_LOG("audio-up: session {} transcribed in {:.3f}s text={}", session_id, took, base::Quote(t));
  // Filler text is answered as ok with no text and is not submitted.
  if (IsWhisperHallucination(t)) {
    QV_LOG("audio-up: session {} dropped as non-speech: {}", session_id, base::Quote(t));
    SendAudioUpReply(session_id, true, "", "");
    return;
  }
  SendAudioUpReply(session_id, true, t, "");
  if (submit_.submit) submit_.submit(session_id, t);
}

}  // namespace datachannel
