// Codec: records declare their stored fields once, in order, and this generic encoder and
// decoder turns them into BSON documents and back.
//
//   const bson::Schema<Colorable>& Colorable::BsonSchema() {
//     static const auto schema = bson::Schema<Colorable>()
//                                    .Inline(&Colorable::Describable)
//                                    .Field("color", &Colorable::Color, bson::kOmitEmpty);
//     return schema;
//   }
//
// Rules:
// - keys are written in declaration order, depth first through inline parts;
// - an inline part's keys stand at the top level of the containing document;
// - when two inline parts bring the same key, the one nested less deeply supplies it and the
//   deeper field is neither written nor read;
// - a field marked kOmitEmpty is left out while empty (an unset optional, "", false, 0, ...);
// - encoding refuses a text that is not well-formed UTF-8 (a server may store it altered) with
//   ErrInvalidArg naming the field's key path; NUL inside a text is kept;
// - decoding sets only the fields whose keys are present, ignores unknown keys, and fails with
//   an error naming the key when a value has the wrong BSON type. Every stored value decodes
//   to a defined result (dates at either end of the 64-bit range included). After an error
//   the record holds what was decoded before it and is meant to be dropped.
#ifndef API_PKG_MONGO_BSON_CODEC_H_
#define API_PKG_MONGO_BSON_CODEC_H_

#include <bson/bson.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/utf8.h"

// bson_t is declared over-aligned, and GCC warns whenever it appears inside a template
// argument (std::function signatures below); the alignment is irrelevant to a pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace tagstore::bson {

// The identifier that a BSON ObjectId holds.
[[nodiscard]] inline ObjectID FromOid(const bson_oid_t& oid) {
  ObjectID::Bytes bytes;
  std::memcpy(bytes.data(), oid.bytes, ObjectID::kSize);
  return ObjectID(bytes);
}

enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

template <class T>
class Schema;

// A record type that declares its stored fields.
template <class T>
concept Record = requires {
  { T::BsonSchema() } -> std::same_as<const Schema<T>&>;
};

namespace internal {

// The name of a BSON type, for error messages.
[[nodiscard]] const char* TypeName(bson_type_t type) noexcept;

// "bson: key \"<path>\": expected <want>, got <type name>".
[[nodiscard]] berrors::Error WrongType(std::string_view path, const char* want, bson_type_t got);
[[nodiscard]] berrors::Error Malformed(std::string_view path);

// Where a field is written: its key, and the field of the document that holds it. Lives on
// the stack while a record is encoded; the dotted path is written out only for an error.
struct FieldPath {
  const FieldPath* parent = nullptr;
  std::string_view key;

  [[nodiscard]] std::string String() const;
};

// ErrInvalidArg: "field \"<path>\": string \"<text>\" is not valid UTF-8".
[[nodiscard]] berrors::Error NotUTF8(const FieldPath& at, std::string_view text);
// ErrInvalidArg: libbson refused to append the field (the document passed its 2 GiB limit).
[[nodiscard]] berrors::Error NotWritten(const FieldPath& at);

inline int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

// The result of an append: an error naming the field when libbson refused it.
inline berrors::Error Written(bool ok, const FieldPath& at) {
  return ok ? berrors::Error() : NotWritten(at);
}

// What kOmitEmpty leaves out: an unset optional, an empty text or list, false, zero, the nil
// identifier and the zero instant.
template <class M>
bool IsEmpty(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.IsZero(); }) {
    return v.IsZero();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else {
    return false;
  }
}

template <class M>
struct ValueCodec;

template <>
struct ValueCodec<std::string> {
  static berrors::Error Encode(const std::string& v, bson_t* out, const FieldPath& at) {
    if (!ValidUTF8(v)) return NotUTF8(at, v);
    // libbson takes the length as an int, and a negative one as "up to the first NUL".
    if (v.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return NotWritten(at);
    return Written(
        bson_append_utf8(out, at.key.data(), KeyLen(at.key), v.data(), static_cast<int>(v.size())),
        at);
  }
  static berrors::Error Decode(const bson_iter_t* it, std::string& v, std::string_view path) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_UTF8: {
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(it, &len);
        v.assign(s, len);
        return {};
      }
      case BSON_TYPE_NULL:
        v.clear();
        return {};
      default:
        return WrongType(path, "string", bson_iter_type(it));
    }
  }
};

template <>
struct ValueCodec<bool> {
  static berrors::Error Encode(bool v, bson_t* out, const FieldPath& at) {
    return Written(bson_append_bool(out, at.key.data(), KeyLen(at.key), v), at);
  }
  static berrors::Error Decode(const bson_iter_t* it, bool& v, std::string_view path) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_BOOL:
        v = bson_iter_bool(it);
        return {};
      case BSON_TYPE_NULL:
        v = false;
        return {};
      default:
        return WrongType(path, "boolean", bson_iter_type(it));
    }
  }
};

template <class I>
requires(std::is_same_v<I, std::int32_t> || std::is_same_v<I, std::int64_t>) struct ValueCodec<I> {
  static berrors::Error Encode(I v, bson_t* out, const FieldPath& at) {
    if constexpr (std::is_same_v<I, std::int32_t>) {
      return Written(bson_append_int32(out, at.key.data(), KeyLen(at.key), v), at);
    } else {
      return Written(bson_append_int64(out, at.key.data(), KeyLen(at.key), v), at);
    }
  }
  static berrors::Error Decode(const bson_iter_t* it, I& v, std::string_view path) {
    std::int64_t wide = 0;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_INT32:
        wide = bson_iter_int32(it);
        break;
      case BSON_TYPE_INT64:
        wide = bson_iter_int64(it);
        break;
      case BSON_TYPE_NULL:
        v = 0;
        return {};
      default:
        return WrongType(path, "integer", bson_iter_type(it));
    }
    if (wide < std::numeric_limits<I>::min() || wide > std::numeric_limits<I>::max()) {
      return berrors::Error::New("bson: key \"" + std::string(path) + "\": integer out of range");
    }
    v = static_cast<I>(wide);
    return {};
  }
};

template <>
struct ValueCodec<ObjectID> {
  static berrors::Error Encode(const ObjectID& v, bson_t* out, const FieldPath& at) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, v.bytes().data(), ObjectID::kSize);
    return Written(bson_append_oid(out, at.key.data(), KeyLen(at.key), &oid), at);
  }
  static berrors::Error Decode(const bson_iter_t* it, ObjectID& v, std::string_view path) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_OID:
        v = FromOid(*bson_iter_oid(it));
        return {};
      case BSON_TYPE_NULL:
        v = NilObjectID;
        return {};
      default:
        return WrongType(path, "objectId", bson_iter_type(it));
    }
  }
};

template <>
struct ValueCodec<Time> {
  static berrors::Error Encode(const Time& v, bson_t* out, const FieldPath& at) {
    return Written(bson_append_date_time(out, at.key.data(), KeyLen(at.key), v.UnixMillis()), at);
  }
  static berrors::Error Decode(const bson_iter_t* it, Time& v, std::string_view path) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DATE_TIME:
        v = Time::FromUnixMillis(bson_iter_date_time(it));
        return {};
      case BSON_TYPE_NULL:
        v = Time();
        return {};
      default:
        return WrongType(path, "date", bson_iter_type(it));
    }
  }
};

template <class X>
struct ValueCodec<std::optional<X>> {
  static berrors::Error Encode(const std::optional<X>& v, bson_t* out, const FieldPath& at) {
    if (v.has_value()) return ValueCodec<X>::Encode(*v, out, at);
    return Written(bson_append_null(out, at.key.data(), KeyLen(at.key)), at);
  }
  static berrors::Error Decode(const bson_iter_t* it, std::optional<X>& v, std::string_view path) {
    if (bson_iter_type(it) == BSON_TYPE_NULL) {
      v.reset();
      return {};
    }
    // Decoded in place: a record that fails to decode is not used.
    if (!v.has_value()) v.emplace();
    return ValueCodec<X>::Decode(it, *v, path);
  }
};

template <class X>
struct ValueCodec<std::vector<X>> {
  static berrors::Error Encode(const std::vector<X>& v, bson_t* out, const FieldPath& at) {
    bson_t child;
    // A child that was not begun is not initialised: nothing may be appended to it.
    if (!bson_append_array_begin(out, at.key.data(), KeyLen(at.key), &child)) {
      return NotWritten(at);
    }
    berrors::Error err;
    for (std::size_t i = 0; !err && i < v.size(); ++i) {
      const ArrayKey index(i);
      err = ValueCodec<X>::Encode(v[i], &child, FieldPath{&at, index.view()});
    }
    // The parent is usable again only once the child is ended, whatever happened inside.
    const bool ended = bson_append_array_end(out, &child);
    if (err) return err;
    return Written(ended, at);
  }
  static berrors::Error Decode(const bson_iter_t* it, std::vector<X>& v, std::string_view path) {
    if (bson_iter_type(it) == BSON_TYPE_NULL) {
      v.clear();
      return {};
    }
    if (bson_iter_type(it) != BSON_TYPE_ARRAY) return WrongType(path, "array", bson_iter_type(it));
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Malformed(path);
    // Counted first, so that the list is allocated once.
    std::size_t count = 0;
    for (bson_iter_t probe = child; bson_iter_next(&probe);) ++count;
    std::vector<X> out;
    out.reserve(count);
    while (bson_iter_next(&child)) {
      X& x = out.emplace_back();
      if (ValueCodec<X>::Decode(&child, x, path)) {
        // Rare: decode again only to name the element in the error.
        const std::string item_path = std::string(path) + "." + std::to_string(out.size() - 1);
        return ValueCodec<X>::Decode(&child, x, item_path);
      }
    }
    if (child.err_off != 0) return Malformed(path);
    v = std::move(out);
    return {};
  }
};

// A record nested as a sub-document (not inline).
template <Record R>
struct ValueCodec<R> {
  static berrors::Error Encode(const R& v, bson_t* out, const FieldPath& at) {
    bson_t child;
    if (!bson_append_document_begin(out, at.key.data(), KeyLen(at.key), &child)) {
      return NotWritten(at);
    }
    berrors::Error err = R::BsonSchema().EncodeAt(v, &child, &at);
    const bool ended = bson_append_document_end(out, &child);
    if (err) return err;
    return Written(ended, at);
  }
  static berrors::Error Decode(const bson_iter_t* it, R& v, std::string_view path) {
    if (bson_iter_type(it) == BSON_TYPE_NULL) {
      v = R{};
      return {};
    }
    if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) {
      return WrongType(path, "document", bson_iter_type(it));
    }
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return Malformed(path);
    return R::BsonSchema().DecodeFrom(&child, v, std::string(path) + ".");
  }
};

}  // namespace internal

template <class T>
class Schema {
 public:
  Schema() = default;

  // A stored field of T under `key`.
  template <class M>
  Schema Field(std::string_view key, M T::*member, Omit omit = Omit::kNever) && {
    Entry e;
    e.key = std::string(key);
    e.encode = [member, omit](const T& obj, bson_t* out,
                              const internal::FieldPath& at) -> berrors::Error {
      const M& value = obj.*member;
      if (omit == Omit::kEmpty && internal::IsEmpty(value)) return {};
      return internal::ValueCodec<M>::Encode(value, out, at);
    };
    e.decode = [member](const bson_iter_t* it, T& obj, std::string_view path) {
      return internal::ValueCodec<M>::Decode(it, obj.*member, path);
    };
    Add(std::move(e));
    return std::move(*this);
  }

  // The fields of the base class B of T, inline.
  template <Record B>
  requires std::derived_from<T, B> Schema InlineBase() && {
    AddInline<B>([](const T& obj) -> const B& { return static_cast<const B&>(obj); },
                 [](T& obj) -> B& { return static_cast<B&>(obj); });
    return std::move(*this);
  }

  // The fields of the member part `member`, inline.
  template <Record M>
  Schema Inline(M T::*member) && {
    AddInline<M>([member](const T& obj) -> const M& { return obj.*member; },
                 [member](T& obj) -> M& { return obj.*member; });
    return std::move(*this);
  }

  // Appends the fields of `obj` to `out`. A text that is not well-formed UTF-8 is refused
  // with ErrInvalidArg naming the field; `out` then holds the fields before it and must be
  // discarded.
  [[nodiscard]] berrors::Error EncodeInto(const T& obj, bson_t* out) const {
    return EncodeAt(obj, out, nullptr);
  }

  // The document of `obj`, or (with an empty document) the error of EncodeInto.
  [[nodiscard]] berrors::Result<Document> Encode(const T& obj) const {
    Document doc;
    if (berrors::Error err = EncodeInto(obj, doc.get())) return {Document(), std::move(err)};
    return {std::move(doc), {}};
  }

  // EncodeInto for a document nested under the field `parent` (null at the top level).
  [[nodiscard]] berrors::Error EncodeAt(const T& obj, bson_t* out,
                                        const internal::FieldPath* parent) const {
    for (const Entry& e : entries_) {
      if (berrors::Error err = e.encode(obj, out, internal::FieldPath{parent, e.key})) return err;
    }
    return {};
  }

  // Sets the fields of `obj` whose keys `doc` holds.
  [[nodiscard]] berrors::Error Decode(DocumentView doc, T& obj) const {
    if (doc.get() == nullptr) return berrors::Error::New("bson: no document to decode");
    bson_iter_t it;
    if (!bson_iter_init(&it, doc.get())) return internal::Malformed("");
    return DecodeFrom(&it, obj, "");
  }

  // Decodes from an iterator positioned before the first element; `prefix` leads the key
  // names of error messages for nested documents.
  [[nodiscard]] berrors::Error DecodeFrom(bson_iter_t* it, T& obj,
                                          const std::string& prefix) const {
    // Stored documents hold their keys in the schema's order, so the search for each key
    // starts after the entry that the previous key matched: one comparison per key, as a rule.
    const std::size_t n = entries_.size();
    std::size_t next = 0;
    while (bson_iter_next(it)) {
      const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
      for (std::size_t tried = 0; tried < n; ++tried) {
        const std::size_t i = next + tried < n ? next + tried : next + tried - n;
        const Entry& e = entries_[i];
        if (e.key != key) continue;
        berrors::Error err =
            prefix.empty() ? e.decode(it, obj, key) : e.decode(it, obj, prefix + std::string(key));
        if (err) return err;
        next = i + 1 < n ? i + 1 : 0;
        break;
      }
    }
    if (it->err_off != 0) return internal::Malformed(prefix);
    return {};
  }

  // The keys that are written, in order.
  [[nodiscard]] std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const Entry& e : entries_) keys.push_back(e.key);
    return keys;
  }

 private:
  struct Entry {
    std::string key;
    int depth = 0;  // number of inline parts between T and the field
    std::function<berrors::Error(const T&, bson_t*, const internal::FieldPath&)> encode;
    std::function<berrors::Error(const bson_iter_t*, T&, std::string_view)> decode;
  };

  // Adds `e` unless a shallower (or equally deep, earlier) entry has its key; a deeper entry
  // with the same key gives way.
  void Add(Entry e) {
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& x) { return x.key == e.key; });
    if (same != entries_.end()) {
      if (same->depth <= e.depth) return;
      entries_.erase(same);
    }
    entries_.push_back(std::move(e));
  }

  template <Record P, class Get, class GetMut>
  void AddInline(Get get, GetMut get_mut) {
    for (const auto& pe : P::BsonSchema().entries_) {
      Entry e;
      e.key = pe.key;
      e.depth = pe.depth + 1;
      e.encode = [get, enc = pe.encode](const T& obj, bson_t* out, const internal::FieldPath& at) {
        return enc(get(obj), out, at);
      };
      e.decode = [get_mut, dec = pe.decode](const bson_iter_t* it, T& obj, std::string_view path) {
        return dec(it, get_mut(obj), path);
      };
      Add(std::move(e));
    }
  }

  template <class>
  friend class Schema;

  std::vector<Entry> entries_;
};

// Free helpers for any record type. Marshal refuses what Schema::EncodeInto refuses.
template <Record T>
[[nodiscard]] berrors::Result<Document> Marshal(const T& obj) {
  return T::BsonSchema().Encode(obj);
}

template <Record T>
[[nodiscard]] berrors::Error Unmarshal(DocumentView doc, T& obj) {
  return T::BsonSchema().Decode(doc, obj);
}

}  // namespace tagstore::bson

#pragma GCC diagnostic pop

#endif  // API_PKG_MONGO_BSON_CODEC_H_
