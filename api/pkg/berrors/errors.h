// Error values of the library.
//
// An `Error` is a cheap, immutable value: empty means success, otherwise it holds a text and,
// optionally, the error it wraps. Failures are classified by identity through the wrapping
// chain (`Is`), never by their text. The classification values below are created once and
// never change.
#ifndef API_PKG_BERRORS_ERRORS_H_
#define API_PKG_BERRORS_ERRORS_H_

#include <any>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "api/pkg/mongo/bson/objectid.h"

namespace tagstore::berrors {

class Error {
 public:
  // Success.
  Error() = default;

  // A new root error with the given text. Two calls give two distinct errors, even with equal
  // texts.
  [[nodiscard]] static Error New(std::string text);

  // A new root error that also carries a payload of any copyable type; a layer that turns a
  // foreign failure into an `Error` (the database driver, for example) keeps its details here.
  [[nodiscard]] static Error WithPayload(std::string text, std::any payload);

  // A new error that wraps `inner`; its text is "%w: %s", the inner text, ": " and `detail`.
  // Wrapping success yields success.
  [[nodiscard]] static Error Wrap(const Error& inner, std::string_view detail);

  // As Wrap, and the new error carries `payload` (see WithPayload).
  [[nodiscard]] static Error Wrap(const Error& inner, std::string_view detail, std::any payload);

  // True for a failure.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  [[nodiscard]] bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for success.
  [[nodiscard]] const std::string& Text() const noexcept;

  // The wrapped error, or success at the end of the chain.
  [[nodiscard]] Error Unwrap() const;

  // The payload of the first error in the chain whose payload is a `T`, or null.
  template <class T>
  [[nodiscard]] const T* Payload() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

  // Identity: the same error object (or both success). Texts are never compared.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> wrapped;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend bool Is(const Error& err, const Error& target) noexcept;

  std::shared_ptr<const Node> node_;
};

// Whether `err` is `target` or wraps it at any depth. Success is nothing's descendant, and
// nothing descends from success.
[[nodiscard]] bool Is(const Error& err, const Error& target) noexcept;

std::ostream& operator<<(std::ostream& os, const Error& err);

// The classification values.
extern const Error ErrNotImlemented;  // "notImplemented"
extern const Error ErrNoData;         // "noData"
extern const Error ErrInvalidArg;     // "invalidArgError"
extern const Error ErrDataConflict;   // "DataConflict"
extern const Error ErrAccessDenied;   // "accessDenied"

// The same value as ErrNotImlemented, under its correct spelling: either name matches the
// errors of NotImplemented.
inline const Error& ErrNotImplemented = ErrNotImlemented;

// Two kinds of ErrDataConflict, each a value that wraps it, so that berrors::Is(err,
// ErrDataConflict) holds for both and each is told apart by its own identity:
//
// A conditional write whose precondition no longer holds: the object is no longer in the
// version the caller read, so nothing was written. Read again, and decide again.
extern const Error ErrPreconditionFailed;  // "DataConflict: precondition_failed"
// A write refused because another object of the organization already has this name, under a
// store's rule of unique names. It names neither that object nor anything of it.
extern const Error ErrNameTaken;  // "DataConflict: name_taken"

// An operation was called on a store that holds nothing to work with: one that was
// default-constructed, moved from, or returned by a failed Create. A programming error of the
// caller, reported instead of a crash.
extern const Error ErrStoreNotMade;  // "storeNotMade"

// Constructors that attach a detail to one of the values, in the "%w: %s" form.
[[nodiscard]] Error NotImplemented(std::string_view msg);
[[nodiscard]] Error NoData(std::string_view msg);
[[nodiscard]] Error InvalidArgument(std::string_view msg);
[[nodiscard]] Error DataConflict(std::string_view msg);

// ErrStoreNotMade, naming the operation that was called:
// "storeNotMade: <operation>: the store was default-constructed, moved from, or returned by a
// failed Create".
[[nodiscard]] Error StoreNotMade(std::string_view operation);

// A refusal of `action` on an object of kind `object` (as a rule a collection name):
// "accessDenied: cannot <action> object of type '<object>'", followed by
// " with ID '<24 hex digits>'" unless `objectRef` is the nil identifier.
[[nodiscard]] Error AccessDenied(std::string_view object, std::string_view action,
                                 const bson::ObjectID& objectRef);

}  // namespace tagstore::berrors

#endif  // API_PKG_BERRORS_ERRORS_H_
