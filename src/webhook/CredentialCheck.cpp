/*
 * Decides whether a delivery's credential fits one of the tokens a job accepts. The three checks
 * share one path: fetch the job's tokens from the store, compute what each token would give, and
 * stop at the first match. A failed lookup comes back as an error, while false means that the
 * credential was refused, so callers can tell the two apart.
 */
#include "webhook/CredentialCheck.h"

#include "core/Encoding.h"
#include "http/Middleware.h"
#include "webhook/WebhookSignatures.h"

namespace brasklet::webhook {

Result<bool> CredentialCheck::IsWebhookTokenValid(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                                  std::string_view token) {
  auto tokens = credentials_.WebhookTokens(ctx, job);
  if (!tokens) return Fail(tokens.error());
  for (const auto& entry : *tokens) {
    if (ConstantTimeEqual(token, entry)) return true;
  }
  return false;
}

Result<bool> CredentialCheck::IsWebhookSignatureValid(const Context& ctx, const statestore::RenovateJobIdentifier& job,
                                                      std::string_view signature, std::string_view body) {
  auto tokens = credentials_.WebhookTokens(ctx, job);
  if (!tokens) return Fail(tokens.error());
  for (const auto& entry : *tokens) {
    if (ConstantTimeEqual(signature, computeHMAC256(body, entry))) return true;
  }
  return false;
}

Result<bool> CredentialCheck::IsWebhookStandardSignatureValid(const Context& ctx,
                                                              const statestore::RenovateJobIdentifier& job,
                                                              std::string_view messageId, std::string_view timestamp,
                                                              std::string_view signatures, std::string_view body) {
  if (messageId.empty() || signatures.empty()) return false;
  // Staleness is settled before the token lookup, so an old delivery costs no store access.
  if (!isStandardWebhookTimestampFresh(timestamp, clock_->Now())) {
    logger_.Info("rejecting webhook: signature timestamp outside tolerance",
                 {{"timestamp", http::loggedRequestValue(timestamp)}});
    return false;
  }
  auto tokens = credentials_.WebhookTokens(ctx, job);
  if (!tokens) return Fail(tokens.error());
  std::string content;
  // The 2 extra bytes are the two dots between the three parts.
  content.reserve(messageId.size() + timestamp.size() + body.size() + 2);
  content.append(messageId).append(".").append(timestamp).append(".").append(body);
  for (const auto& entry : *tokens) {
    auto key = decodeStandardWebhookSigningKey(entry);
    // An entry that does not decode to a signing key is skipped, not an error, so a plain token in
    // the list leaves the other entries usable.
    if (!key) continue;
    if (matchesAnyStandardWebhookSignature(signatures, computeStandardWebhookSignature(*key, content))) return true;
  }
  return false;
}

}  // namespace brasklet::webhook
