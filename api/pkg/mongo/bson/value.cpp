/*
 * Turns Values into BSON through libbson, refusing beforehand what BSON could not hold unchanged,
 * and reads scalars back out. Value::AppendTo checks the key and the whole value once, then
 * AppendChecked dispatches on the stored type to Appender, which comes back to AppendChecked for
 * each array element. The checks walk arrays and embedded documents recursively, carrying a chain
 * of Locations so that an error can say where a bad string sits. MakeDocument uses the checked
 * path and ends the process on a refusal, so a document it returns has every element.
 */
#include "api/pkg/mongo/bson/value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::bson {
namespace {

// The option letters that BSON knows.
constexpr std::string_view kRegexOptions = "ilmsux";

int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Where a refused string sits inside a value: a chain of keys and array indexes, held on the
// stack while the value is walked and written out only for an error text.
struct Location {
  // Points into the stack frame of an enclosing call, so a Location must not outlive the walk that
  // made it.
  const Location* parent = nullptr;
  std::string_view key;  // the key, or the array index as text

  // Writes the outermost part first by recursing to the parent. Key "tags", index 2 and key "name"
  // give "tags.2.name"; an empty root path adds neither text nor a leading dot.
  void AppendTo(std::string& out) const {
    if (parent != nullptr) {
      parent->AppendTo(out);
      if (!out.empty()) out += '.';
    }
    out.append(key);
  }
};

// The "value of" prefix appears only when there is a path to name. Both the path and the string go
// through Quoted, so the message stays printable although the input is malformed.
berrors::Error NotUTF8(std::string_view what, std::string_view s, const Location* at) {
  std::string text;
  if (at != nullptr) {
    std::string path;
    at->AppendTo(path);
    if (!path.empty()) text = "value of " + Quoted(path) + ": ";
  }
  text.append(what).append(" ").append(Quoted(s)).append(" is not valid UTF-8");
  return berrors::InvalidArgument(text);
}

berrors::Error ValidRegex(const Regex& r, const Location* at) {
  // BSON stores a pattern as a NUL-terminated string, so a NUL would cut it short. NUL is
  // well-formed UTF-8, which is why the next check would let it pass.
  if (HasNul(r.pattern)) {
    return berrors::InvalidArgument("regular expression " + Quoted(r.pattern) +
                                    " contains a NUL byte");
  }
  if (!ValidUTF8(r.pattern)) return NotUTF8("regular expression", r.pattern, at);
  // This also rules out NUL and non-ASCII bytes in the options, so they need no UTF-8 check and
  // can be handed to libbson through c_str().
  if (r.options.find_first_not_of(kRegexOptions) != std::string::npos) {
    return berrors::InvalidArgument("regular expression options " + Quoted(r.options) +
                                    " may hold only the letters \"ilmsux\"");
  }
  return {};
}

bool AppendOid(bson_t* doc, std::string_view key, const ObjectID& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes().data(), ObjectID::kSize);
  return bson_append_oid(doc, key.data(), KeyLength(key), &oid);
}

// Appends a value that passed ValidValue under a key that passed ValidKey; false when libbson
// refuses the write.
struct Appender {
  // Visit passes the exact stored type, so each overload is picked without conversion: a bool
  // cannot end up as an integer. A new type in the variant needs an overload here.
  bson_t* doc;
  std::string_view key;

  bool operator()(Null) const { return bson_append_null(doc, key.data(), KeyLength(key)); }
  bool operator()(bool b) const { return bson_append_bool(doc, key.data(), KeyLength(key), b); }
  bool operator()(std::int32_t i) const {
    return bson_append_int32(doc, key.data(), KeyLength(key), i);
  }
  bool operator()(std::int64_t i) const {
    return bson_append_int64(doc, key.data(), KeyLength(key), i);
  }
  bool operator()(double d) const { return bson_append_double(doc, key.data(), KeyLength(key), d); }
  bool operator()(const std::string& s) const {
    // libbson takes the length as an int, and a negative one as "up to the first NUL".
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return bson_append_utf8(doc, key.data(), KeyLength(key), s.data(), static_cast<int>(s.size()));
  }
  bool operator()(const ObjectID& id) const { return AppendOid(doc, key, id); }
  // BSON dates count milliseconds, so any finer part of the Time is not written.
  bool operator()(const Time& t) const {
    return bson_append_date_time(doc, key.data(), KeyLength(key), t.UnixMillis());
  }
  bool operator()(const Regex& r) const {
    // The _w_len form keeps the pattern verbatim.
    return bson_append_regex_w_len(doc, key.data(), KeyLength(key), r.pattern.data(),
                                   static_cast<int>(r.pattern.size()), r.options.c_str());
  }
  bool operator()(const Document& d) const {
    return bson_append_document(doc, key.data(), KeyLength(key), d.get());
  }
  bool operator()(const Value::Array& a) const {
    bson_t child;
    // A child that was not begun is not initialised: nothing may be appended to it.
    if (!bson_append_array_begin(doc, key.data(), KeyLength(key), &child)) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < a.size(); ++i) {
      // The elements were checked together with the array, so they are not checked again at each
      // level. The temporary ArrayKey lives until the end of this statement, which keeps its view
      // valid during the append.
      ok = a[i].AppendChecked(&child, ArrayKey(i).view());
    }
    // The parent is usable again only once the child is ended, whatever happened inside.
    return bson_append_array_end(doc, &child) && ok;
  }
};

void AppendElementOrDie(bson_t* doc, const Element& e) {
  if (e.value.AppendTo(doc, e.key)) return;
  // The checks are repeated only after a failure, to find its reason. When both pass, the refusal
  // came from libbson itself.
  berrors::Error why = ValidKey(e.key);
  if (!why) why = ValidValue(e.value);
  std::fprintf(stderr, "bson::MakeDocument: %s\n",
               why ? why.Text().c_str() : "the document outgrew the BSON size limit");
  std::abort();
}

}  // namespace

berrors::Error ValidKey(std::string_view key) {
  // Element names are NUL-terminated in BSON, so a key with a NUL inside would be read back
  // shorter.
  if (HasNul(key)) return berrors::InvalidArgument("key " + Quoted(key) + " contains a NUL byte");
  if (!ValidUTF8(key))
    return berrors::InvalidArgument("key " + Quoted(key) + " is not valid UTF-8");
  return {};
}

namespace {

// Every key, string and regular expression of an embedded document, at any depth.
berrors::Error ValidEmbedded(bson_iter_t* it, const Location* at) {
  while (bson_iter_next(it)) {
    const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    // A bad key is reported against the document that holds it, because the message already quotes
    // the key itself.
    if (!ValidUTF8(key)) return NotUTF8("key", key, at);
    const Location here{at, key};
    switch (bson_iter_type(it)) {
      case BSON_TYPE_UTF8: {
        std::uint32_t len = 0;
        const char* str = bson_iter_utf8(it, &len);
        // The length comes from BSON, not from a terminator, so bytes after a NUL inside the
        // string are checked too.
        if (const std::string_view s(str, len); !ValidUTF8(s)) return NotUTF8("string", s, &here);
        break;
      }
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(it, &options);
        if (!ValidUTF8(pattern)) return NotUTF8("regular expression", pattern, &here);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child)) break;
        if (berrors::Error err = ValidEmbedded(&child, &here)) return err;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

berrors::Error ValidAt(const Value& value, const Location* at) {
  // Arrays are handled before Visit because each element needs a Location of its own.
  if (const Value::Array* a = value.AsArray()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      // Must be a named variable: the Location keeps only a view of the index text, and the
      // recursive call reads it.
      const ArrayKey index(i);
      const Location here{at, index.view()};
      if (berrors::Error err = ValidAt((*a)[i], &here)) return err;
    }
    return {};
  }
  // The explicit return type lets every branch give the same type. Null, numbers, booleans,
  // identifiers and dates have nothing to refuse and fall through to success.
  return value.Visit([at](const auto& v) -> berrors::Error {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, std::string>) {
      if (!ValidUTF8(v)) return NotUTF8("string", v, at);
    } else if constexpr (std::is_same_v<V, Regex>) {
      return ValidRegex(v, at);
    } else if constexpr (std::is_same_v<V, Document>) {
      bson_iter_t it;
      if (v.get() != nullptr && bson_iter_init(&it, v.get())) return ValidEmbedded(&it, at);
    }
    return {};
  });
}

}  // namespace

berrors::Error ValidValue(const Value& value, std::string_view path) {
  // The common case, a plain string, needs no walk unless it is refused.
  if (const std::string* s = value.AsString(); s != nullptr && ValidUTF8(*s)) return {};
  // With path "tags", a bad fourth element is reported at "tags.3"; with an empty path, at "3".
  const Location root{nullptr, path};
  return ValidAt(value, &root);
}

bool Value::AppendTo(bson_t* doc, std::string_view key) const {
  // Checked first, so that a refused array element leaves no part of the array behind.
  if (ValidKey(key) || ValidValue(*this)) return false;
  return AppendChecked(doc, key);
}

bool Value::AppendChecked(bson_t* doc, std::string_view key) const {
  return Visit(Appender{doc, key});
}

bool operator==(const Value& a, const Value& b) {
  // Compares the stored types first, so a 32-bit 1 and a 64-bit 1 are not equal.
  if (a.v_.index() != b.v_.index()) return false;
  return a.Visit([&b](const auto& x) {
    return b.Visit([&x](const auto& y) {
      // Both visits are compiled for every pair of types, and most pairs have no == between them;
      // the constexpr test keeps those from being compiled. Visit dereferences embedded documents,
      // so their contents are compared, not their pointers.
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::decay_t<decltype(y)>>) {
        return x == y;
      } else {
        return false;
      }
    });
  });
}

void CheckWritten(bool written, std::string_view where) {
  if (written) return;
  // The precision argument is needed because a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s: the document outgrew the BSON size limit\n",
               static_cast<int>(where.size()), where.data());
  std::abort();
}

Document MakeDocument(std::initializer_list<Element> elements) {
  Document doc;
  for (const Element& e : elements) AppendElementOrDie(doc.get(), e);
  return doc;
}

Document MakeDocument(const std::vector<Element>& elements) {
  Document doc;
  for (const Element& e : elements) AppendElementOrDie(doc.get(), e);
  return doc;
}

Document MakeArray(const std::vector<Document>& items) {
  Document doc;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Named so that the view taken from it stays valid through the append. Two items get the keys
    // "0" and "1".
    const ArrayKey key(i);
    bson_append_document(doc.get(), key.view().data(), static_cast<int>(key.view().size()),
                         items[i].get());
  }
  return doc;
}

// Reads the element the iterator stands on without moving it. A stored null comes back as a Value
// holding Null, which differs from the empty optional given for an unsupported type.
std::optional<Value> ScalarOf(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return Value(Null{});
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(it));
    case BSON_TYPE_INT32:
      return Value(static_cast<int>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return Value(static_cast<long long>(bson_iter_int64(it)));
    case BSON_TYPE_DOUBLE:
      return Value(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* text = bson_iter_utf8(it, &len);
      // Built with the length, so a NUL inside the text survives, and the copy no longer depends
      // on the iterator's buffer.
      return Value(std::string(text, len));
    }
    case BSON_TYPE_OID:
      return Value(FromOid(*bson_iter_oid(it)));
    case BSON_TYPE_DATE_TIME:
      return Value(Time::FromUnixMillis(bson_iter_date_time(it)));
    default:
      return std::nullopt;
  }
}

}  // namespace tagstore::bson
