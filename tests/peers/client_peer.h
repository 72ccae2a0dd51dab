// A client device for the host's peer manager: an aiortc peer whose offer,
// answer and candidates travel through the stand-in portal, optionally with
// the offer sealed to the host's key (tests/e2e_crypto/e2e_peer.py).
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "base/strings.h"
#include "support/aiortc_peer.h"
#include "support/sealing_peer.h"
#include "support/temp_dir.h"

namespace peertest {

// Runs the Python sealing peer; returns its standard output ("" on failure).
inline std::string SealPeer(const std::vector<std::string>& args, const std::string& input = {}) {
  return testsupport::SealingPeer(args, input);
}

// aiortc writes its data section in the old form (DTLS/SCTP with sctpmap), for
// which WebRTC assumes a 64 KiB message limit. Written in today's form, the
// offer carries aiortc's real limit, and aiortc takes the answer either way.
inline std::string ModernDataSection(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=application ", 0) == 0 && line.find(" DTLS/SCTP ") != std::string::npos) {
      line = line.substr(0, line.find(" DTLS/SCTP ")) + " UDP/DTLS/SCTP webrtc-datachannel";
    } else if (line.rfind("a=sctpmap:", 0) == 0) {
      line = "a=sctp-port:" + line.substr(10, line.find(' ') - 10);
    }
    out += line + "\r\n";
  }
  return out;
}

struct ClientOptions {
  std::vector<std::string> labels = {"control", "video"};
  std::string sealTo = {};     // host public key text: seal the offer
  std::string clientKey = {};  // clientKey inside the sealed offer
  bool tamper = false;       // alter the sealed description
  int maxMessageSize = 0;    // advertised limit (0: aiortc's default)
  bool pings = true;         // the control channel pings every second, like a real client
};

class ClientPeer {
 public:
  // `ws`: the portal socket of an earlier peer of the same client, kept.
  ClientPeer(devportal::Server& portal, std::string id, std::string host, std::unique_ptr<ClientSocket> ws = nullptr)
      : id_(std::move(id)), host_("host:" + std::move(host)), ws_(std::move(ws)) {
    auto started = testsupport::AiortcPeer::Start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    if (started.ok()) peer_ = std::move(*started);
    if (!ws_) ws_ = ClientSocket::Dial(portal, id_);
  }
  ~ClientPeer() {
    TakeSocket().reset();  // its reader calls into the peer
    if (peer_) peer_->Close();
  }

  // Sends the offer (and then the candidates) through the portal; the answer
  // and the host's candidates are applied as they arrive.
  void Offer(const ClientOptions& o = {}) {
    opts_ = o;
    if (!peer_) {
      ADD_FAILURE() << "no aiortc peer to offer from";
      return;
    }
    ws_->OnEnvelope([this](const base::Json& env) { return Incoming(env); });
    peer_->OnEvent([this](const base::Json& e) { Outgoing(e); });
    const bool control = std::find(o.labels.begin(), o.labels.end(), "control") != o.labels.end();
    peer_->Offer(o.labels, true, o.maxMessageSize, false, o.pings && control ? "control" : "");
  }

  testsupport::AiortcPeer& peer() { return *peer_; }
  ClientSocket& ws() {
    std::lock_guard<std::mutex> lock(ws_mu_);
    return *ws_;
  }
  // The peer's events then find no socket and are dropped.
  std::unique_ptr<ClientSocket> TakeSocket() {
    std::lock_guard<std::mutex> lock(ws_mu_);
    return std::move(ws_);
  }
  // The answer payload as it arrived (null until then).
  base::Json Answer() {
    std::lock_guard<std::mutex> lock(mu_);
    return answer_;
  }
  std::vector<base::Json> Candidates() {
    std::lock_guard<std::mutex> lock(mu_);
    return candidates_;
  }
  // A channel opens once ICE, DTLS and SCTP are through; on a machine busy
  // with a whole test suite that can take longer than a single message wait.
  bool WaitOpen(const std::string& label) {
    if (!peer_) return false;
    return peer_->Wait("open", [&](const base::Json& e) { return e["label"] == label; }, std::chrono::seconds(60))
        .has_value();
  }

 private:
  // On the peer's event thread; the socket stays while a message goes out.
  void Outgoing(const base::Json& e) {
    const std::string ev = e.value("event", "");
    std::lock_guard<std::mutex> lock(ws_mu_);
    if (!ws_) return;
    if (ev == "description") {
      std::string sdp = ModernDataSection(e["sdp"].get<std::string>());
      base::Json payload = {{"sdp", sdp}, {"type", "offer"}};
      if (!opts_.sealTo.empty()) {
        std::vector<std::string> args = {"seal-offer", "--host-key", opts_.sealTo, "--sdp", sdp, "--state", state_};
        if (!opts_.clientKey.empty()) {
          args.push_back("--client-key");
          args.push_back(opts_.clientKey);
        }
        auto sealed = base::ParseJSON(SealPeer(args));
        ASSERT_TRUE(sealed.ok());
        payload = *sealed;
        if (opts_.tamper) {
          std::string ct = payload["encryptedSdp"];
          ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
          payload["encryptedSdp"] = ct;
        }
      }
      ws_->Send("offer", host_, payload);
    } else if (ev == "candidate") {
      ws_->Send("ice-candidate", host_,
                {{"candidate", e["candidate"]}, {"sdpMid", e.value("mid", "0")}, {"sdpMLineIndex", 0}});
    }
  }

  bool Incoming(const base::Json& env) {
    const std::string type = env.value("type", "");
    if (type == "answer") {
      base::Json payload = env["payload"];
      std::string sdp;
      if (payload.value("e2e", false)) {
        sdp = SealPeer({"open-answer", "--state", state_}, base::Marshal(payload));
      } else {
        sdp = payload.value("sdp", "");
      }
      std::vector<base::Json> pending;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = payload;
        answered_ = true;
        pending.swap(early_);
      }
      peer_->Answer(sdp);
      for (auto& c : pending) peer_->AddCandidate(c.value("candidate", ""), c.value("sdpMid", "0"));
    } else if (type == "ice-candidate") {
      base::Json c = env["payload"];
      {
        std::lock_guard<std::mutex> lock(mu_);
        candidates_.push_back(c);
        if (!answered_) {
          early_.push_back(c);
          return false;
        }
      }
      peer_->AddCandidate(c.value("candidate", ""), c.value("sdpMid", "0"));
    }
    return false;  // also kept in the inbox for the test
  }

  std::string id_;
  std::string host_;
  testsupport::TempDir tmp_;
  const std::string state_ = tmp_ / "state";
  ClientOptions opts_;
  std::mutex ws_mu_;  // ws_ (the pointer; the socket locks its own sends)
  std::unique_ptr<ClientSocket> ws_;
  std::unique_ptr<testsupport::AiortcPeer> peer_;
  std::mutex mu_;
  base::Json answer_;
  bool answered_ = false;
  std::vector<base::Json> early_;
  std::vector<base::Json> candidates_;
};

}  // namespace peertest
