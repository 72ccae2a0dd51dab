/*
 * Runs the portal connection on its own thread. Connect starts Loop, which waits for a token,
 * dials, reads until the connection fails, tears it down, sleeps and repeats until Close cancels.
 * Each successful dial publishes conn_, a fresh WriteQueue and a writer thread together under mu_.
 * Send only offers to whichever queue is current, and Teardown takes all three out under mu_ and
 * closes them outside it. Read and write timers force-close the connection so that a blocked Read
 * or Write returns.
 */
#include "signaling/client.h"

#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "signaling/url.h"
#include "signaling/websocket.h"

namespace signaling {

Client::Client(std::string url, std::string token, ClientOptions opts)
    : url_(std::move(url)),
      token_(std::move(token)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      dialer_(opts_.dialer) {
  if (!dialer_) {
    WebSocketOptions wo;
    wo.clock = &clock_;
    wo.max_message = opts_.max_message;
    dialer_ = std::make_shared<WebSocketDialer>(wo);
  }
}

Client::~Client() { Close(); }

std::unique_ptr<Client> NewClient(std::string url, std::string token, ClientOptions opts) {
  return std::make_unique<Client>(std::move(url), std::move(token), std::move(opts));
}

void Client::Connect() {
  // The exchange makes every Connect after the first do nothing.
  if (started_.exchange(true)) return;
  loop_ = base::Thread("portal-loop", [this] {
    try {
      Loop();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in signaling connect loop: {}", base::SafeText(e.what()));
    }
  });
}

void Client::Close() {
  // Cancelling first ends the loop's sleeps and checks; aborting the dial then unblocks a connect
  // in progress.
  cancel_.Cancel();
  std::shared_ptr<DialControl> dial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dial = dial_;
  }
  if (dial) dial->Abort();
  Teardown();
  loop_.Join();  // from inside a callback: the loop ends by itself, joined later
}

bool Client::Connected() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_ != nullptr;
}

void Client::Loop() {
  while (!cancel_.Cancelled()) {
    // While TokenFunc returns an empty token, nothing is dialled; the loop re-polls every
    // token_poll until it gets one or is cancelled.
    if (TokenFunc && TokenFunc().empty()) {
      if (!clock_.SleepFor(opts_.token_poll, &cancel_)) return;
      continue;
    }
    std::shared_ptr<Conn> conn;
    if (auto err = Dial()) {
      // An error caused by Close aborting the dial ends the loop quietly, without logging or
      // retrying.
      if (cancel_.Cancelled()) return;
      QV_LOG("signaling: connect failed: {}, retrying in 5s", base::SafeText(err.message()));
      if (!clock_.SleepFor(opts_.retry_after_failure, &cancel_)) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn = conn_;
    }
    // conn can be null when a Teardown from Close cleared conn_ between Dial and this point.
    if (conn && !cancel_.Cancelled()) {
      QV_LOG("signaling: connected to {}", base::SafeText(url_));
      // OnConnected runs before the first read, so envelopes it sends are queued ahead of any
      // replies.
      if (OnConnected) OnConnected();
      ReadLoop(conn);
    }
    conn.reset();
    Teardown();
    QV_LOG("signaling: disconnected, reconnecting in 2s");
    if (OnDisconnected) OnDisconnected();
    if (!clock_.SleepFor(opts_.retry_after_loss, &cancel_)) return;
  }
}

base::Error Client::Dial() {
  std::string url = NormalizePortalURL(url_);
  if (TokenFunc) token_ = TokenFunc();
  DialRequest req;
  req.url = url;
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  auto control = std::make_shared<DialControl>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    dial_ = control;
  }
  // Close may have cancelled before dial_ was published and so found nothing to abort; checking
  // again after publishing closes that gap.
  if (cancel_.Cancelled()) control->Abort();
  auto conn = dialer_->Dial(req, control.get());
  {
    std::lock_guard<std::mutex> lock(mu_);
    dial_.reset();
  }
  if (!conn.ok()) return conn.error().Wrap("dial");
  std::shared_ptr<Conn> shared(std::move(*conn));
  // A new queue per connection means nothing queued for a lost connection is written to the next
  // one.
  auto queue = std::make_shared<WriteQueue>(opts_.queue_size, clock_, opts_.critical_wait);
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = shared;
    queue_ = queue;
    // The writer captures its own conn and queue, so it keeps them even after Teardown clears the
    // members.
    writer_ = base::Thread("portal-writer", [this, shared, queue] {
      try {
        Writer(shared, queue);
      } catch (const std::exception& e) {
        QV_LOG("PANIC in signaling writer: {}", base::SafeText(e.what()));
      }
    });
  }
  return {};
}

void Client::ReadLoop(std::shared_ptr<Conn> conn) {
  // An idle deadline: if no message arrives within read_timeout, the connection is force-closed,
  // Read fails and the loop reconnects. Each message, including the portal's pings, restarts it.
  auto deadline = clock_.AfterFunc(opts_.read_timeout, [conn] { conn->ForceClose(); });
  while (true) {
    auto msg = conn->Read();
    if (!msg.ok()) {
      if (msg.error().Is("too_big")) {
        QV_LOG("signaling: incoming message larger than {} bytes, reconnecting", opts_.max_message);
      }
      break;
    }
    deadline->Reset(opts_.read_timeout);
    auto env = ParseEnvelope(*msg);
    if (!env.ok()) {
      QV_LOG("signaling: invalid message: {}", base::SafeText(env.error().message()));
      // A malformed envelope is skipped; the connection stays up.
      continue;
    }
    if (env->type == "ping") {
      (void)Send(Envelope{"pong", "", "", ""});
      continue;
    }
    if (OnMessage) {
      // Exceptions from the handler are caught so that one message cannot end the read loop.
      try {
        OnMessage(*env);
      } catch (const std::exception& e) {
        QV_LOG("PANIC in signaling message handler: {}", base::SafeText(e.what()));
      }
    }
  }
  deadline->Stop();
}

void Client::Writer(std::shared_ptr<Conn> conn, std::shared_ptr<WriteQueue> queue) {
  while (auto job = queue->Pop()) {
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    // Each write gets its own timer; the flag lets the error be reported as an "i/o timeout"
    // rather than the close error it causes.
    auto timer = clock_.AfterFunc(opts_.write_timeout, [conn, timed_out] {
      *timed_out = true;
      conn->ForceClose();
    });
    base::Error err = conn->Write(job->data);
    timer->Stop();
    if (err) {
      std::string why = *timed_out ? std::string("i/o timeout") : err.message();
      QV_LOG("signaling: write error: {} — force-closing conn to wake reader", base::SafeText(why));
      // Force-closing makes ReadLoop's Read fail, so Loop tears down and redials; this writer then
      // exits.
      conn->ForceClose();
      return;
    }
  }
}

void Client::Teardown() {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<WriteQueue> queue;
  base::Thread writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
    queue = std::move(queue_);
    writer = std::move(writer_);
    conn_.reset();
    queue_.reset();
  }
  if (conn) conn->ForceClose();
  // Closing the queue ends the writer's Pop loop, so the join below can finish.
  if (queue) queue->Close();
  writer.Join();  // from the writer itself: handed over, joined later
}

base::Error Client::Send(const Envelope& env) {
  auto data = MarshalEnvelope(env);
  if (!data.ok()) return data.error();
  std::shared_ptr<WriteQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue = queue_;
  }
  if (!queue) return base::Error("not connected");
  // The flag is set only for "pong", the one kind Send's contract lets wait briefly when the queue
  // is full.
  return queue->Offer(WriteJob{std::move(*data), env.type == "pong"});
}

}  // namespace signaling
