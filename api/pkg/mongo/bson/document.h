// Document: an owned BSON document, and DocumentView, a borrowed one.
#ifndef API_PKG_MONGO_BSON_DOCUMENT_H_
#define API_PKG_MONGO_BSON_DOCUMENT_H_

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "api/pkg/berrors/result.h"

namespace tagstore::bson {

// The key of element `index` of a BSON array: "0", "1", ...
class ArrayKey {
 public:
  explicit ArrayKey(std::size_t index) {
    len_ = bson_uint32_to_string(static_cast<std::uint32_t>(index), &key_, buf_, sizeof buf_);
  }
  ArrayKey(const ArrayKey&) = delete;  // the key may point into buf_
  ArrayKey& operator=(const ArrayKey&) = delete;

  [[nodiscard]] std::string_view view() const noexcept { return {key_, len_}; }

 private:
  char buf_[16];
  const char* key_ = nullptr;
  std::size_t len_ = 0;
};

// A read-only view of a document owned elsewhere (a cursor's current document, say). It is
// valid only while its owner keeps the document.
class DocumentView {
 public:
  constexpr DocumentView() = default;
  constexpr explicit DocumentView(const bson_t* doc) : doc_(doc) {}

  [[nodiscard]] const bson_t* get() const noexcept { return doc_; }
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const noexcept;

  // The string at the top-level `key`, when the document has one there; nothing when the key
  // is absent or holds another type.
  [[nodiscard]] std::optional<std::string> StringAt(const char* key) const;

  // Canonical extended JSON keeps every BSON type ({"$numberInt": "1"}); relaxed extended
  // JSON writes numbers plainly and is meant for people (log output).
  [[nodiscard]] std::string CanonicalJSON() const;
  [[nodiscard]] std::string RelaxedJSON() const;

 private:
  const bson_t* doc_ = nullptr;
};

// An owned, ordered document. Elements keep their append order and may repeat a key. Copies
// are deep; moves are cheap (a moved-from document is empty). A small document lives inside
// the object itself and costs no allocation; a larger one grows onto the heap.
class Document {
 public:
  // An empty document.
  Document() noexcept;
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();

  // A deep copy of `doc`.
  [[nodiscard]] static Document CopyOf(DocumentView doc);

  // Validated construction from untrusted bytes: truncated, oversized or malformed input is an
  // error, never a crash.
  [[nodiscard]] static berrors::Result<Document> FromBytes(std::span<const std::uint8_t> bytes);

  // Parses extended JSON (canonical or relaxed).
  [[nodiscard]] static berrors::Result<Document> FromJSON(std::string_view json);

  [[nodiscard]] bson_t* get() noexcept { return &doc_; }
  [[nodiscard]] const bson_t* get() const noexcept { return &doc_; }
  [[nodiscard]] DocumentView view() const noexcept { return DocumentView(&doc_); }
  operator DocumentView() const noexcept { return view(); }  // NOLINT: a view of an owner

  [[nodiscard]] bool empty() const noexcept { return view().empty(); }
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const noexcept { return view().Bytes(); }
  [[nodiscard]] std::string CanonicalJSON() const { return view().CanonicalJSON(); }
  [[nodiscard]] std::string RelaxedJSON() const { return view().RelaxedJSON(); }
  [[nodiscard]] std::optional<std::string> StringAt(const char* key) const {
    return view().StringAt(key);
  }

  // Byte-for-byte equality: same keys, order, types and values.
  friend bool operator==(const Document& a, const Document& b) noexcept;

 private:
  // Takes over a document that libbson allocated (bson_copy, bson_new_from_json).
  explicit Document(bson_t* allocated) noexcept;

  bson_t doc_;
};

std::ostream& operator<<(std::ostream& os, const Document& doc);

}  // namespace tagstore::bson

#endif  // API_PKG_MONGO_BSON_DOCUMENT_H_
