// The control dispatcher: one queued message at a time, on the worker.
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "datachannel/control_handler.h"

namespace datachannel {

// The type byte is logged before decoding, so a frame that fails to decode still shows its type.
void ControlHandler::OnMessage(std::string_view data) {
  if (!data.empty()) {
    QV_LOG("control: msg from {}: {} bytes, type=0x{:02x}", log_id_, data.size(), static_cast<uint8_t>(data[0]));
  }
  auto frame = Decode(data);
  if (!frame) {
    QV_LOG("control: decode error from {}: {}", log_id_, frame.error().message());
    return;
  }
  Dispatch(*frame);
}

// Returns false when that group's ops are not installed, which lets the speech cases fall back to
// a local reply.
bool ControlHandler::Delegate(ControlOps* ops, const Frame& f) {
  if (!ops) return false;
  ops->Handle(Request{f.type, f.session_id, f.flags, f.payload});
  return true;
}

void ControlHandler::Dispatch(const Frame& f) {
  switch (f.type) {
    // Session operations.
    case ctl::kCreateSession:
    // The session operations go to session_ops_; if it is absent, the message is silently dropped.
    case ctl::kRestartSession:
    case ctl::kAttach:
    case ctl::kDetach:
    case ctl::kResize:
    case ctl::kPromptResponse:
    case ctl::kListSessions:
    case ctl::kHideSession:
    case ctl::kRenameSession:
    case ctl::kUnhideSession:
    case ctl::kBrowse:
      Delegate(session_ops_.get(), f);
      return;
    case ctl::kKillSession:
      // Kill goes straight to the session registry rather than through session_ops_.
      if (sessions_) sessions_->Kill(f.session_id);
      return;
    case ctl::kHostRestart:
      HandleHostRestart();
      return;

    // Screen streaming.
    case ctl::kStreamStart:
      HandleStreamStart(f.payload);
      return;
    case ctl::kStreamStop:
      // The stream hooks receive the client id, not the frame's session id.
      if (OnStreamStop) OnStreamStop(client_id_);
      return;
    case ctl::kKeyFrameRequest:
      if (OnStreamIDR) OnStreamIDR(client_id_);
      return;
    case ctl::kVideoAck:
      HandleVideoAck(f.payload);
      return;

    case ctl::kBackground:
      // Only bit 0 of the flags carries the background state.
      HandleClientBackground((f.flags & 1) != 0);
      return;

    // Keys.
    case ctl::kE2EKey:
      HandleE2EKeyExchange(f.payload);
      return;
    case ctl::kHostKeys:
      HandleHostKeyExchange(f.payload);
      return;

    // The replicated store.
    case ctl::kStashList:
    case ctl::kStashUpload:
    case ctl::kStashDownload:
    case ctl::kStashDelete:
      // Both the manager and the ops group must be present; otherwise the message is dropped.
      if (StashMgr) Delegate(stash_ops_.get(), f);
      return;

    // Allow-list and shared documents.
    case ctl::kAllowlistRequest:
      // The allow-list request is answered here from AllowlistMgr, without the document ops.
      if (AllowlistMgr) SendAllowlistState();
      return;
    case ctl::kAllowlistReplace:
      if (AllowlistMgr) Delegate(document_ops_.get(), f);
      return;
    case ctl::kSharedRequest:
    case ctl::kSharedReplace:
      // Shared-document messages need SharedMgr, but they are handled by the same document_ops_ as
      // the allow-list.
      if (SharedMgr) Delegate(document_ops_.get(), f);
      return;

    // Remote files.
    case ctl::kFileList:
    case ctl::kFileRead:
    case ctl::kFileUpload:
    case ctl::kFileDelete:
      Delegate(file_ops_.get(), f);
      return;

    // Speech.
    case ctl::kSpeechRequest:
      // Without speech ops, the client still gets a refusal instead of waiting.
      if (!Delegate(speech_ops_.get(), f)) RefuseSpeech(f.payload);
      return;
    case ctl::kAudioUpload:
      if (!Delegate(speech_ops_.get(), f)) HandleAudioUploadWithoutSpeech(f.session_id, f.payload);
      return;

    default:
      // Unknown types are logged and ignored, so a newer client does not break the channel.
      QV_LOG("control: unknown message type 0x{:02x} from {}", f.type, log_id_);
      return;
  }
}

void ControlHandler::HandleStreamStart(std::string_view payload) {
  int width = 0, height = 0, fps = 0, bitrate = 0, display = 0;
  std::string codec;
  std::vector<std::string> codecs;
  // When the payload is not a JSON object, every field stays 0 or empty, and OnStreamStart is
  // still called.
  auto parsed = base::ParseJSON(payload);
  if (parsed && parsed->is_object()) {
    const auto& j = *parsed;
    width = static_cast<int>(base::GetInt(j, "width"));
    height = static_cast<int>(base::GetInt(j, "height"));
    fps = static_cast<int>(base::GetInt(j, "fps"));
    bitrate = static_cast<int>(base::GetInt(j, "bitrate"));
    display = static_cast<int>(base::GetInt(j, "display"));
    codec = base::GetString(j, "codec");
    auto it = j.find("codecs");
    if (it != j.end() && it->is_array()) {
      // Entries that are not strings are skipped.
      for (const auto& c : *it) {
        if (c.is_string()) codecs.push_back(c.get<std::string>());
      }
    }
  }
  // The codecs list takes precedence over the single codec: ["h264","vp8"] becomes "h264,vp8".
  const std::string preference = codecs.empty() ? codec : base::Join(codecs, ",");
  if (OnStreamStart) OnStreamStart(client_id_, width, height, fps, bitrate, display, preference);
}

void ControlHandler::HandleVideoAck(std::string_view payload) {
  if (!OnVideoAck || payload.size() < 2) return;
  // Little-endian: the bytes 0x34 0x12 read as 0x1234.
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(payload[at]) | (static_cast<uint8_t>(payload[at + 1]) << 8));
  };
  const uint16_t ack = u16(0);
  // rtt is 0 when the payload holds only the acknowledgement.
  const uint16_t rtt = payload.size() >= 4 ? u16(2) : 0;
  OnVideoAck(client_id_, ack, rtt);
}

// Without the speech group the synthesiser is absent: refuse at once.
void ControlHandler::RefuseSpeech(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) {
    QV_LOG("tts: invalid request from {}: {}", log_id_,
           parsed ? std::string("request is not a JSON object") : parsed.error().message());
    return;
  }
  const int64_t req_id = base::GetInt(*parsed, "reqId");
  // reqId is echoed back truncated to 32 bits.
  SendControl(ctl::kSpeechRefusal, 0,
              base::Marshal(base::Json{{"reqId", static_cast<uint32_t>(req_id)}, {"reason", "no-synth"}}));
}

// Without the speech group the transcriber is absent: an utterance's end
// mark is answered "unavailable"; the samples are not kept.
void ControlHandler::HandleAudioUploadWithoutSpeech(uint16_t session_id, std::string_view payload) {
  // Payloads shorter than 4 bytes are ignored.
  if (payload.size() < 4) return;
  // Bit 0 of the first byte marks the end of an utterance; other pieces get no reply.
  if ((static_cast<uint8_t>(payload[0]) & 1) == 0) return;
  SendControl(ctl::kTranscript, session_id, base::Marshal(base::Json{{"ok", false}, {"reason", "unavailable"}}));
}

}  // namespace datachannel
