// Page: one page of a keyset-paged listing, its options, and the cursor that continues it.
#ifndef API_PKG_BUTIL_DB_AUTH_PAGE_H_
#define API_PKG_BUTIL_DB_AUTH_PAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/value.h"

namespace tagstore::butil::db::auth {

// The largest page a keyset-paged listing serves; a larger page size is refused.
inline constexpr std::int64_t kMaxPageSize = 1000;

// How many objects of a listing's selection an account may act on. `Exact` false: the count
// stopped at the cap on examined objects (PageOptions::MaxExamined) of a listing decided
// object by object, and `Count` is how many of the examined ones were allowed: a lower
// bound, never a guess.
struct ReadableTotal {
  std::int64_t Count = 0;
  bool Exact = true;

  friend bool operator==(const ReadableTotal&, const ReadableTotal&) = default;
};

// One page of a keyset-paged listing, in ascending identifier order.
//
// `HasMore` false: the listing has been walked to its end; `NextCursor` is empty.
// `HasMore` true: the walk stopped before the end, and `NextCursor` continues right after the
// last object it passed: the page's last object or a denied one after it. Either the page is
// full and one more allowed object was seen (the next page starts with it, decided again), or
// the call reached its cap on examined objects first: then `Items` may be short or even empty,
// and the following page may turn out empty and final.
//
// `Items` may also be short when an object changed between the decision and the read (moved
// out of the listing's filter, archived against the selection, deleted): it is left out, never
// shown under a filter it no longer matches.
//
// A stored object of the page that cannot be decoded ends the page there: the call returns
// the decoding error, which names the object, together with the objects before it, HasMore
// true and a NextCursor that continues after it. Nothing is skipped silently: the caller sees
// the error and decides whether to go on past the object.
template <class T>
struct Page {
  std::vector<T> Items;
  std::string NextCursor;
  bool HasMore = false;
  // The readable objects of the whole selection, when PageOptions::WithTotal asked for them.
  std::optional<ReadableTotal> Total;
};

// Bounds of the work of one page. ChunkSize and MaxExamined bound a listing decided object by
// object; a planned listing reads the page alone (see GetProtectedPage).
struct PageOptions {
  // Permission records read per round trip, each chunk decided by one batch call of the
  // enforcer. Must be positive.
  std::int64_t ChunkSize = 256;
  // The most permission records examined in one call; see Page for what a call that reaches
  // it returns. Must be positive.
  std::int64_t MaxExamined = 10000;
  // Also count the readable objects of the whole selection (Page::Total): one count on the
  // server when the enforcer plans the listing; otherwise a walk of the selection from its
  // start, decided chunk by chunk and bounded by MaxExamined.
  bool WithTotal = false;
};

// The order of a keyset-paged listing: by one stored key, ties broken by "_id", both in the
// same direction (so that an order and its reverse are mirror images); by "_id" alone when
// `Key` is empty.
struct PageOrder {
  std::string Key;
  bool Descending = false;
  // The selection holds `Key` to one value (an equality): the position after a cursor is then
  // the identifier alone, which bounds an index scan exactly.
  bool KeyPinned = false;

  [[nodiscard]] bool ByID() const noexcept { return Key.empty(); }
  friend bool operator==(const PageOrder&, const PageOrder&) = default;
};

// Where a keyset-paged listing stands: the last object it passed, by its sort key (Null in
// identifier order, or for an object that lacks the key) and its identifier.
struct PagePosition {
  bson::Value Key;
  bson::ObjectID ID;
};

// ErrInvalidArg naming the argument when `pageSize` is not in [1, kMaxPageSize] or an option
// is not positive; success otherwise.
[[nodiscard]] berrors::Error CheckPageRequest(std::int64_t pageSize, const PageOptions& options);

// What a cursor is bound to: a 64-bit fingerprint of the organization, the action, the
// archived selection and the caller's filter document as built (before the archived
// condition is added to it). Stable across processes and builds,
// so a cursor can be handed to another instance of the service.
[[nodiscard]] std::uint64_t PageFingerprint(const bson::ObjectID& organizationRef,
                                            std::string_view action, std::optional<bool> isArchived,
                                            const bson::Document& filter);

// The same, bound to an order as well; identifier order gives PageFingerprint's value.
[[nodiscard]] std::uint64_t PageFingerprint(const bson::ObjectID& organizationRef,
                                            std::string_view action, std::optional<bool> isArchived,
                                            const bson::Document& filter, const PageOrder& order);

// The cursor of GetProtectedPage (kept as it was first made, so that the cursors services hold
// stay valid): a version, the last examined identifier and the fingerprint, as
// "1.<24 hex digits>.<16 hex digits>" (safe in a URL as it is). The fingerprint binds it to
// its listing, not to its position: a cursor whose identifier was changed is taken, and starts
// the walk after that identifier. That is safe because a cursor carries no secret and grants
// nothing: every object is checked again on every call, so a forged or altered cursor only
// moves the starting point.
[[nodiscard]] std::string EncodePageCursor(const bson::ObjectID& after, std::uint64_t fingerprint);

// The identifier to continue after: nothing for an empty cursor (from the start). A cursor
// that is not of this form (an ordered cursor included), or that was made for another
// fingerprint, is ErrInvalidArg.
[[nodiscard]] berrors::Result<std::optional<bson::ObjectID>> DecodePageCursor(
    std::string_view cursor, std::uint64_t fingerprint);

// A cursor of a listing in `order` (GetProtectedPageInOrder), whose last digits are a check
// over the fingerprint and the whole position, so that a cursor whose position was altered, or
// that was made for another listing, is refused:
//   - in identifier order, "3.<24 hex digits>.<16 hex digits>": the identifier and the check;
//   - in the order of a key, "2.<key>.<24 hex digits>.<16 hex digits>", where <key> is the sort
//     key's value (as a one-element BSON document in unpadded base64url).
// Neither is ever taken where EncodePageCursor's form is, nor the other way round. Safe in a
// URL as it is. A check, not a secret: anyone can make a cursor, and every object is decided
// again on every call, so a made-up cursor can only move where a walk starts.
[[nodiscard]] std::string EncodeOrderedCursor(const PagePosition& after, std::uint64_t fingerprint,
                                              const PageOrder& order);

// The position to continue after: nothing for an empty cursor. ErrInvalidArg for a cursor
// that is not of the form EncodeOrderedCursor makes for `order`, was altered, or was made for
// another fingerprint or order.
[[nodiscard]] berrors::Result<std::optional<PagePosition>> DecodeOrderedCursor(
    std::string_view cursor, std::uint64_t fingerprint, const PageOrder& order);

}  // namespace tagstore::butil::db::auth

#endif  // API_PKG_BUTIL_DB_AUTH_PAGE_H_
