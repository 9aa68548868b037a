/*
 * Attaches the driver's domain, code and message to an error as a payload, which the duplicate-key
 * test later reads back; the no-documents test matches a sentinel instead.
 */
#include "api/pkg/mongo/errors.h"

#include <utility>

namespace tagstore::mongo {

const berrors::Error ErrNoDocuments = berrors::Error::New("mongo: no documents in result");
const berrors::Error ErrUnavailable = berrors::Error::New("mongo: server unavailable");
const berrors::Error ErrClientDisconnected = berrors::Error::New("mongo: client is disconnected");

berrors::Error NewClientError(std::uint32_t domain, std::uint32_t code, std::string message) {
  // Copied first because the message is used twice, as the error's text and in the payload, and
  // both uses move.
  std::string text = message;
  return berrors::Error::WithPayload(std::move(text),
                                     ClientError{domain, code, std::move(message)});
}

const ClientError* AsClientError(const berrors::Error& err) { return err.Payload<ClientError>(); }

bool IsNoDocuments(const berrors::Error& err) { return berrors::Is(err, ErrNoDocuments); }

bool IsDuplicateKey(const berrors::Error& err) {
  const ClientError* e = AsClientError(err);
  // An error without driver details yields null and counts as no duplicate.
  return e != nullptr && (e->code == 11000 || e->code == 11001 || e->code == 12582);
}

}  // namespace tagstore::mongo
