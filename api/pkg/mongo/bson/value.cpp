#include "api/pkg/mongo/bson/value.h"

#include <cstring>
#include <string>

namespace bson {
namespace {

int KeyLength(std::string_view key) { return static_cast<int>(key.size()); }

void AppendOid(bson_t* doc, std::string_view key, const ObjectID& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes().data(), ObjectID::kSize);
  bson_append_oid(doc, key.data(), KeyLength(key), &oid);
}

struct Appender {
  bson_t* doc;
  std::string_view key;

  void operator()(Null) const { bson_append_null(doc, key.data(), KeyLength(key)); }
  void operator()(bool b) const { bson_append_bool(doc, key.data(), KeyLength(key), b); }
  void operator()(std::int32_t i) const { bson_append_int32(doc, key.data(), KeyLength(key), i); }
  void operator()(std::int64_t i) const { bson_append_int64(doc, key.data(), KeyLength(key), i); }
  void operator()(double d) const { bson_append_double(doc, key.data(), KeyLength(key), d); }
  void operator()(const std::string& s) const {
    bson_append_utf8(doc, key.data(), KeyLength(key), s.data(), static_cast<int>(s.size()));
  }
  void operator()(const ObjectID& id) const { AppendOid(doc, key, id); }
  void operator()(const Time& t) const {
    bson_append_date_time(doc, key.data(), KeyLength(key), t.UnixMillis());
  }
  void operator()(const Regex& r) const {
    // The pattern may hold any byte but NUL; the _w_len form keeps it verbatim.
    bson_append_regex_w_len(doc, key.data(), KeyLength(key), r.pattern.data(),
                            static_cast<int>(r.pattern.size()), r.options.c_str());
  }
  void operator()(const Document& d) const {
    bson_append_document(doc, key.data(), KeyLength(key), d.get());
  }
  void operator()(const Value::Array& a) const {
    bson_t child;
    bson_append_array_begin(doc, key.data(), KeyLength(key), &child);
    for (std::size_t i = 0; i < a.size(); ++i) a[i].AppendTo(&child, ArrayKey(i).view());
    bson_append_array_end(doc, &child);
  }
};

}  // namespace

void Value::AppendTo(bson_t* doc, std::string_view key) const {
  std::visit(Appender{doc, key}, v_);
}

Document MakeDocument(std::initializer_list<Element> elements) {
  Document doc;
  for (const Element& e : elements) e.value.AppendTo(doc.get(), e.key);
  return doc;
}

Document MakeDocument(const std::vector<Element>& elements) {
  Document doc;
  for (const Element& e : elements) e.value.AppendTo(doc.get(), e.key);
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
