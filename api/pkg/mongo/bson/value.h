// Value: one BSON value held in C++ form until it is appended to a document.
#ifndef API_PKG_MONGO_BSON_VALUE_H_
#define API_PKG_MONGO_BSON_VALUE_H_

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/bson/time.h"
#include "api/pkg/mongo/bson/utf8.h"

namespace tagstore::bson {

// A BSON regular expression: the pattern and its option letters, both kept verbatim. BSON
// stores the letters sorted; only "ilmsux" are letters it knows.
struct Regex {
  std::string pattern;
  std::string options;
  friend bool operator==(const Regex&, const Regex&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A value that callers hand to a query or patch builder. It stays in C++ form and becomes
// BSON only when a document is built, so a builder can be read several times.
class Value {
 public:
  using Array = std::vector<Value>;

  Value() : v_(Null{}) {}
  Value(Null) : v_(Null{}) {}                               // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                                  // NOLINT
  Value(int i) : v_(static_cast<std::int32_t>(i)) {}        // NOLINT
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}       // NOLINT
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                                // NOLINT
  Value(const char* s) : v_(std::string(s)) {}              // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}         // NOLINT
  Value(const ObjectID& id) : v_(id) {}                     // NOLINT
  Value(const Time& t) : v_(t) {}                           // NOLINT
  Value(Regex r) : v_(std::move(r)) {}                      // NOLINT
  Value(Document d)                                         // NOLINT
      : v_(std::make_shared<const Document>(std::move(d))) {}
  Value(Array a) : v_(std::move(a)) {}  // NOLINT

  // Any list of convertible values becomes an array, e.g. a list of identifiers.
  template <class T>
  requires(!std::is_same_v<T, Value> && std::is_constructible_v<Value, const T&>)
      Value(const std::vector<T>& list)
      : v_(Array(list.begin(), list.end())) {}  // NOLINT

  [[nodiscard]] bool IsArray() const noexcept { return std::holds_alternative<Array>(v_); }
  [[nodiscard]] const Array* AsArray() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const std::string* AsString() const noexcept {
    return std::get_if<std::string>(&v_);
  }

  // Appends this value under `key` to `doc`. False, with nothing appended, when ValidKey or
  // ValidValue refuses the input; false too when libbson refuses the write (a document past
  // its size limit), and `doc` must then be discarded.
  [[nodiscard]] bool AppendTo(bson_t* doc, std::string_view key) const;

  // As AppendTo, for a key and value that already passed ValidKey and ValidValue (a builder
  // checks what it records once, when it records it): false only when libbson refuses the
  // write.
  [[nodiscard]] bool AppendChecked(bson_t* doc, std::string_view key) const;

  // Calls `f` with the value in its C++ form (Null, bool, std::int32_t, std::int64_t, double,
  // std::string, ObjectID, Time, Regex, Document or Array) and returns its result.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(
        [&f](const auto& v) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Embedded>) {
            return f(*v);
          } else {
            return f(v);
          }
        },
        v_);
  }

  // Equal types and equal values; documents compare byte for byte.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // An embedded document is kept once and shared by copies of the value: it never changes.
  using Embedded = std::shared_ptr<const Document>;

  std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string, ObjectID, Time, Regex,
               Embedded, Array>
      v_;
};

// The value under `it` when it is a scalar that a sort key may hold: null (undefined too),
// a boolean, a 32- or 64-bit integer, a double, a text, an identifier or a date. Nothing for
// any other type.
[[nodiscard]] std::optional<Value> ScalarOf(const bson_iter_t* it);

// Whether BSON can hold `key` as an element name: well-formed UTF-8 (see utf8.h) without
// NUL. The error (ErrInvalidArg) quotes the key with its unprintable bytes and every byte of
// a malformed sequence escaped.
[[nodiscard]] berrors::Error ValidKey(std::string_view key);

// Whether `value` can be written as BSON exactly as it is, at any depth: every string, every
// key and value of an embedded document and every regular expression pattern must be
// well-formed UTF-8 (a server may otherwise store it altered), a regular expression needs a
// pattern without NUL and option letters from "ilmsux" only (libbson would drop any other
// letter). Strings may hold NUL, since BSON stores them with their length. The error is
// ErrInvalidArg; a malformed string is named by `path` (the key the value is written under),
// followed by the element index or key inside the value, when `path` is given.
[[nodiscard]] berrors::Error ValidValue(const Value& value, std::string_view path);
[[nodiscard]] inline berrors::Error ValidValue(const Value& value) { return ValidValue(value, {}); }

// For a write whose input is written in the code or was checked by ValidKey and ValidValue
// when it was recorded, `written` is its result: libbson can then refuse only a document past
// its size limit. Rather than go on with a document that lacks an element (a filter without
// one of its conditions matches more than it should), a false ends the process with a
// message naming `where`.
void CheckWritten(bool written, std::string_view where);

// One element of a document under construction.
struct Element {
  std::string key;
  Value value;
};

// A document of the given elements, in order (keys may repeat). Meant for keys written in the
// code: every key and value must pass ValidKey and ValidValue. One that does not is a
// programming error, and the process ends with a message naming the key or value, rather
// than return a document without that element. Input from outside reaches documents through
// the query, patch and pipeline builders, which check it and report an error instead.
[[nodiscard]] Document MakeDocument(std::initializer_list<Element> elements);
[[nodiscard]] Document MakeDocument(const std::vector<Element>& elements);

// An array document ("0", "1", ... keys) of the given documents, in order.
[[nodiscard]] Document MakeArray(const std::vector<Document>& items);

}  // namespace tagstore::bson

#endif  // API_PKG_MONGO_BSON_VALUE_H_
