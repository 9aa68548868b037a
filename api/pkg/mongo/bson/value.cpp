#include "api/pkg/mongo/bson/value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bson {
namespace {

// The option letters that BSON knows.
constexpr std::string_view kRegexOptions = "ilmsux";

// At most this many bytes of an argument are quoted in an error text.
constexpr std::size_t kQuotedMax = 64;

int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// `s` in double quotes, cut after kQuotedMax bytes, with quotes, backslashes and control
// bytes (NUL among them) escaped, so that the text is safe to print or log.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s.substr(0, kQuotedMax)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  out += s.size() > kQuotedMax ? "\"..." : "\"";
  return out;
}

berrors::Error ValidRegex(const Regex& r) {
  if (HasNul(r.pattern)) {
    return berrors::InvalidArgument("regular expression " + Quoted(r.pattern) +
                                    " contains a NUL byte");
  }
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
    return bson_append_utf8(doc, key.data(), KeyLength(key), s.data(), static_cast<int>(s.size()));
  }
  bool operator()(const ObjectID& id) const { return AppendOid(doc, key, id); }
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
    for (std::size_t i = 0; ok && i < a.size(); ++i) ok = a[i].AppendTo(&child, ArrayKey(i).view());
    // The parent is usable again only once the child is ended, whatever happened inside.
    return bson_append_array_end(doc, &child) && ok;
  }
};

void AppendElementOrDie(bson_t* doc, const Element& e) {
  if (e.value.AppendTo(doc, e.key)) return;
  berrors::Error why = ValidKey(e.key);
  if (!why) why = ValidValue(e.value);
  std::fprintf(stderr, "bson::MakeDocument: %s\n",
               why ? why.Text().c_str() : "the document outgrew the BSON size limit");
  std::abort();
}

}  // namespace

berrors::Error ValidKey(std::string_view key) {
  if (!HasNul(key)) return {};
  return berrors::InvalidArgument("key " + Quoted(key) + " contains a NUL byte");
}

berrors::Error ValidValue(const Value& value) {
  if (const auto* r = std::get_if<Regex>(&value.v_)) return ValidRegex(*r);
  if (const Value::Array* a = value.AsArray()) {
    for (const Value& element : *a) {
      if (berrors::Error err = ValidValue(element)) return err;
    }
  }
  return {};
}

bool Value::AppendTo(bson_t* doc, std::string_view key) const {
  // Checked first, so that a refused array element leaves no part of the array behind.
  if (ValidKey(key) || ValidValue(*this)) return false;
  return std::visit(Appender{doc, key}, v_);
}

void CheckWritten(bool written, std::string_view where) {
  if (written) return;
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
    const ArrayKey key(i);
    bson_append_document(doc.get(), key.view().data(), static_cast<int>(key.view().size()),
                         items[i].get());
  }
  return doc;
}

}  // namespace bson
