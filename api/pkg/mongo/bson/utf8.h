// UTF-8 checks for every text the library writes into BSON.
#ifndef API_PKG_MONGO_BSON_UTF8_H_
#define API_PKG_MONGO_BSON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tagstore::bson {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts `s`, or 0 when `s` is
// empty or starts with a byte that cannot begin one. Well-formed means RFC 3629: no overlong
// forms, no surrogate halves, nothing past U+10FFFF. NUL is a well-formed sequence of one.
[[nodiscard]] std::size_t UTF8SequenceLength(std::string_view s) noexcept;

// The offset of the first byte of `s` that is not part of a well-formed sequence, or
// std::string_view::npos when `s` is well-formed throughout. Runs of ASCII are skipped a
// word at a time, since nearly every text is plain ASCII.
[[nodiscard]] std::size_t InvalidUTF8Offset(std::string_view s) noexcept;

// Whether `s` is well-formed UTF-8 throughout (see UTF8SequenceLength).
[[nodiscard]] inline bool ValidUTF8(std::string_view s) noexcept {
  return InvalidUTF8Offset(s) == std::string_view::npos;
}

// `s` in double quotes for an error text: cut after 64 bytes (then followed by "..."), with
// quotes, backslashes, control bytes and every byte outside a well-formed UTF-8 sequence
// written as escapes, so that the text is itself well-formed and safe to print or log.
[[nodiscard]] std::string Quoted(std::string_view s);

}  // namespace tagstore::bson

#endif  // API_PKG_MONGO_BSON_UTF8_H_
