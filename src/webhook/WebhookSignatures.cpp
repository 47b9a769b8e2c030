/*
 * Computes and checks the HMAC-SHA256 credentials of webhook requests. One helper yields the raw
 * digest, and the two public signature functions differ in how they write it out, as hexadecimal
 * or as Base64. In the Standard Webhooks form a secret is first turned into key bytes, the
 * signature is computed under them, and that Base64 text is what the list search compares. The
 * timestamp check stands apart from these steps.
 */
#include "webhook/WebhookSignatures.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "core/Encoding.h"
#include "core/Text.h"

namespace brasklet::webhook {
namespace {

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer all the same.
  static const char emptyKey = 0;
  const char* keyData = key.empty() ? &emptyKey : key.data();
  HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string computeHMAC256(std::string_view body, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = hmacSHA256(key, body);
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::optional<std::string> decodeStandardWebhookSigningKey(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  if (secret.starts_with(kStandardWebhookSecretPrefix)) {
    return DecodeBase64(secret.substr(kStandardWebhookSecretPrefix.size()));
  }
  // A secret without the prefix that happens to be valid Base64 is used decoded: "abcd" gives
  // three key bytes, not four characters.
  if (auto decoded = DecodeBase64(secret)) return decoded;
  return std::string(secret);
}

std::string computeStandardWebhookSignature(std::string_view key, std::string_view content) {
  return EncodeBase64(hmacSHA256(key, content));
}

bool matchesAnyStandardWebhookSignature(std::string_view list, std::string_view expected) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isBlank(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !isBlank(list[i])) ++i;
    std::string_view item = list.substr(start, i - start);
    if (item.empty()) continue;
    auto comma = item.find(',');
    if (comma == std::string_view::npos) continue;
    // Items of another version are passed over, not refused, so "v2,x v1,y" can still match on y.
    if (item.substr(0, comma) != "v1") continue;
    if (ConstantTimeEqual(item.substr(comma + 1), expected)) return true;
  }
  return false;
}

bool isStandardWebhookTimestampFresh(std::string_view timestamp, Time now) {
  std::string_view text = TrimSpace(timestamp);
  if (!text.empty() && text.front() == '+') {
    // from_chars takes a minus but no plus, so the plus is dropped here; "+-5" must not then pass
    // as -5.
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, 10);
  // The whole text must be consumed: "12x" stops at the x, and a count too large for 64 bits sets
  // ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  // In 128 bits the difference in nanoseconds cannot overflow for any 64-bit count of seconds.
  __int128 nowNanos = now.time_since_epoch().count();
  __int128 diff = nowNanos - static_cast<__int128>(seconds) * 1'000'000'000;
  if (diff < 0) diff = -diff;
  // The fraction of the current second counts: at 1000.5 s the timestamp 700 is 300.5 s away and
  // refused, while 701 passes.
  return diff <= static_cast<__int128>(kStandardWebhookToleranceSeconds) * 1'000'000'000;
}

}  // namespace brasklet::webhook
