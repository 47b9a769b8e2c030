/*
 * Computes HMAC-SHA256 signatures and checks the key, signature list and timestamp of a Standard
 * Webhooks delivery. One helper makes the raw digest, which computeHMAC256 writes as hex and
 * computeStandardWebhookSignature as base64. The bytes from decodeStandardWebhookSigningKey are
 * the kind of key the latter takes, and its result has the form matchesAnyStandardWebhookSignature
 * compares with. No state is kept between calls.
 */
#include "statestore/WebhookSignatures.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include "statestore/StoreHelpers.h"

namespace brasklet::statestore {
namespace {

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer all the same.
  static const char emptyKey = 0;
  const char* keyData = key.empty() ? &emptyKey : key.data();
  HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  // The digest is raw bytes that may include zeros, so its length is passed along.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so differing sizes are settled here. For equal
  // sizes its time does not depend on where the texts differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The body comes first here but the key first in hmacSHA256; both are string views, so the
// compiler would not notice a swap.
std::string computeHMAC256(std::string_view body, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = hmacSHA256(key, body);
  std::string out;
  out.reserve(digest.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into kHex. Byte
  // 0xa7 gives "a7".
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::optional<std::string> decodeBase64Strict(std::string_view text) {
  // EVP_DecodeBlock is lenient (it skips surrounding blanks and ignores padding), so the shape is checked
  // here first and the padding bytes it leaves in its output are cut afterwards.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // In "QQ=Q" this counts one padding character although the text ends in a letter; the loop below
  // then meets the '=' at index 2 and refuses the text.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as data: "QQ==" gives 3 bytes, of which 3 - 2 = 1 is kept.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// After the prefix the rest must be valid base64, or there is no key. Without it, a text that
// happens to decode is decoded ("abcd" becomes three bytes) and any other, such as "abc", is the
// key as it stands.
std::optional<std::string> decodeStandardWebhookSigningKey(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  if (secret.starts_with(kStandardWebhookSecretPrefix)) {
    return decodeBase64Strict(secret.substr(kStandardWebhookSecretPrefix.size()));
  }
  if (auto decoded = decodeBase64Strict(secret)) return decoded;
  return std::string(secret);
}

std::string computeStandardWebhookSignature(std::string_view key, std::string_view content) {
  std::string digest = hmacSHA256(key, content);
  // A 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters. EVP_EncodeBlock also writes a
  // closing zero, which lands on the string's own terminator.
  std::string out(4 * ((digest.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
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
    // Entries of another version or without a comma are passed over, so one usable "v1" entry
    // among them is enough.
    if (item.substr(0, comma) != "v1") continue;
    if (constantTimeEquals(item.substr(comma + 1), expected)) return true;
  }
  return false;
}

bool isStandardWebhookTimestampFresh(std::string_view timestamp, Time now) {
  std::string_view text = trimSpace(timestamp);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is stripped by hand and "+-5" must be
    // refused here.
    if (text.empty() || text.front() == '-') return false;
  }
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, 10);
  // The end check refuses trailing characters, as in "123abc"; the error code covers numbers
  // beyond 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  // In 128 bits the difference in nanoseconds cannot overflow for any 64-bit count of seconds.
  __int128 nowNanos = now.time_since_epoch().count();
  __int128 diff = nowNanos - static_cast<__int128>(seconds) * 1'000'000'000;
  if (diff < 0) diff = -diff;
  // The window reaches equally far into past and future, and its exact edge still counts as fresh.
  return diff <= static_cast<__int128>(kStandardWebhookToleranceSeconds) * 1'000'000'000;
}

}  // namespace brasklet::statestore
