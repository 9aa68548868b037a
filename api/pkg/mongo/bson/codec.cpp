/*
 * Builds the errors that the codec templates return when a value cannot be encoded or decoded.
 * Encoding failures arrive with a FieldPath, spelled out as a dotted key only here, and become
 * invalid-argument errors. Decoding failures bring their path as text and become plain errors.
 */
#include "api/pkg/mongo/bson/codec.h"

namespace tagstore::bson::internal {

const char* TypeName(bson_type_t type) noexcept {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
    // A value outside the cases still yields a printable string, so WrongType can append the
    // result unchecked.
    default:
      return "unknown";
  }
}

berrors::Error WrongType(std::string_view path, const char* want, bson_type_t got) {
  return berrors::Error::New("bson: key \"" + std::string(path) + "\": expected " + want +
                             ", got " + TypeName(got));
}

// Recurses to the outermost field first: for element 2 of a list "typeRefs", the parent returns
// "typeRefs", and "." and "2" follow, giving "typeRefs.2". Each parent must still be alive, since
// the links are raw pointers.
std::string FieldPath::String() const {
  std::string out = parent != nullptr ? parent->String() : std::string();
  if (!out.empty()) out += '.';
  out.append(key);
  return out;
}

berrors::Error NotUTF8(const FieldPath& at, std::string_view text) {
  return berrors::InvalidArgument("field " + Quoted(at.String()) + ": string " + Quoted(text) +
                                  " is not valid UTF-8");
}

// Also returned for a string too long for an int length, which the string codec turns away before
// calling libbson.
berrors::Error NotWritten(const FieldPath& at) {
  return berrors::InvalidArgument("field " + Quoted(at.String()) +
                                  ": the document outgrew the BSON size limit");
}

berrors::Error Malformed(std::string_view path) {
  // Top-level decoding passes an empty path, having no enclosing key to name.
  if (path.empty()) return berrors::Error::New("bson: malformed document");
  return berrors::Error::New("bson: malformed document under key \"" + std::string(path) + "\"");
}

}  // namespace tagstore::bson::internal
