// The WebRTC engine: peer connections and data channels behind a small C-style
// interface of integer handles and plain callbacks. Only src/rtc/engine/ sees
// the WebRTC headers; everything else goes through these declarations.
//
// Handles are positive and never reused while the process runs. A negative
// result is one of the RTC_ERR_* codes. Callbacks run on the engine's own
// threads and carry the handle they concern; the strings and buffers they
// receive are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>

enum rtcState : int {
  RTC_NEW = 0,
  RTC_CONNECTING = 1,
  RTC_CONNECTED = 2,
  RTC_DISCONNECTED = 3,
  RTC_FAILED = 4,
  RTC_CLOSED = 5,
};

enum rtcLogLevel : int {
  RTC_LOG_NONE = 0,
  RTC_LOG_FATAL = 1,
  RTC_LOG_ERROR = 2,
  RTC_LOG_WARNING = 3,
  RTC_LOG_INFO = 4,
  RTC_LOG_DEBUG = 5,
  RTC_LOG_VERBOSE = 6,
};

constexpr int RTC_ERR_SUCCESS = 0;
constexpr int RTC_ERR_INVALID = -1;    // unknown handle or bad argument
constexpr int RTC_ERR_FAILURE = -2;    // the engine refused the operation
constexpr int RTC_ERR_NOT_AVAIL = -3;  // nothing to report (yet)
constexpr int RTC_ERR_TOO_SMALL = -4;  // the caller's buffer is too small

// The largest queue of unsent bytes one channel may hold; a send that would go
// past it fails with RTC_ERR_FAILURE instead of closing the channel.
constexpr size_t RTC_MAX_BUFFERED_AMOUNT = 16u * 1024u * 1024u;

struct rtcConfiguration {
  // "stun:host:port", "turn:host:port", "turn:user:pass@host:port",
  // "turns:...", optionally followed by "?transport=udp|tcp".
  const char** iceServers = nullptr;
  int iceServersCount = 0;
  // Offers and answers are made only when asked for (rtcSetLocalDescription).
  bool disableAutoNegotiation = false;
  // The largest message this side accepts; 0 means the default (256 KiB).
  int maxMessageSize = 0;
};

using rtcLogCallbackFunc = void (*)(rtcLogLevel level, const char* message);
using rtcDescriptionCallbackFunc = void (*)(int pc, const char* sdp, const char* type, void* ptr);
using rtcCandidateCallbackFunc = void (*)(int pc, const char* cand, const char* mid, void* ptr);
using rtcStateChangeCallbackFunc = void (*)(int pc, rtcState state, void* ptr);
using rtcDataChannelCallbackFunc = void (*)(int pc, int dc, void* ptr);
using rtcOpenCallbackFunc = void (*)(int id, void* ptr);
using rtcClosedCallbackFunc = void (*)(int id, void* ptr);
// size >= 0: a binary message of that many bytes; size < 0: a text message
// whose bytes are followed by a terminating zero.
using rtcMessageCallbackFunc = void (*)(int id, const char* message, int size, void* ptr);

// Engine log lines at or above `level` go to `cb`, or to our logger when cb is null.
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);

int rtcCreatePeerConnection(const rtcConfiguration* config);
// Closes the connection and its channels (state callback RTC_CLOSED, channel
// closed callbacks). No callback of the handle runs after it returns.
int rtcClosePeerConnection(int pc);
// Releases the handle (closing first if needed).
int rtcDeletePeerConnection(int pc);

void rtcSetUserPointer(int id, void* ptr);
int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);

// type: "offer" or "answer"; null picks what the signalling state allows.
int rtcSetLocalDescription(int pc, const char* type);
int rtcSetRemoteDescription(int pc, const char* sdp, const char* type);
// The candidate with or without its "a=" prefix; mid may be null.
int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid);

// A reliable, ordered channel negotiated in band.
int rtcCreateDataChannel(int pc, const char* label);
int rtcDeleteDataChannel(int dc);

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);

// size >= 0 sends a binary message; size < 0 sends `data` as zero-terminated text.
int rtcSendMessage(int id, const char* data, int size);
bool rtcIsOpen(int id);
// Waits until `length` more bytes fit in the channel's send queue
// (RTC_MAX_BUFFERED_AMOUNT): RTC_ERR_SUCCESS then, RTC_ERR_FAILURE at once
// when the channel or its connection closes (also while waiting), when the
// length can never fit, or when called on the engine's signalling thread.
int rtcWaitSendable(int id, size_t length);
int rtcGetBufferedAmount(int id);
// Copies the label with its terminating zero; RTC_ERR_TOO_SMALL when it does
// not fit. Returns the number of bytes written.
int rtcGetDataChannelLabel(int dc, char* buffer, int size);
// The largest message the remote peer accepts (0 before the connection is up).
int rtcGetRemoteMaxMessageSize(int pc);

// Engine objects alive now: peer connections and channels not yet released
// (a deleted one lives on until the engine's threads let go of it) and the
// threads that deliver their callbacks. For leak checks.
struct rtcLiveCounts {
  int peerConnections = 0;
  int dataChannels = 0;
  int eventThreads = 0;
};
rtcLiveCounts rtcGetLiveCounts();
