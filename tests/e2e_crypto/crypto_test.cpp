/*
 * Checks the host's end-to-end sealing against an independent Python peer, and pins the exact
 * error text returned for each malformed offer or registration. The peer commands run through
 * e2etest::Peer. They seal offers and registrations to a fresh host key, and the peer reopens the
 * host's answer using state it kept in a temp folder. SealOffer rebuilds the client side in C++
 * (ephemeral key, ECDH, HKDF salt, AES seal) so that single fields can be broken for the error
 * table. Registrations reuse that sealing, with the ciphertext placed under encryptedKey.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/crypto.h"
#include "testutil.h"

namespace {

using e2etest::Peer;
using e2etest::TempDir;

e2e::PrivateKey HostKey() {
  auto k = e2e::PrivateKey::Generate();
  EXPECT_TRUE(k.ok());
  return *k;
}

// The client side of a sealed offer, written here in C++ so the error table
// can alter single fields.
base::Json SealOffer(const e2e::PrivateKey& host, const std::string& plaintext) {
  auto eph = e2e::PrivateKey::Generate();
  // Each offer uses a new ephemeral key, so the shared secret differs per offer even for the same
  // host.
  auto secret = eph->SharedSecret(host.public_key());
  // The salt is the ephemeral public key followed by the host public key. The host must derive its
  // key with the same order, or the AES keys differ and opening fails authentication.
  std::string salt(eph->public_key().view());
  salt.append(host.public_key().view());
  auto key = e2e::DeriveAESKey(*secret, salt);
  auto box = e2e::EncryptSDP(plaintext, *key);
  base::Json j = base::Json::object();
  j["type"] = "offer";
  j["encryptedSdp"] = base::Base64URLEncode(box->sealed);
  j["nonce"] = base::Base64URLEncode(box->nonce);
  j["ephemeralPubKey"] = e2e::PublicKeyBase64(*eph);
  j["e2e"] = true;
  return j;
}

TEST(OfferInterop, PythonSealsOfferHostAnswersPythonOpens) {
  TempDir tmp;
  auto host = HostKey();
  const std::string host_pub = e2e::PublicKeyBase64(host);
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";
  const std::string client_key = "cLiEnTkEy_0123456789abcdefghijklmnopqrstuvw";

  // The state folder keeps the peer's ephemeral key between commands, so the later open-answer
  // call can derive the same key the offer used.
  auto offer = Peer({"seal-offer", "--host-key", host_pub, "--sdp", sdp, "--client-key", client_key,
                     "--state", tmp / "state"});
  auto opened = e2e::DecryptOffer(offer, host);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->sdp, sdp);
  EXPECT_EQ(opened->client_key, client_key);

  const std::string answer_sdp = "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\na=answer\r\n";
  // The answer is sealed with the secret and ephemeral key recovered from the offer, which is why
  // the Python peer can open it with its saved state.
  auto answer = e2e::EncryptAnswer(answer_sdp, "answer", opened->shared_secret, opened->ephemeral, host);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  auto aj = base::ParseJSON(*answer);
  ASSERT_TRUE(aj.ok());
  std::vector<std::string> keys;
  for (auto it = aj->begin(); it != aj->end(); ++it) keys.push_back(it.key());
  // The fields are read in iteration order. The check requires they come out in exactly this
  // order, with no ephemeral key in an answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "encryptedSdp", "nonce", "e2e"}));
  EXPECT_EQ((*aj)["type"], "answer");
  EXPECT_EQ((*aj)["e2e"], true);
  // The Python peer checks the key order itself and opens with the offer's key.
  EXPECT_EQ(Peer({"open-answer", "--state", tmp / "state"}, *answer), answer_sdp);

  // Two answers under one secret never share a nonce.
  auto answer2 = e2e::EncryptAnswer(answer_sdp, "answer", opened->shared_secret, opened->ephemeral, host);
  // Sealing the same text twice with the same secret must give a new nonce each time. A repeated
  // nonce under one AES key would break the cipher.
  EXPECT_NE((*aj)["nonce"], (*base::ParseJSON(*answer2))["nonce"]);
}

// With --bare the peer seals only the SDP text, not a JSON object holding sdp and clientKey, so
// the host reports an empty client key.
TEST(OfferInterop, BareDescriptionFromPythonHasNoClientKey) {
  TempDir tmp;
  auto host = HostKey();
  auto offer = Peer({"seal-offer", "--host-key", e2e::PublicKeyBase64(host), "--sdp", "bare sdp text", "--bare",
                     "--state", tmp / "state"});
  auto opened = e2e::DecryptOffer(offer, host);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->sdp, "bare sdp text");
  EXPECT_EQ(opened->client_key, "");
}

TEST(RegistrationInterop, PythonSealedRegistrationOpens) {
  auto host = HostKey();
  const std::string client_key = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
  auto reg = Peer({"seal-registration", "--host-key", e2e::PublicKeyBase64(host), "--client-key", client_key});
  auto got = e2e::DecryptRegistration(reg, host);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, client_key);

  // Another host cannot open it.
  auto other = HostKey();
  auto bad = e2e::DecryptRegistration(reg, other);
  ASSERT_FALSE(bad.ok());
  // A different host key yields a different ECDH secret and AES key, so the tag check fails. The
  // error nests the registration, decrypt and cipher prefixes.
  EXPECT_EQ(bad.error().message(), "decrypt registration: decrypt: cipher: message authentication failed");
}

TEST(OfferErrors, Table) {
  auto host = HostKey();
  const base::Json good = SealOffer(host, R"({"sdp":"S","clientKey":"K"})");
  // Copies the good offer and either replaces one field or, when given the discarded sentinel,
  // removes it, then serializes the result.
  auto with = [&](const char* key, base::Json value) {
    base::Json j = good;
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return base::Marshal(j);
  };
  base::Json drop(base::Json::value_t::discarded);
  // One bit flipped in byte 3 of the ciphertext must make the tag check fail.
  std::string sealed = *base::Base64URLDecode(good["encryptedSdp"].get<std::string>());
  sealed[3] ^= 0x01;
  // Only the first 5 of these 10 bytes are used. That is shorter than any authentication tag, yet
  // it must still fail as an authentication error rather than a length error.
  std::string tag_cut = sealed.substr(0, 10);
  struct Case {
    std::string name;
    std::string payload;
    std::string want;  // exact text, or prefix when it ends in "*"
  } cases[] = {
      {"e2e false", with("e2e", false), "not an E2E offer"},
      {"e2e missing", with("e2e", drop), "not an E2E offer"},
      {"no ephemeral key", with("ephemeralPubKey", drop), "not an E2E offer"},
      {"ephemeral 31 bytes", with("ephemeralPubKey", base::Base64URLEncode(std::string(31, 'k'))),
       "parse ephemeral key: *"},
      {"ephemeral padded", with("ephemeralPubKey", base::Base64Encode(std::string(32, 'k'))),
       "parse ephemeral key: decode public key: *"},
      {"ephemeral all zero", with("ephemeralPubKey", base::Base64URLEncode(std::string(32, '\0'))), "ecdh: *"},
      {"flipped bit", with("encryptedSdp", base::Base64URLEncode(sealed)),
       "decrypt: cipher: message authentication failed"},
      {"shorter than tag", with("encryptedSdp", base::Base64URLEncode(tag_cut.substr(0, 5))),
       "decrypt: cipher: message authentication failed"},
      {"other nonce", with("nonce", base::Base64URLEncode(std::string(12, '\x07'))),
       "decrypt: cipher: message authentication failed"},
      {"nonce 8 bytes", with("nonce", base::Base64URLEncode(std::string(8, '\x07'))), "decode nonce: *"},
      {"nonce 16 bytes", with("nonce", base::Base64URLEncode(std::string(16, '\x07'))), "decode nonce: *"},
      {"nonce empty", with("nonce", ""), "decode nonce: *"},
      {"nonce missing", with("nonce", drop), "decode nonce: *"},
      {"nonce bad base64", with("nonce", "!!!!"), "decode nonce: *"},
      {"ciphertext bad base64", with("encryptedSdp", "a+b/c="), "decode ciphertext: *"},
      {"not json", "{not json", "unmarshal encrypted offer: *"},
      {"json array", "[1,2]", "unmarshal encrypted offer: *"},
      {"e2e wrong type", with("e2e", "yes"), "unmarshal encrypted offer: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e2e::DecryptOffer(c.payload, host);
    ASSERT_FALSE(r.ok());
    // A want ending in '*' is compared as a prefix with the star removed, so the nested library
    // message after it may vary.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), c.want.substr(0, c.want.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // The untouched offer opens.
  auto ok = e2e::DecryptOffer(base::Marshal(good), host);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->sdp, "S");
  EXPECT_EQ(ok->client_key, "K");
}

TEST(OfferPlaintext, JsonWithEmptySdpIsTakenWhole) {
  auto host = HostKey();
  // Each plaintext either is not JSON or lacks a non-empty string sdp. In every case the whole
  // text becomes the SDP and the client key stays empty.
  for (std::string plain : {std::string(R"({"sdp":"","clientKey":"K"})"), std::string(R"({"other":1})"),
                            std::string(R"({"sdp":5})"), std::string("v=0 plain")}) {
    SCOPED_TRACE(plain);
    auto r = e2e::DecryptOffer(base::Marshal(SealOffer(host, plain)), host);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->sdp, plain);
    EXPECT_EQ(r->client_key, "");
  }
}

TEST(RegistrationErrors, Table) {
  auto host = HostKey();
  // A registration is sealed exactly like an offer, so the offer's ciphertext, nonce and ephemeral
  // key are reused under the registration field names.
  base::Json good = SealOffer(host, "client-key-text");
  auto reg = [&](std::string key, std::string nonce, std::string eph) {
    base::Json j = base::Json::object();
    j["encryptedKey"] = key;
    j["nonce"] = nonce;
    j["ephemeralPubKey"] = eph;
    return base::Marshal(j);
  };
  // The fields are converted to strings here, so each case below can replace just one of them.
  const std::string k = good["encryptedSdp"], n = good["nonce"], e = good["ephemeralPubKey"];
  auto ok = e2e::DecryptRegistration(reg(k, n, e), host);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "client-key-text");

  struct Case {
    std::string payload, want;
  } cases[] = {
      {reg("", n, e), "missing registration fields"},
      {reg(k, n, ""), "missing registration fields"},
      {"null", "unmarshal registration: *"},
      {"{", "unmarshal registration: *"},
      {reg(k, n, base::Base64URLEncode(std::string(31, 'x'))), "parse ephemeral key: *"},
      {reg(k, n, base::Base64URLEncode(std::string(32, '\0'))), "ecdh: *"},
      {reg(k, "", e), "decode nonce: *"},
      {reg(k, base::Base64URLEncode("short"), e), "decode nonce: *"},
      {reg("###", n, e), "decode ciphertext: *"},
      {reg(k, base::Base64URLEncode(std::string(12, 'z')), e),
       "decrypt registration: decrypt: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = e2e::DecryptRegistration(c.payload, host);
    ASSERT_FALSE(r.ok());
    // Every want in this table is non-empty, so back() is always defined here.
    if (c.want.back() == '*') {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), c.want.substr(0, c.want.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(KeyDerivation, LabelAndOutputAreFixed) {
  // The HKDF info label is fixed at 19 bytes. Any change to it would stop keys matching those the
  // Python peer derives.
  EXPECT_EQ(e2e::kInfoLabel.size(), 19u);
  // HKDF-SHA256 is deterministic: the same inputs give the same key, another
  // salt another key.
  e2e::KeyBytes secret{};
  secret.fill(7);
  auto a = e2e::DeriveAESKey(secret, std::string(64, 'a'));
  auto b = e2e::DeriveAESKey(secret, std::string(64, 'a'));
  auto c = e2e::DeriveAESKey(secret, std::string(64, 'b'));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

}  // namespace
