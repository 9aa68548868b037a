/*
 * Implements the borrowed view and the owned document on top of libbson. A view may hold no
 * document, so its readers test for null first, while an owned Document keeps an initialised
 * bson_t from construction to destruction. Replacing its content means destroying the old one
 * first, because bson_copy_to and bson_steal overwrite their target without freeing it. FromBytes
 * and FromJSON report bad input as an error beside an empty document.
 */
#include "api/pkg/mongo/bson/document.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace tagstore::bson {
namespace {

// Takes ownership of a string that libbson allocated: the text is copied, then released with
// bson_free, the match for libbson's allocator. Null gives an empty string.
std::string TakeJSON(char* json) {
  if (json == nullptr) return {};
  std::string out(json);
  bson_free(json);
  return out;
}

}  // namespace

bool DocumentView::empty() const noexcept { return doc_ == nullptr || bson_empty(doc_); }

std::optional<std::string> DocumentView::StringAt(const char* key) const {
  bson_iter_t it;
  // The search stops at the first element with this key, so when a key repeats, a later string is
  // not found behind a first element of another type.
  if (doc_ == nullptr || !bson_iter_init_find(&it, doc_, key) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const char* s = bson_iter_utf8(&it, &length);
  // Building from the stored length keeps NUL bytes inside the string.
  return std::string(s, length);
}

std::span<const std::uint8_t> DocumentView::Bytes() const noexcept {
  if (doc_ == nullptr) return {};
  // The span points into the document's own buffer, so changing or destroying the document
  // invalidates it.
  return {bson_get_data(doc_), doc_->len};
}

std::string DocumentView::CanonicalJSON() const {
  if (doc_ == nullptr) return "{ }";
  return TakeJSON(bson_as_canonical_extended_json(doc_, nullptr));
}

std::string DocumentView::RelaxedJSON() const {
  if (doc_ == nullptr) return "{ }";
  return TakeJSON(bson_as_relaxed_extended_json(doc_, nullptr));
}

Document::Document() noexcept { bson_init(&doc_); }

Document::Document(const Document& other) { bson_copy_to(&other.doc_, &doc_); }

Document& Document::operator=(const Document& other) {
  // Without this test, self-assignment would destroy the source before copying it.
  if (this != &other) {
    bson_destroy(&doc_);
    bson_copy_to(&other.doc_, &doc_);
  }
  return *this;
}

// bson_steal moves inline bytes or the heap buffer into `doc_` and leaves `other` invalid, so
// `other` starts over as an empty document (without freeing what it gave away).
Document::Document(Document&& other) noexcept {
  bson_steal(&doc_, &other.doc_);
  bson_init(&other.doc_);
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    bson_destroy(&doc_);
    bson_steal(&doc_, &other.doc_);
    bson_init(&other.doc_);
  }
  return *this;
}

Document::~Document() { bson_destroy(&doc_); }

Document::Document(bson_t* allocated) noexcept { bson_steal(&doc_, allocated); }

Document Document::CopyOf(DocumentView doc) {
  Document out;
  if (doc.get() != nullptr) {
    bson_destroy(&out.doc_);
    bson_copy_to(doc.get(), &out.doc_);
  }
  return out;
}

berrors::Result<Document> Document::FromBytes(std::span<const std::uint8_t> bytes) {
  bson_t view;
  // libbson aborts on a null buffer; anything shorter than the smallest document is refused.
  if (bytes.size() < 5 || !bson_init_static(&view, bytes.data(), bytes.size())) {
    return {Document(), berrors::Error::New("bson: invalid document length")};
  }
  // bson_init_static has looked only at the length prefix and the closing zero byte; the elements
  // between them are walked here.
  std::size_t offset = 0;
  if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) {
    return {Document(),
            berrors::Error::New("bson: malformed document at offset " + std::to_string(offset))};
  }
  // `view` only borrows the caller's bytes, so the result must be a deep copy.
  return {CopyOf(DocumentView(&view)), {}};
}

berrors::Result<Document> Document::FromJSON(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    return {Document(), berrors::Error::New(std::string("bson: invalid JSON: ") + error.message)};
  }
  return {Document(doc), {}};
}

bool operator==(const Document& a, const Document& b) noexcept {
  const auto x = a.Bytes();
  const auto y = b.Bytes();
  // Giving both ends makes the lengths count too: a mere prefix is not equal.
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& os, const Document& doc) {
  return os << doc.CanonicalJSON();
}

}  // namespace tagstore::bson
