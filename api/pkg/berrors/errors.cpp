/*
 * An error is a handle to an immutable shared node, and a null handle means success. Wrapping
 * builds a new node that carries the full text and points to the inner node, so the original is
 * left unchanged. Is() follows those links and compares nodes by address, which is why the helpers
 * at the end wrap the shared constants instead of creating errors from text.
 */
#include "api/pkg/berrors/errors.h"

#include <utility>

namespace tagstore::berrors {

// Each call makes a distinct node, so two errors created with the same text do not match under
// Is().
Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}}));
}

Error Error::WithPayload(std::string text, std::any payload) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(payload)}));
}

Error Error::Wrap(const Error& inner, std::string_view detail) {
  return Wrap(inner, detail, std::any());
}

Error Error::Wrap(const Error& inner, std::string_view detail, std::any payload) {
  // Wrapping success yields success, and the detail and payload are dropped, so a result can be
  // wrapped without testing it first.
  if (!inner) return Error();
  std::string text;
  // The 2 is for the ": " separator: "DataConflict" and "name_taken" need 12 + 2 + 10 = 24
  // characters.
  text.reserve(inner.Text().size() + 2 + detail.size());
  text.append(inner.Text()).append(": ").append(detail);
  return Error(
      std::make_shared<const Node>(Node{std::move(text), inner.node_, std::move(payload)}));
}

const std::string& Error::Text() const noexcept {
  // The function returns a reference, so success needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

// The innermost error unwraps to success, which ends a loop over the chain.
Error Error::Unwrap() const { return node_ ? Error(node_->wrapped) : Error(); }

bool Is(const Error& err, const Error& target) noexcept {
  // Success is not a matchable target: even Is(Error(), Error()) is false.
  if (!target.node_) return false;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->wrapped.get()) {
    // Matching runs from the outer error inwards: Is(ErrNameTaken, ErrDataConflict) is true, the
    // reverse is false.
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.Text() : std::string_view("<nil>"));
}

const Error ErrNotImlemented = Error::New("notImplemented");
const Error ErrNoData = Error::New("noData");
const Error ErrInvalidArg = Error::New("invalidArgError");
const Error ErrDataConflict = Error::New("DataConflict");
const Error ErrAccessDenied = Error::New("accessDenied");
const Error ErrStoreNotMade = Error::New("storeNotMade");
// Defined after ErrDataConflict in this file, so they are initialised after it.
const Error ErrPreconditionFailed = Error::Wrap(ErrDataConflict, "precondition_failed");
// Matches ErrDataConflict as well as itself, so code that tells the two apart has to test for this
// one first.
const Error ErrNameTaken = Error::Wrap(ErrDataConflict, "name_taken");

Error NotImplemented(std::string_view msg) { return Error::Wrap(ErrNotImlemented, msg); }
Error NoData(std::string_view msg) { return Error::Wrap(ErrNoData, msg); }
Error InvalidArgument(std::string_view msg) { return Error::Wrap(ErrInvalidArg, msg); }
Error DataConflict(std::string_view msg) { return Error::Wrap(ErrDataConflict, msg); }

Error StoreNotMade(std::string_view operation) {
  std::string detail(operation);
  detail.append(": the store was default-constructed, moved from, or returned by a failed Create");
  return Error::Wrap(ErrStoreNotMade, detail);
}

Error AccessDenied(std::string_view object, std::string_view action,
                   const bson::ObjectID& objectRef) {
  std::string detail;
  detail.append("cannot ").append(action).append(" object of type '").append(object).append("'");
  // A nil ID is left out, giving for example "accessDenied: cannot create object of type 'tags'".
  if (!objectRef.IsZero()) detail.append(" with ID '").append(objectRef.Hex()).append("'");
  return Error::Wrap(ErrAccessDenied, detail);
}

}  // namespace tagstore::berrors
