/*
 * Tests the relay stream cipher end to end: key agreement between an opening end and a serving
 * end, the layout of the 12-byte nonces, and the refusal of replayed, reflected, forged or stale
 * messages. Each stream pairs an encryptor and a decryptor per end, built from one agreed key and
 * a stream id. Each decryptor is handed its own end's encryptor, so it can recognise nonces its
 * own side issued. Further cases check nonce uniqueness under eight sealing threads, and that an
 * independent Python peer can seal and open with the same key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/relay.h"
#include "testutil.h"

namespace {

// Copies the nonce's raw bytes into a string, the form Decrypt takes its nonce in.
std::string NonceText(const e2e::RelayNonce& n) { return {reinterpret_cast<const char*>(n.data()), n.size()}; }

// Both ends of one stream, as the relay streams build them.
struct Stream {
  std::shared_ptr<e2e::RelayEncryptor> open_enc, serve_enc;
  std::shared_ptr<e2e::RelayDecryptor> open_dec, serve_dec;
};

// The opener derives a fresh key and ephemeral public key from the serving public key; the server
// recovers the same key from that ephemeral key and its private key. Each decryptor gets its own
// side's encryptor.
Stream MakeStream(uint16_t sid) {
  auto serving = e2e::PrivateKey::Generate();
  auto pair = e2e::DeriveRelaySendKey(serving->public_key());
  auto recv = e2e::DeriveRelayRecvKey(e2e::AsView(pair->EphPub), *serving);
  EXPECT_TRUE(pair.ok() && recv.ok());
  EXPECT_EQ(pair->AESKey, *recv);
  Stream s;
  s.open_enc = *e2e::NewRelayEncryptor(e2e::AsView(pair->AESKey), sid, e2e::RelaySide::kOpening);
  s.serve_enc = *e2e::NewRelayEncryptor(e2e::AsView(*recv), sid, e2e::RelaySide::kServing);
  s.open_dec = *e2e::NewRelayDecryptor(e2e::AsView(pair->AESKey), s.open_enc);
  s.serve_dec = *e2e::NewRelayDecryptor(e2e::AsView(*recv), s.serve_enc);
  return s;
}

// Two derivations against the same serving key must give different keys and ephemeral keys, yet
// the server recovers each one. A 31-byte ephemeral key fails at parsing, while 32 zero bytes
// parse and then fail in ECDH.
TEST(RelayKeys, BothEndsAgreeAndEachStreamIsNew) {
  auto serving = e2e::PrivateKey::Generate();
  auto a = e2e::DeriveRelaySendKey(serving->public_key());
  auto b = e2e::DeriveRelaySendKey(serving->public_key());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->AESKey, b->AESKey);
  EXPECT_NE(a->EphPub, b->EphPub);
  EXPECT_EQ(*e2e::DeriveRelayRecvKey(e2e::AsView(a->EphPub), *serving), a->AESKey);
  EXPECT_EQ(*e2e::DeriveRelayRecvKey(e2e::AsView(b->EphPub), *serving), b->AESKey);

  auto short_key = e2e::DeriveRelayRecvKey(std::string(31, 'x'), *serving);
  ASSERT_FALSE(short_key.ok());
  EXPECT_TRUE(base::HasPrefix(short_key.error().message(), "parse ephemeral key: ")) << short_key.error().message();
  auto zero = e2e::DeriveRelayRecvKey(std::string(32, '\0'), *serving);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(base::HasPrefix(zero.error().message(), "ecdh: ")) << zero.error().message();

  auto bad_size = e2e::NewRelayEncryptor(std::string(20, 'k'), 1);
  EXPECT_FALSE(bad_size.ok());
  EXPECT_FALSE(e2e::NewRelayDecryptor(std::string(7, 'k')).ok());
}

TEST(RelayNonces, Stream258InBothDirections) {
  auto s = MakeStream(258);
  auto first = s.open_enc->Encrypt("a");
  auto second = s.open_enc->Encrypt("b");
  ASSERT_TRUE(first.ok() && second.ok());
  // Stream id 258 is 1*256+2, so bytes 0 and 1 hold 1 and 2. The counter starts at 1 and shows in
  // byte 9, which holds 1 and then 2 for the first two messages.
  EXPECT_EQ(first->nonce, (e2e::RelayNonce{1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(second->nonce, (e2e::RelayNonce{1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
  // The serving end marks byte 10, so its nonces never equal the opener's.
  auto served = s.serve_enc->Encrypt("c");
  EXPECT_EQ(served->nonce, (e2e::RelayNonce{1, 2, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
  // One plaintext byte plus a 16-byte authentication tag.
  EXPECT_EQ(served->sealed.size(), 1u + 16u);

  // The serving decryptor opens the opener's messages, and the opening decryptor opens the
  // server's.
  EXPECT_EQ(*s.serve_dec->Decrypt(first->sealed, NonceText(first->nonce)), "a");
  EXPECT_EQ(*s.serve_dec->Decrypt(second->sealed, NonceText(second->nonce)), "b");
  EXPECT_EQ(*s.open_dec->Decrypt(served->sealed, NonceText(served->nonce)), "c");
}

TEST(RelayOpen, RefusesReplayReflectionAndForgery) {
  auto s = MakeStream(7);
  auto m1 = *s.open_enc->Encrypt("one");
  auto m2 = *s.open_enc->Encrypt("two");
  auto back = *s.serve_enc->Encrypt("reply");

  // Out of order within the window is fine.
  EXPECT_EQ(*s.serve_dec->Decrypt(m2.sealed, NonceText(m2.nonce)), "two");
  EXPECT_EQ(*s.serve_dec->Decrypt(m1.sealed, NonceText(m1.nonce)), "one");

  // Each case names the decryptor to use and the exact error message it must return.
  struct Case {
    const char* name;
    std::shared_ptr<e2e::RelayDecryptor> dec;
    std::string sealed, nonce, want;
  } cases[] = {
      {"replay of the opener's message", s.serve_dec, m1.sealed, NonceText(m1.nonce), "replayed nonce"},
      {"opener's message reflected to the opener", s.open_dec, m2.sealed, NonceText(m2.nonce),
       "nonce was issued by our own sealer (reflected message)"},
      {"server's message reflected to the server", s.serve_dec, back.sealed, NonceText(back.nonce),
       "nonce was issued by our own sealer (reflected message)"},
      {"nonce of 8 bytes", s.serve_dec, m1.sealed, NonceText(m1.nonce).substr(0, 8), "invalid nonce length 8 (want 12)"},
      {"empty nonce", s.serve_dec, m1.sealed, "", "invalid nonce length 0 (want 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.dec->Decrypt(c.sealed, c.nonce);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }

  // Forgeries fail and leave the decryptor usable; they do not burn the
  // counter they claim.
  auto m3 = *s.open_enc->Encrypt("three");
  // Three forgeries of message three: a flipped last byte of the sealed data, a flipped nonce byte
  // 11, and the right bytes offered to a stream with a different key but the same id.
  std::string bad_tag = m3.sealed;
  bad_tag.back() ^= 1;
  std::string bad_nonce = NonceText(m3.nonce);
  bad_nonce[11] ^= 1;
  auto other_key = MakeStream(7);
  for (auto [sealed, nonce, dec] : {std::tuple{bad_tag, NonceText(m3.nonce), s.serve_dec},
                                    std::tuple{m3.sealed, bad_nonce, s.serve_dec},
                                    std::tuple{m3.sealed, NonceText(m3.nonce), other_key.serve_dec}}) {
    auto r = dec->Decrypt(sealed, nonce);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
  // Message three still opens after the forgeries, which shows that failed authentication did not
  // mark counter 3 as seen.
  EXPECT_EQ(*s.serve_dec->Decrypt(m3.sealed, NonceText(m3.nonce)), "three");
  // The reply opens at the opener exactly once.
  EXPECT_EQ(*s.open_dec->Decrypt(back.sealed, NonceText(back.nonce)), "reply");
  // A second delivery of the same reply is refused as a replay.
  EXPECT_FALSE(s.open_dec->Decrypt(back.sealed, NonceText(back.nonce)).ok());
}

TEST(RelayOpen, SlidingWindowOf2048) {
  auto s = MakeStream(1);
  std::vector<e2e::RelaySealed> msgs;
  // Message index i carries counter i+1.
  for (int i = 0; i < 5000; ++i) msgs.push_back(*s.open_enc->Encrypt(std::to_string(i)));
  // Deliver 1..100, then jump to counter 3000 (index 2999).
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.serve_dec->Decrypt(msgs[i].sealed, NonceText(msgs[i].nonce)).ok());
  // Accepting counter 3000 moves the top of the window from 100 to 3000.
  ASSERT_TRUE(s.serve_dec->Decrypt(msgs[2999].sealed, NonceText(msgs[2999].nonce)).ok());
  // Counter 952 (index 951) is 2048 behind 3000: too old. 953 is inside.
  auto old = s.serve_dec->Decrypt(msgs[951].sealed, NonceText(msgs[951].nonce));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "nonce older than the replay window");
  // Counter 953 is 2047 behind 3000, so it is inside the window and opens once. The next line
  // shows a repeat is refused.
  EXPECT_EQ(*s.serve_dec->Decrypt(msgs[952].sealed, NonceText(msgs[952].nonce)), "952");
  EXPECT_FALSE(s.serve_dec->Decrypt(msgs[952].sealed, NonceText(msgs[952].nonce)).ok());
  // Moving forward by less than the window forgets exactly what slid out.
  for (int i = 3000; i < 5000; ++i) ASSERT_TRUE(s.serve_dec->Decrypt(msgs[i].sealed, NonceText(msgs[i].nonce)).ok());
  // The top is now 5000, so counter 2952 (5000-2048) has slid out while 2953 is still accepted.
  EXPECT_FALSE(s.serve_dec->Decrypt(msgs[2951].sealed, NonceText(msgs[2951].nonce)).ok());  // counter 2952: old
  EXPECT_TRUE(s.serve_dec->Decrypt(msgs[2952].sealed, NonceText(msgs[2952].nonce)).ok());   // counter 2953
}

// Eight threads each make 4000 seals, alternating plain Encrypt with EncryptAndSend. The test
// checks that all 32000 nonces are distinct and that the sent ones reach the wire in counter
// order.
TEST(RelaySeal, EightThreadsNeverRepeatANonceAndOrderedSendsAllOpen) {
  auto s = MakeStream(0xBEEF);
  constexpr int kThreads = 8, kEach = 4000;
  std::mutex mu;
  std::set<std::string> nonces;
  std::vector<e2e::RelaySealed> wire;  // in the order the link got them
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          auto r = s.open_enc->Encrypt("x");
          ASSERT_TRUE(r.ok());
          mine.push_back(NonceText(r->nonce));
        } else {
          // wire is appended to inside the callback with no test mutex. The test relies on
          // EncryptAndSend holding its send lock while the callback runs.
          auto err = s.open_enc->EncryptAndSend("m" + std::to_string(t), [&](const e2e::RelaySealed& m) {
            wire.push_back(m);  // the send lock serialises this
          });
          ASSERT_FALSE(err);
        }
      }
      // Each thread adds its plain-Encrypt nonces to the shared set under mu. The sent nonces are
      // added after join.
      std::lock_guard<std::mutex> g(mu);
      nonces.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  for (auto& m : wire) nonces.insert(NonceText(m.nonce));
  // A set size equal to the number of seals means no nonce repeated, whether between threads or
  // between Encrypt and EncryptAndSend.
  EXPECT_EQ(nonces.size(), size_t(kThreads * kEach));
  // Sealed-and-sent messages reach the link in counter order, so the far end
  // opens every one even though plain Encrypt calls ran in between.
  ASSERT_EQ(wire.size(), size_t(kThreads * kEach / 2));
  // Compares the nonce arrays element by element; every later message must sort strictly after the
  // one before it.
  for (size_t i = 1; i < wire.size(); ++i) ASSERT_LT(wire[i - 1].nonce, wire[i].nonce);
  // Counter order on the wire means no message falls behind the replay window, so every one opens.
  for (auto& m : wire) ASSERT_TRUE(s.serve_dec->Decrypt(m.sealed, NonceText(m.nonce)).ok());
}

TEST(RelayInterop, PythonPeerSealsAndOpens) {
  // A stream key of our own, handed to the Python peer.
  auto serving = e2e::PrivateKey::Generate();
  auto pair = e2e::DeriveRelaySendKey(serving->public_key());
  const std::string key_text = base::Base64URLEncode(e2e::AsView(pair->AESKey));
  // This end plays the serving side, so the peer seals as the opener with --side 0 and counter 1
  // on stream 258.
  auto enc = *e2e::NewRelayEncryptor(e2e::AsView(pair->AESKey), 258, e2e::RelaySide::kServing);
  auto dec = *e2e::NewRelayDecryptor(e2e::AsView(pair->AESKey), enc);

  auto sealed = base::ParseJSON(e2etest::Peer({"relay-seal", "--key", key_text, "--sid", "258", "--counter", "1",
                                               "--side", "0", "--data", "from python"}));
  ASSERT_TRUE(sealed.ok());
  // The peer prints JSON whose nonce and ct fields are base64url text.
  auto nonce = base::Base64URLDecode(base::GetString(*sealed, "nonce"));
  auto ct = base::Base64URLDecode(base::GetString(*sealed, "ct"));
  EXPECT_EQ(*dec->Decrypt(*ct, *nonce), "from python");

  auto mine = *enc->Encrypt("from c++");
  // The reverse direction: the peer opens a serving-side message with the same key and prints the
  // plaintext.
  EXPECT_EQ(e2etest::Peer({"relay-open", "--key", key_text, "--nonce", base::Base64URLEncode(NonceText(mine.nonce)),
                           "--ct", base::Base64URLEncode(mine.sealed)}),
            "from c++");
}

}  // namespace
