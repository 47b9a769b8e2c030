// The webhook credential checks, against vectors computed outside this code (RFC 4231, the Standard Webhooks
// example, python3 hmac / openssl dgst for the rest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Encoding.h"
#include "statestore/StoreTestSupport.h"
#include "webhook/CredentialCheck.h"
#include "webhook/WebhookSignatures.h"

namespace brasklet::webhook {
namespace {

using statestore::testing::StoreTest;
using statestore::testing::UnixSeconds;

// Arguments are message first, then key; the result is lower-case hex. The 131-byte key is longer
// than SHA-256's 64-byte block, so HMAC must hash it before use, a branch the two shorter keys do
// not reach.
TEST(WebhookSignatures, HMACMatchesRFC4231Vectors) {
  EXPECT_EQ(computeHMAC256("Hi There", std::string(20, '\x0b')),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(computeHMAC256("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(computeHMAC256("Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa')),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The signed content is id, timestamp and body joined by dots. The key is the Base64 part after
// the prefix, decoded to raw bytes, and the signature is Base64 too, not hex as in computeHMAC256.
TEST(WebhookSignatures, StandardWebhooksExample) {
  auto key = decodeStandardWebhookSigningKey("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key);
  EXPECT_EQ(computeStandardWebhookSignature(*key, R"(msg_p5jXN8AQM9LWM0D4loKWxJek.1614265330.{"test": 2432232314})"),
            "g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

// The prefix decides how strict decoding is. With it, bad Base64 yields no key at all; without it,
// a secret that does not decode is used as its own bytes. An empty secret has no key, while a bare
// prefix has an empty one, so callers must keep nullopt and "" apart.
TEST(WebhookSignatures, SigningKeyDecoding) {
  struct Case {
    std::string secret;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {"whsec_aGVsbG8=", "hello"},
           {"whsec_aGVsbG8", std::nullopt},       // padding missing
           {"whsec_not base64!", std::nullopt},  // not Base64 at all
           {"whsec_", ""},
           {"aGVsbG8=", "hello"},                 // Base64 without prefix is decoded
           {"second-token-bbbb", "second-token-bbbb"},  // not Base64: its own bytes
           {"ab=c", "ab=c"},
       }) {
    EXPECT_EQ(decodeStandardWebhookSigningKey(c.secret), c.key) << c.secret;
  }
}

// One matching entry anywhere in the blank-separated list is enough, so wrong entries before it do
// no harm. An entry counts only if it starts with exactly "v1,": another version, an upper-case V,
// a missing prefix or a blank before the comma all fail.
TEST(WebhookSignatures, SignatureListMatching) {
  const std::string good = "g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=";
  struct Case {
    std::string list;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"v1," + good, true},
           {"v1,wrongwrongwrongwrongwrongwrongwrongwrong123= v1," + good, true},
           {"\t v1,AAAA \n v1," + good + "  ", true},
           {"v2," + good, false},
           {"V1," + good, false},
           {good, false},
           {"v1," + good + "x", false},
           {"v1 ," + good, false},
           {"", false},
       }) {
    EXPECT_EQ(matchesAnyStandardWebhookSignature(c.list, good), c.match) << c.list;
  }
}

// The limit is 300 s on either side, inclusive. The last two rows guard the arithmetic: one number
// does not fit 64 bits, and the other is the smallest 64-bit value, where subtracting it from the
// clock would overflow.
TEST(WebhookSignatures, TimestampToleranceIsInclusiveBothWays) {
  const Time now = UnixSeconds(1'700'000'000);
  struct Case {
    std::string timestamp;
    bool fresh;
  };
  for (const auto& c : std::vector<Case>{
           {"1700000000", true},
           {"1699999700", true},   // 300 s old
           {"1699999699", false},  // 301 s old
           {"1700000300", true},   // 300 s ahead
           {"1700000301", false},  // 301 s ahead
           {"  1700000000\t", true},
           {"+1700000000", true},
           {"abc", false},
           {"", false},
           {"17000000.5", false},
           {"-1700000000", false},
           {"99999999999999999999", false},
           {"-9223372036854775808", false},
       }) {
    EXPECT_EQ(isStandardWebhookTimestampFresh(c.timestamp, now), c.fresh) << c.timestamp;
  }
  // Sub-second parts of the clock count: 300.5 s is outside.
  EXPECT_FALSE(isStandardWebhookTimestampFresh("1699999700", now + std::chrono::milliseconds(500)));
}

TEST(WebhookSignatures, ConstantTimeEqualsNeedsEqualLengths) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abc "));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// The checks on the tokens a real store hands out; the clock stands at 1700000000.
class CredentialTest : public StoreTest {
 protected:
  // The variable must be set before the store opens, because the tokens come from the opened
  // store. Clearing the sink last drops the lines written while opening, so tests can count just
  // those of the checks.
  void OpenWithSecret(const std::string& secret) {
    env.Set("BRASKLET_WEBHOOK_SECRET", secret);
    store = OpenStore(clock);
    ASSERT_TRUE(store);
    check.emplace(*store, Logger(sink, LogLevel::Debug), clock);
    sink->Clear();
  }
  bool Token(const std::string& t) { return check->IsWebhookTokenValid(ctx, job, t).value(); }
  bool Hex(const std::string& sig, const std::string& body) {
    return check->IsWebhookSignatureValid(ctx, job, sig, body).value();
  }
  bool Standard(const std::string& id, const std::string& ts, const std::string& sigs, const std::string& body) {
    return check->IsWebhookStandardSignatureValid(ctx, job, id, ts, sigs, body).value();
  }

  // The precomputed signatures below hold for exactly these bytes; changing the body means
  // computing them again.
  static constexpr const char* kBody = R"({"ref":"refs/heads/main","repository":{"full_name":"org/repo"}})";
  // python3: hmac.new(b'second-token-bbbb', body, sha256).hexdigest()
  static constexpr const char* kSecondTokenHex = "d95968d7f1e4222747be4b73683d14fd83d9234296aa1a5c9f955cbb0ae2dda3";
  // python3: b64encode(hmac.new(b'second-token-bbbb', b'msg_1.1700000000.' + body, sha256).digest())
  static constexpr const char* kSecondTokenStandard = "RYlQv0sQl52657YDsrYhsXSqm5R2JGm5NAzqdVErIDg=";

  // Stands at the very timestamp that kSecondTokenStandard was signed with, so that signature is
  // fresh.
  brasklet::testing::ManualClock clock{UnixSeconds(1'700'000'000)};
  statestore::RenovateJobIdentifier job{"default"};
  std::unique_ptr<statestore::SQLiteStore> store;
  // Filled by OpenWithSecret, since it needs an open store. Declared after store, so it is
  // destroyed first.
  std::optional<CredentialCheck> check;
};

// The second token is tried first to show that the whole list is searched. Blanks are trimmed from
// the configured list but not from what is presented.
TEST_F(CredentialTest, TokensCompareExactly) {
  OpenWithSecret("first-token-aaaa, second-token-bbbb");
  EXPECT_TRUE(Token("second-token-bbbb"));
  EXPECT_TRUE(Token("first-token-aaaa"));
  EXPECT_FALSE(Token("first-token-aaaa "));
  EXPECT_FALSE(Token("FIRST-TOKEN-AAAA"));
  EXPECT_FALSE(Token(""));
}

TEST_F(CredentialTest, HexSignaturesOverExactBody) {
  OpenWithSecret("first-token-aaaa, second-token-bbbb");
  EXPECT_TRUE(Hex(kSecondTokenHex, kBody));
  EXPECT_TRUE(Hex("31eac9deed0f0fefe04a0adfdd2ec1bd054898ffbfb6621e9af36ee6244f2318", kBody));  // first token
  std::string upper = kSecondTokenHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The comparison is on text, not on decoded bytes, so upper-case hex of the right digest fails.
  // The "sha256=" prefix is not stripped at this level either.
  EXPECT_FALSE(Hex(upper, kBody));
  EXPECT_FALSE(Hex(std::string("sha256=") + kSecondTokenHex, kBody));
  EXPECT_FALSE(Hex(std::string(kSecondTokenHex) + " ", kBody));
  std::string changed = kBody;
  // Index 10 is the "f" of "refs", so the body stays the same length and differs in one byte.
  changed[10] = 'X';
  EXPECT_FALSE(Hex(kSecondTokenHex, changed));
}

TEST_F(CredentialTest, StandardSignatures) {
  OpenWithSecret("first-token-aaaa, second-token-bbbb");
  EXPECT_TRUE(Standard("msg_1", "1700000000", std::string("v1,") + kSecondTokenStandard, kBody));
  EXPECT_TRUE(Standard("msg_1", "1700000000", std::string("v1,bm9wZQ== v1,") + kSecondTokenStandard, kBody));
  EXPECT_FALSE(Standard("msg_1", "1700000000", std::string("v2,") + kSecondTokenStandard, kBody));
  // The id is part of the signed content, so a signature made for msg_1 does not hold for msg_2.
  EXPECT_FALSE(Standard("msg_2", "1700000000", std::string("v1,") + kSecondTokenStandard, kBody));
  EXPECT_FALSE(Standard("", "1700000000", std::string("v1,") + kSecondTokenStandard, kBody));
  EXPECT_FALSE(Standard("msg_1", "1700000000", "", kBody));
  // None of the calls above wrote a line, whether accepted or refused; only a timestamp outside
  // the tolerance is logged.
  EXPECT_TRUE(sink->Lines().empty());

  // The timestamp is signed as presented: surrounding blanks pass the freshness test but change the content.
  EXPECT_FALSE(Standard("msg_1", " 1700000000", std::string("v1,") + kSecondTokenStandard, kBody));
  // Still no line, which shows that the timestamp passed as fresh and the signature was what
  // failed.
  EXPECT_TRUE(sink->Lines().empty());

  // One timestamp 301 s old, one that is no number and one empty: each gives a single INFO line
  // carrying the timestamp as it was presented.
  for (std::string stale : {"1699999699", "abc", ""}) {
    sink->Clear();
    EXPECT_FALSE(Standard("msg_1", stale, std::string("v1,") + kSecondTokenStandard, kBody));
    auto lines = LogsWithMessage("rejecting webhook: signature timestamp outside tolerance");
    ASSERT_EQ(lines.size(), 1u) << stale;
    EXPECT_EQ(lines[0]["level"], "INFO");
    EXPECT_EQ(lines[0]["timestamp"], stale);
  }
}

// Blank entries are dropped, which leaves no token. The signatures below are made with an empty
// key, so they would pass if a blank entry were kept as an empty secret.
TEST_F(CredentialTest, SecretWithoutTokensAcceptsNothing) {
  OpenWithSecret(" , ,");
  EXPECT_FALSE(Token(""));
  EXPECT_FALSE(Token(","));
  EXPECT_FALSE(Hex(computeHMAC256(kBody, ""), kBody));
  std::string content = std::string("msg_1.1700000000.") + kBody;
  EXPECT_FALSE(Standard("msg_1", "1700000000", "v1," + computeStandardWebhookSignature("", content), kBody));
}

// Forty hex digits are also valid Base64, since the length is a multiple of four, and decode to 30
// bytes. Standard signatures use those 30 bytes, while the hex signature and the token comparison
// use the text itself.
TEST_F(CredentialTest, GeneratedHexSecretSignsInItsDecodedForm) {
  const std::string secret = "0123456789abcdef0123456789abcdef01234567";
  OpenWithSecret(secret);
  // python3: b64encode(hmac.new(b64decode(secret), b'msg_1.1700000000.' + body, sha256).digest())
  EXPECT_TRUE(Standard("msg_1", "1700000000", "v1,DG6w7JtqhTLIeyKFYE5U09AMticJ9QQgZ4Fy6ClCF4A=", kBody));
  // python3: hmac.new(secret.encode(), body, sha256).hexdigest()
  EXPECT_TRUE(Hex("38a10b16fbf75e6a31a3d6238612746407719f424bcc4d6265c0abfb294bfbcd", kBody));
  EXPECT_TRUE(Token(secret));
}

TEST_F(CredentialTest, BadPrefixedKeyStillServesAsTokenAndHexKey) {
  const std::string secret = "whsec_not*base64";
  OpenWithSecret(secret);
  EXPECT_TRUE(Token(secret));
  EXPECT_TRUE(Hex(computeHMAC256(kBody, secret), kBody));
  // Whatever is presented, no Standard Webhooks signature can match a key that does not decode.
  std::string content = std::string("msg_1.1700000000.") + kBody;
  // Neither the secret's own bytes nor an empty key may stand in for the key that failed to
  // decode.
  EXPECT_FALSE(Standard("msg_1", "1700000000", "v1," + computeStandardWebhookSignature(secret, content), kBody));
  EXPECT_FALSE(Standard("msg_1", "1700000000", "v1," + computeStandardWebhookSignature("", content), kBody));
}

}  // namespace
}  // namespace brasklet::webhook
