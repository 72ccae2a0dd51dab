// Placeholder until the WebRTC-backed engine lands.
#include "rtc/engine/engine.h"

void rtcInitLogger(rtcLogLevel, rtcLogCallbackFunc) {}
int rtcCreatePeerConnection(const rtcConfiguration*) { return RTC_ERR_NOT_AVAIL; }
int rtcClosePeerConnection(int) { return RTC_ERR_INVALID; }
int rtcDeletePeerConnection(int) { return RTC_ERR_INVALID; }
void rtcSetUserPointer(int, void*) {}
int rtcSetLocalDescriptionCallback(int, rtcDescriptionCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetLocalCandidateCallback(int, rtcCandidateCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetStateChangeCallback(int, rtcStateChangeCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetDataChannelCallback(int, rtcDataChannelCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetLocalDescription(int, const char*) { return RTC_ERR_INVALID; }
int rtcSetRemoteDescription(int, const char*, const char*) { return RTC_ERR_INVALID; }
int rtcAddRemoteCandidate(int, const char*, const char*) { return RTC_ERR_INVALID; }
int rtcCreateDataChannel(int, const char*) { return RTC_ERR_INVALID; }
int rtcDeleteDataChannel(int) { return RTC_ERR_INVALID; }
int rtcSetOpenCallback(int, rtcOpenCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetClosedCallback(int, rtcClosedCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSetMessageCallback(int, rtcMessageCallbackFunc) { return RTC_ERR_INVALID; }
int rtcSendMessage(int, const char*, int) { return RTC_ERR_INVALID; }
bool rtcIsOpen(int) { return false; }
int rtcGetBufferedAmount(int) { return RTC_ERR_INVALID; }
int rtcGetDataChannelLabel(int, char*, int) { return RTC_ERR_INVALID; }
int rtcGetRemoteMaxMessageSize(int) { return 0; }
