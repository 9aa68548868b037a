// Version: which state of a stored object a read found, for a write that must apply only to
// that state (a conditional write).
#ifndef API_PKG_DB_STORABLE_VERSION_H_
#define API_PKG_DB_STORABLE_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"

namespace tagstore::storable {

// An opaque token of a stored document's content: a 64-bit digest of the document's bytes as
// the server returned them (FNV-1a a word at a time, then a final mix). Every write changes what it
// stores, the modification time included, so two reads return the same version only when they found
// the same document. Nothing is stored for it: documents keep their keys.
//
// Its text forms travel to a client and back and are read again with Parse: Hex(), the bare
// digits, and ETag(), the same digits quoted as an HTTP entity tag. A default-constructed
// Version is unset: no document was read.
//
// A digest, not a security boundary: it tells a changed document from the one read, not a
// document crafted to collide with it.
class Version {
 public:
  // Unset.
  constexpr Version() = default;

  // The version of `doc`, as read from the server.
  [[nodiscard]] static Version Of(bson::DocumentView doc) noexcept;

  // The version that Hex() or ETag() wrote: exactly 16 lowercase hexadecimal digits, bare,
  // in double quotes ("..."), or in the weak form W/"..." that a proxy makes of a strong tag
  // it re-encodes (the version is the same either way; a service that must refuse weak tags
  // in If-Match tells them by their "W/" itself). Anything else is ErrInvalidArg, "*" and
  // a list of tags included: those are the service's to take apart.
  [[nodiscard]] static berrors::Result<Version> Parse(std::string_view text);

  [[nodiscard]] constexpr bool IsSet() const noexcept { return set_; }

  // 16 lowercase hexadecimal digits; empty when unset.
  [[nodiscard]] std::string Hex() const;

  // The strong HTTP entity tag: Hex() in double quotes, "4b9952b9d52fbb61", ready for an ETag
  // header; empty when unset.
  [[nodiscard]] std::string ETag() const;

  friend constexpr bool operator==(const Version&, const Version&) = default;

 private:
  constexpr explicit Version(std::uint64_t digest) : digest_(digest), set_(true) {}

  std::uint64_t digest_ = 0;
  bool set_ = false;
};

}  // namespace tagstore::storable

#endif  // API_PKG_DB_STORABLE_VERSION_H_
