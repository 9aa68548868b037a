// FoldName: the form of a name that searches compare, so that "Urgent", "URGENT" and "urgent"
// are found by the same search and sort together.
#ifndef API_PKG_MODEL_FOLD_H_
#define API_PKG_MODEL_FOLD_H_

#include <string>
#include <string_view>

namespace tagstore::model {

// `name` with every letter of the Latin, Greek, Cyrillic and Armenian alphabets replaced by its
// simple case folding (a lower-case letter, one code point for one), in exactly these Unicode
// blocks: Basic Latin, Latin-1 Supplement (the micro sign included), Latin Extended-A (the
// long s included), the modern alphabet of Greek and Coptic (its accented capitals and final
// sigma included; not the archaic or Coptic letters, nor the symbol forms), Cyrillic, Cyrillic
// Supplement, Armenian. Every other character, from other blocks or without a one-for-one
// folding (the dotted capital I, the German sharp s), is kept as it is, and nothing is
// normalized: a precomposed "é" and "e" followed by a combining accent stay different. Bytes
// that are not well-formed UTF-8 are kept as they are.
//
// The result is stored beside each tag's name; changing what this function does changes what
// stored names are found under, so it changes only with a step that rewrites them.
[[nodiscard]] std::string FoldName(std::string_view name);

// The smallest text greater than every text that starts with `prefix`, in code point (and
// UTF-8 byte) order: `prefix` with its last code point replaced by the next one (surrogates
// skipped), after dropping trailing U+10FFFF. Empty when no such text exists (an empty prefix,
// or one made only of U+10FFFF). `prefix` must be well-formed UTF-8.
[[nodiscard]] std::string PrefixUpperBound(std::string_view prefix);

}  // namespace tagstore::model

#endif  // API_PKG_MODEL_FOLD_H_
