/*
 * Covers the on-disk key handling for the host's end-to-end encryption. LoadOrCreateKeypair
 * creates the key folder and a raw 32-byte key file with private modes. It reloads the same key
 * later, sets aside files of the wrong length with a warning, and uses stored bytes unchanged.
 * Public keys are parsed as URL-safe unpadded base64 and fingerprinted from their first bytes. The
 * authorized-clients file is a line list that trusts any key while it has no entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "e2e/keys.h"
#include "testutil.h"

namespace {

using e2etest::ModeOf;
using e2etest::TempDir;

TEST(KeyFile, CreatedInMissingFolderWithModesAndReloaded) {
  TempDir tmp;
  const std::string dir = tmp / "a/b";
  auto key = e2e::LoadOrCreateKeypair(dir);
  ASSERT_TRUE(key.ok()) << key.error().message();
  // Both the missing parent and the key folder are created with mode 0700, and the key file with
  // 0600.
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/e2e_key"), 0600u);
  auto raw = base::ReadFile(dir + "/e2e_key");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 32u);
  // The file holds the 32 private bytes raw, with no encoding or header.
  EXPECT_EQ(*raw, std::string(e2e::AsView(key->bytes())));

  auto again = e2e::LoadOrCreateKeypair(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->bytes(), key->bytes());
  EXPECT_EQ(e2e::PublicKeyBase64(*again), e2e::PublicKeyBase64(*key));
}

TEST(KeyFile, WrongLengthIsMovedAsideAndLogged) {
  // Lengths 0, 31 and 33 are the empty case and one byte either side of the required 32.
  for (size_t len : {0u, 31u, 33u}) {
    SCOPED_TRACE(len);
    TempDir tmp;
    const std::string old(len, '\x5a');
    // WriteFileAtomic returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(base::WriteFileAtomic(tmp / "e2e_key", old, 0600));
    std::vector<std::string> lines;
    std::mutex mu;
    // Log lines are collected under a lock. The sink is cleared right after the load so that the
    // lambda, which captures these locals, is never left installed after they go away.
    base::SetLogSink([&](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    });
    auto key = e2e::LoadOrCreateKeypair(tmp.path());
    base::SetLogSink(nullptr);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(base::ReadFile(tmp / "e2e_key")->size(), 32u);

    // The old file is kept beside it, byte for byte.
    int kept = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
      auto name = e.path().filename().string();
      // The replaced file must be renamed with this prefix, not deleted. Exactly one such copy
      // must exist, matching the old contents.
      if (base::HasPrefix(name, "e2e_key.corrupt-")) {
        ++kept;
        EXPECT_EQ(*base::ReadFile(e.path().string()), old);
      }
    }
    EXPECT_EQ(kept, 1);
    bool warned = false;
    for (auto& l : lines) warned |= l.find("e2e: WARNING: key file") != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

TEST(KeyFile, ThirtyTwoUnclampedBytesAreUsedAsTheyAreAndMatchAnIndependentPeer) {
  TempDir tmp;
  // A key made by the Python peer: our public key from its private bytes must
  // equal the public key it computed.
  auto kp = base::ParseJSON(e2etest::Peer({"keygen"}));
  ASSERT_TRUE(kp.ok());
  auto priv = base::Base64URLDecode(base::GetString(*kp, "private"));
  ASSERT_TRUE(priv.ok());
  ASSERT_FALSE(base::WriteFileAtomic(tmp / "e2e_key", *priv, 0600));
  auto key = e2e::LoadOrCreateKeypair(tmp.path());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(e2e::PublicKeyBase64(*key), base::GetString(*kp, "public"));

  // All-0xff bytes (never clamped) are kept as stored.
  ASSERT_FALSE(base::WriteFileAtomic(tmp / "e2e_key", std::string(32, '\xff'), 0600));
  auto raw = e2e::LoadOrCreateKeypair(tmp.path());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::string(e2e::AsView(raw->bytes())), std::string(32, '\xff'));
  EXPECT_EQ(*base::ReadFile(tmp / "e2e_key"), std::string(32, '\xff'));
}

TEST(PublicKeyText, ParseTable) {
  const std::string raw32(32, '\x01');
  const std::string url = base::Base64URLEncode(raw32);
  ASSERT_EQ(url.size(), 43u);
  // Standard base64 of 0xfb bytes uses '+' or '/'. Taking 43 characters removes the padding, so
  // this case differs from valid text only in the alphabet.
  const std::string with_plus = base::Base64Encode(std::string(32, '\xfb'));  // contains '+' or '/'
  struct Case {
    std::string text;
    bool ok;
    std::string prefix;
  } cases[] = {
      {url, true, ""},
      {url.substr(0, 20) + "\r\n" + url.substr(20), true, ""},
      {base::Base64Encode(raw32), false, "decode public key: "},  // standard, padded
      {with_plus.substr(0, 43), false, "decode public key: "},
      {base::Base64URLEncode(std::string(31, '\x01')), false, "invalid X25519 public key"},
      {base::Base64URLEncode(std::string(33, '\x01')), false, "invalid X25519 public key"},
      {"", false, "invalid X25519 public key"},
      {"not base64 at all!", false, "decode public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pk = e2e::ParsePublicKey(c.text);
    // The streamed message is only evaluated when the check fails, and that only happens when ok
    // differs, so error() is read on a failed result.
    EXPECT_EQ(pk.ok(), c.ok) << pk.error().message();
    if (c.ok) {
      EXPECT_EQ(std::string(pk->view()), raw32);
    } else {
      EXPECT_TRUE(base::HasPrefix(pk.error().message(), c.prefix)) << pk.error().message();
    }
  }
}

TEST(PublicKeyText, FingerprintIsFirstFourBytesInLowerHex) {
  for (int i = 0; i < 20; ++i) {
    auto key = e2e::PrivateKey::Generate();
    ASSERT_TRUE(key.ok());
    auto fp = e2e::Fingerprint(*key);
    ASSERT_EQ(fp.size(), 8u);
    // The fingerprint is the first 4 public-key bytes as 8 lowercase hex digits, and its text form
    // must parse back to the same bytes.
    EXPECT_EQ(fp, base::HexEncode(key->public_key().view().substr(0, 4)));
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(e2e::ParsePublicKey(e2e::PublicKeyBase64(*key))->bytes, key->public_key().bytes);
  }
}

TEST(AuthorizedClients, FileRulesAndTrustOnFirstUse) {
  TempDir tmp;
  const std::string dir = tmp.path();
  // No file: every key counts as known.
  EXPECT_TRUE(e2e::LoadAuthorizedClients(dir).empty());
  EXPECT_TRUE(e2e::IsAuthorizedClient(dir, "anything"));
  // An empty key writes nothing.
  EXPECT_FALSE(e2e::AddAuthorizedClient(dir, ""));
  EXPECT_FALSE(base::FileExists(tmp / "e2e_authorized_clients"));

  EXPECT_FALSE(e2e::AddAuthorizedClient(dir, "keyA"));
  // A second add of the same key does not append a duplicate line.
  EXPECT_FALSE(e2e::AddAuthorizedClient(dir, "keyA"));
  EXPECT_EQ(*base::ReadFile(tmp / "e2e_authorized_clients"), "keyA\n");
  EXPECT_EQ(ModeOf(tmp / "e2e_authorized_clients"), 0600u);
  EXPECT_TRUE(e2e::IsAuthorizedClient(dir, "keyA"));
  EXPECT_FALSE(e2e::IsAuthorizedClient(dir, "keyB"));

  // Given with white space: not found, appended as given, counted once.
  EXPECT_FALSE(e2e::AddAuthorizedClient(dir, " keyA "));
  EXPECT_EQ(*base::ReadFile(tmp / "e2e_authorized_clients"), "keyA\n keyA \n");
  EXPECT_EQ(e2e::LoadAuthorizedClients(dir), (std::set<std::string>{"keyA"}));

  // CRLF line ends and blank lines.
  ASSERT_FALSE(base::WriteFileAtomic(tmp / "e2e_authorized_clients", "k1\r\n\r\n\n  k2\t\r\nk3", 0600));
  EXPECT_EQ(e2e::LoadAuthorizedClients(dir), (std::set<std::string>{"k1", "k2", "k3"}));
  EXPECT_TRUE(e2e::IsAuthorizedClient(dir, "k2"));

  // An empty file also means trust on first use.
  ASSERT_FALSE(base::WriteFileAtomic(tmp / "e2e_authorized_clients", "\n\n", 0600));
  EXPECT_TRUE(e2e::IsAuthorizedClient(dir, "zzz"));

  // A missing folder cannot be appended to.
  auto err = e2e::AddAuthorizedClient(tmp / "missing", "k");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "open authorized clients: ")) << err.message();
}

}  // namespace
