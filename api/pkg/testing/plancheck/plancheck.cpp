#include "api/pkg/testing/plancheck/plancheck.h"

#include <bson/bson.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <span>
#include <utility>

namespace tagstore::plancheck {
namespace {

// ---- BSON reading ------------------------------------------------------------------------

// Makes `out` a read-only view of the embedded document or array under `it`, valid while the
// outer document lives; false when `it` holds neither. (A bson_t made by bson_init_static
// points into itself: it must be initialised where it stays, never copied.)
bool Sub(const bson_iter_t& it, bson_t* out) {
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &len, &data);
  } else {
    return false;
  }
  return bson_init_static(out, data, len);
}

// Calls f(key, iterator) for each element of `doc`.
template <class F>
void ForEach(const bson_t* doc, F&& f) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) f(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), it);
}

std::string Utf8(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return {};
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

bool IsNumber(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_DOUBLE(&it) ||
         BSON_ITER_HOLDS_DECIMAL128(&it);
}

double Number(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_DOUBLE(&it)) return bson_iter_double(&it);
  if (BSON_ITER_HOLDS_DECIMAL128(&it)) return 1;  // a direction only needs its sign; rare
  return static_cast<double>(bson_iter_as_int64(&it));
}

// The document under `key` of `doc` (copied); empty when absent or not a document.
bson::Document DocumentAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, key)) return {};
  bson_t sub;
  const bool sub_ok = Sub(it, &sub);
  if (!sub_ok || !BSON_ITER_HOLDS_DOCUMENT(&it)) return {};
  return bson::Document::CopyOf(bson::DocumentView(&sub));
}

std::optional<std::int64_t> IntegerAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, key) || !IsNumber(it)) return std::nullopt;
  return static_cast<std::int64_t>(Number(it));
}

std::size_t ArrayLength(const bson_t* array) {
  std::size_t n = 0;
  ForEach(array, [&](std::string_view, const bson_iter_t&) { ++n; });
  return n;
}

// ---- Index patterns -------------------------------------------------------------------------

std::string PatternOf(const std::vector<IndexKey>& keys) {
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys[i].field + ": ";
    out += keys[i].direction == 0 ? "\"hashed\"" : std::to_string(keys[i].direction);
  }
  return out + "}";
}

// The key pattern of an index definition, or nothing for one the model does not declare
// (text, geo or wildcard keys; an invalid direction).
std::optional<std::vector<IndexKey>> KeysOf(const bson_t* key) {
  std::vector<IndexKey> keys;
  bool usable = true;
  ForEach(key, [&](std::string_view field, const bson_iter_t& it) {
    if (field == "$**" || field.ends_with(".$**")) usable = false;
    if (IsNumber(it)) {
      const double d = Number(it);
      if (d == 0 || std::isnan(d)) usable = false;
      keys.push_back({std::string(field), d > 0 ? 1 : -1});
    } else if (Utf8(it) == "hashed") {
      keys.push_back({std::string(field), 0});
    } else {
      usable = false;
    }
  });
  if (!usable || keys.empty()) return std::nullopt;
  return keys;
}

// ---- Predicates ---------------------------------------------------------------------------

// What the AND of a filter says about one field.
struct FieldPredicate {
  // An equality: the number of points ({f: v} is one, {f: {$in: [...]}} one per value).
  std::optional<std::int64_t> points;
  bool range = false;   // $gt, $gte, $lt, $lte
  bool prefix = false;  // an anchored regular expression: the range of its literal prefix
  // Some condition compares strings (or documents or arrays, which may hold them), whose
  // order and equality depend on the collation.
  bool collatable = false;
  bool residual = false;
};

// The AND of a filter: its fields' predicates, and each "$or" in it (the branches' filters).
struct Predicates {
  std::map<std::string, FieldPredicate, std::less<>> fields;
  std::vector<std::vector<bson::Document>> ors;
  bool residual = false;  // $expr, $where, $text, $nor and the like

  [[nodiscard]] const FieldPredicate* Find(std::string_view field) const {
    const auto it = fields.find(field);
    return it == fields.end() ? nullptr : &it->second;
  }
  [[nodiscard]] bool Equality(std::string_view field) const {
    const FieldPredicate* p = Find(field);
    return p != nullptr && p->points.has_value();
  }
  [[nodiscard]] bool Indexable(std::string_view field) const {
    const FieldPredicate* p = Find(field);
    return p != nullptr && (p->points.has_value() || p->range || p->prefix);
  }
  [[nodiscard]] std::vector<std::string> EqualityFields() const {
    std::vector<std::string> out;
    for (const auto& [field, p] : fields) {
      if (p.points) out.push_back(field);
    }
    return out;
  }
};

// Whether a value compares by the collation: a string, or a document or array that may hold
// one.
bool Collatable(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_UTF8(&it) || BSON_ITER_HOLDS_SYMBOL(&it) ||
         BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it);
}

// Whether a regular expression bounds an index scan: case-sensitive, not extended, anchored
// at the start ("^" without the multi-line flag, or "\A"), without alternation, and with a
// literal prefix (a character that a "?", "*" or "{" quantifies is not part of it). Anything
// else reads every string key.
bool RegexBound(std::string_view pattern, std::string_view options) {
  if (options.find_first_of("ix") != std::string_view::npos) return false;
  if (pattern.find('|') != std::string_view::npos) return false;
  if (pattern.starts_with("\\A")) {
    pattern.remove_prefix(2);
  } else if (pattern.starts_with('^') && options.find('m') == std::string_view::npos) {
    pattern.remove_prefix(1);
  } else {
    return false;
  }
  constexpr std::string_view kSpecial = ".[]()*+?{}^$|\\";
  std::size_t literal = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() &&
        std::isalnum(static_cast<unsigned char>(pattern[i + 1])) == 0) {
      ++literal;  // an escaped punctuation character stands for itself
      i += 2;
      continue;
    }
    if (kSpecial.find(c) != std::string_view::npos) {
      if ((c == '?' || c == '*' || c == '{') && literal > 0) --literal;
      break;
    }
    ++literal;
    ++i;
  }
  return literal > 0;
}

void AddPoints(FieldPredicate& p, std::int64_t n) {
  p.points = p.points ? std::min(*p.points, n) : n;
}

void Extract(const bson_t* filter, Predicates& out);

// One field's condition `it` (a value, or a document of operators).
void ExtractField(std::string_view field, const bson_iter_t& it, Predicates& out) {
  FieldPredicate& p = out.fields[std::string(field)];
  const auto regex = [&](std::string_view pattern, std::string_view options) {
    if (RegexBound(pattern, options)) {
      p.prefix = true;
      p.collatable = true;
    } else {
      p.residual = true;
    }
  };
  if (BSON_ITER_HOLDS_REGEX(&it)) {
    const char* options = nullptr;
    const char* pattern = bson_iter_regex(&it, &options);
    regex(pattern, options != nullptr ? options : "");
    return;
  }
  bson_t sub;
  const bool sub_ok = Sub(it, &sub);
  bool operators = false;
  if (sub_ok && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t first;
    operators =
        bson_iter_init(&first, &sub) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$';
  }
  if (!operators) {  // a plain value, an array or an embedded document: an equality
    AddPoints(p, 1);
    p.collatable = p.collatable || Collatable(it);
    return;
  }
  std::string regex_options;
  bson_iter_t opts;
  if (bson_iter_init_find(&opts, &sub, "$options")) regex_options = Utf8(opts);
  ForEach(&sub, [&](std::string_view op, const bson_iter_t& value) {
    if (op == "$eq") {
      AddPoints(p, 1);
      p.collatable = p.collatable || Collatable(value);
    } else if (op == "$in") {
      bson_t list;
      const bool list_ok = Sub(value, &list);
      bool has_regex = false;  // a regular expression in the list widens its bounds: residual
      ForEach(list_ok ? &list : nullptr, [&](std::string_view, const bson_iter_t& e) {
        has_regex = has_regex || BSON_ITER_HOLDS_REGEX(&e);
        p.collatable = p.collatable || Collatable(e);
      });
      if (list_ok && !has_regex) {
        AddPoints(p, static_cast<std::int64_t>(ArrayLength(&list)));
      } else {
        p.residual = true;
      }
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      p.range = true;
      p.collatable = p.collatable || Collatable(value);
    } else if (op == "$regex") {
      std::string pattern = Utf8(value);
      std::string flags = regex_options;
      if (BSON_ITER_HOLDS_REGEX(&value)) {
        const char* o = nullptr;
        pattern = bson_iter_regex(&value, &o);
        flags += o != nullptr ? o : "";
      }
      regex(pattern, flags);
    } else if (op == "$options" || op == "$comment") {
      // read with $regex / no condition
    } else {
      p.residual = true;  // $ne, $nin, $not, $exists, $type, $size, $all, $elemMatch, ...
    }
  });
}

void Extract(const bson_t* filter, Predicates& out) {
  ForEach(filter, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "$and" || key == "$or") {
      bson_t list;
      const bool list_ok = Sub(it, &list);
      if (!list_ok) {
        out.residual = true;
        return;
      }
      std::vector<bson::Document> branches;
      ForEach(&list, [&](std::string_view, const bson_iter_t& branch) {
        bson_t doc;
        const bool doc_ok = Sub(branch, &doc);
        if (doc_ok) branches.push_back(bson::Document::CopyOf(bson::DocumentView(&doc)));
      });
      if (key == "$and" || branches.size() == 1) {
        for (const bson::Document& b : branches) Extract(b.get(), out);
      } else {
        out.ors.push_back(std::move(branches));
      }
    } else if (key == "$comment") {
      // no condition
    } else if (!key.empty() && key[0] == '$') {
      out.residual = true;  // $expr, $where, $text, $nor, $jsonSchema, ...
    } else {
      ExtractField(key, it, out);
    }
  });
}

Predicates ExtractAll(const bson_t* filter) {
  Predicates p;
  Extract(filter, p);
  return p;
}

// ---- Bounds -------------------------------------------------------------------------------

// The bounds of one key of an index scan.
struct KeyBound {
  enum Kind { kAll, kPoints, kRange };
  Kind kind = kAll;  // kAll: every value of the key, strings included
  std::int64_t points = 0;

  [[nodiscard]] bool Point() const { return kind == kPoints && points <= 1; }
};

// The bounds that `index` gets from `p` for a command of `collation`, key by key. A condition
// that compares strings bounds a key only when the index has the command's collation; an
// anchored regular expression only on an index of the simple collation; a hashed key only
// by equality.
std::vector<KeyBound> BoundsOf(const Index& index, const Predicates& p,
                               std::string_view collation) {
  const bool same_collation = index.collation == collation;
  std::vector<KeyBound> out;
  out.reserve(index.keys.size());
  for (const IndexKey& key : index.keys) {
    KeyBound b;
    const FieldPredicate* f = p.Find(key.field);
    if (f != nullptr && (same_collation || !f->collatable)) {
      if (f->points) {
        b = {KeyBound::kPoints, *f->points};
      } else if (key.direction != 0 && (f->range || (f->prefix && index.collation.empty()))) {
        b.kind = KeyBound::kRange;
      }
    }
    out.push_back(b);
  }
  return out;
}

// ---- Sort ---------------------------------------------------------------------------------

using SortKeys = std::vector<IndexKey>;

SortKeys SortKeysOf(const bson_t* sort) {
  SortKeys keys;
  ForEach(sort, [&](std::string_view field, const bson_iter_t& it) {
    if (field == "$natural" || !IsNumber(it)) return;  // natural order, {$meta: ...}
    keys.push_back({std::string(field), Number(it) < 0 ? -1 : 1});
  });
  return keys;
}

// Whether `sort` is a prefix of `keys`, with directions all equal or all reversed.
bool PrefixInOrder(const SortKeys& sort, std::span<const IndexKey> keys) {
  if (sort.size() > keys.size()) return false;
  int orientation = 0;  // 1: same directions, -1: all reversed
  for (std::size_t i = 0; i < sort.size(); ++i) {
    if (keys[i].field != sort[i].field) return false;
    const int o = keys[i].direction == sort[i].direction ? 1 : -1;
    if (orientation != 0 && o != orientation) return false;
    orientation = o;
  }
  return true;
}

// Whether a scan of `index` within `bounds` returns the documents in `sort` order (or its
// reverse), by the rules in the header: the order the index provides, else the merge of an
// exploded point prefix.
bool ProvidesSort(const Index& index, const std::vector<KeyBound>& bounds, bool same_collation,
                  const SortKeys& sort) {
  if (sort.empty()) return true;
  // The keys that order the scan's output: up to a hashed key that is not a single point,
  // and, in another collation than the index's, up to a key whose bounds hold strings.
  std::size_t ordered = 0;
  for (; ordered < index.keys.size(); ++ordered) {
    const KeyBound& b = bounds[ordered];
    if (index.keys[ordered].direction == 0 && !b.Point()) break;
    if (!same_collation && b.kind == KeyBound::kAll) break;
  }
  const std::span<const IndexKey> keys(index.keys.data(), ordered);

  // The order provided: keys with a single point are constant, dropped from both sides.
  std::set<std::string_view> constant;
  for (std::size_t i = 0; i < index.keys.size(); ++i) {
    if (bounds[i].Point()) constant.insert(index.keys[i].field);
  }
  SortKeys reduced_sort;
  for (const IndexKey& k : sort) {
    if (!constant.contains(k.field)) reduced_sort.push_back(k);
  }
  SortKeys reduced_keys;
  for (const IndexKey& k : keys) {
    if (!constant.contains(k.field)) reduced_keys.push_back(k);
  }
  if (PrefixInOrder(reduced_sort, reduced_keys)) return true;

  // Explosion: the leading keys bounded by points, one ordered scan per combination of them,
  // merged in the order of the keys after them. Nothing is dropped from the sort here.
  std::size_t prefix = 0;
  std::int64_t scans = 1;
  for (; prefix < keys.size() && bounds[prefix].kind == KeyBound::kPoints; ++prefix) {
    scans = std::min(scans * std::max<std::int64_t>(bounds[prefix].points, 1), kMaxExplodedIn + 1);
  }
  if (prefix == 0 || prefix == keys.size() || scans > kMaxExplodedIn) return false;
  return PrefixInOrder(sort, keys.subspan(prefix));
}

// ---- Plans --------------------------------------------------------------------------------

struct Outcome {
  bool usable = false;                  // some plan bounds the scan
  bool sort_provided = false;           // ... and one of them provides the sort
  std::string plan;                     // the plan that serves it, or the best usable one
  bool plan_collation_differs = false;  // the best usable index has another collation
  std::string why_unusable;             // when not usable
};

// Why no index is usable for `p`: the most telling of the indexes' reasons.
std::string Unusable(const std::vector<Index>& indexes, const Predicates& p,
                     const std::string& collation) {
  for (const Index& index : indexes) {
    const FieldPredicate* lead = p.Find(index.keys.front().field);
    if (lead != nullptr && p.Indexable(index.keys.front().field) && lead->collatable &&
        index.collation != collation) {
      return "the condition on " + index.keys.front().field + " compares strings, and " +
             index.Pattern() + " has another collation than the command's (" +
             (collation.empty() ? std::string("simple") : collation) + ")";
    }
  }
  const std::vector<std::string> eq = p.EqualityFields();
  for (const Index& index : indexes) {
    const std::string& lead = index.keys.front().field;
    if (p.Indexable(lead) && !p.Equality(lead) && !eq.empty()) {
      std::string out = "no index leads with an equality field, and " + index.Pattern();
      out += " bounds only a range of " + lead + ", leaving the equality on ";
      for (std::size_t i = 0; i < eq.size(); ++i) {
        if (i > 0) out += ", ";
        out += eq[i];
      }
      out += " to a scan of that whole range";
      return out;
    }
  }
  if (p.fields.empty() && p.ors.empty()) {
    return p.residual ? "the filter has no condition an index can bound"
                      : "an empty filter reads the whole collection";
  }
  std::string fields;
  for (const auto& [field, f] : p.fields) {
    if (f.points || f.range || f.prefix) fields += (fields.empty() ? "" : ", ") + field;
  }
  if (fields.empty()) return "no condition of the filter can bound an index scan";
  return "no index leads with a field it bounds (" + fields + ")";
}

// `outer`'s field conditions AND the branch `branch` of one of its "$or"s: MongoDB pushes the
// conditions around an "$or" into each branch's plan.
Predicates Branch(const Predicates& outer, const bson::Document& branch) {
  Predicates merged;
  merged.fields = outer.fields;
  Extract(branch.get(), merged);
  return merged;
}

Outcome Evaluate(const std::vector<Index>& indexes, const Predicates& p, const SortKeys& sort,
                 const std::string& collation) {
  Outcome out;
  const bool has_equality = !p.EqualityFields().empty();
  for (const Index& index : indexes) {
    const std::vector<KeyBound> bounds = BoundsOf(index, p, collation);
    const KeyBound& lead = bounds.front();
    if (lead.kind == KeyBound::kAll) continue;
    if (lead.kind == KeyBound::kRange && has_equality) continue;  // equality first: see the header
    const bool sorted = ProvidesSort(index, bounds, index.collation == collation, sort);
    if (!out.usable || (sorted && !out.sort_provided)) {
      out.plan = index.Pattern();
      out.plan_collation_differs = index.collation != collation;
    }
    out.usable = true;
    if (sorted) {
      out.sort_provided = true;
      return out;
    }
  }
  for (const std::vector<bson::Document>& branches : p.ors) {
    bool all_usable = !branches.empty();
    bool all_sorted = true;
    std::string plans;
    for (const bson::Document& branch : branches) {
      const Outcome b = Evaluate(indexes, Branch(p, branch), sort, collation);
      all_usable = all_usable && b.usable;
      all_sorted = all_sorted && b.sort_provided;
      if (plans.find(b.plan) == std::string::npos) plans += (plans.empty() ? "" : ", ") + b.plan;
    }
    if (!all_usable) continue;
    if (!out.usable || (all_sorted && !out.sort_provided)) out.plan = "$or of " + plans;
    out.usable = true;
    if (all_sorted) {
      out.sort_provided = true;
      return out;
    }
  }
  if (!out.usable) out.why_unusable = Unusable(indexes, p, collation);
  return out;
}

// The number of documents the filter can match at most when it holds "_id" to a point set:
// an "_id" equality of the AND, or else an "$or" whose every branch does (their sum).
std::optional<std::int64_t> IDPoints(const Predicates& p) {
  if (const FieldPredicate* id = p.Find("_id"); id != nullptr && id->points) return id->points;
  std::optional<std::int64_t> best;
  for (const std::vector<bson::Document>& branches : p.ors) {
    std::int64_t sum = 0;
    bool bounded = true;
    for (const bson::Document& branch : branches) {
      const std::optional<std::int64_t> n = IDPoints(ExtractAll(branch.get()));
      if (!n) {
        bounded = false;
        break;
      }
      sum += *n;
    }
    if (bounded && (!best || sum < *best)) best = sum;
  }
  return best;
}

// ---- Shapes -------------------------------------------------------------------------------

void ShapeOf(const bson_t* doc, bool array, std::string& out);

void ShapeOfValue(const bson_iter_t& it, std::string& out) {
  bson_t sub;
  const bool sub_ok = Sub(it, &sub);
  if (!sub_ok) {
    out += "?";
    return;
  }
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    ShapeOf(&sub, false, out);
    return;
  }
  // An array: of documents (branches of $and / $or) keeps each distinct shape once; of
  // values, ["?"] whatever its length.
  bool documents = true;
  ForEach(&sub, [&](std::string_view, const bson_iter_t& e) {
    documents = documents && BSON_ITER_HOLDS_DOCUMENT(&e);
  });
  if (!documents || bson_empty(&sub)) {
    out += "[?]";
    return;
  }
  ShapeOf(&sub, true, out);
}

void ShapeOf(const bson_t* doc, bool array, std::string& out) {
  std::vector<std::string> parts;
  ForEach(doc, [&](std::string_view key, const bson_iter_t& it) {
    std::string part = array ? "" : std::string(key) + ": ";
    ShapeOfValue(it, part);
    if (!array || std::find(parts.begin(), parts.end(), part) == parts.end()) {
      parts.push_back(std::move(part));
    }
  });
  out += array ? "[" : "{";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  out += array ? "]" : "}";
}

std::string SortShape(const bson_t* sort) {
  if (sort == nullptr || bson_empty(sort)) return {};
  std::string out = "{";
  bool first = true;
  ForEach(sort, [&](std::string_view field, const bson_iter_t& it) {
    out += (first ? "" : ", ") + std::string(field) + ": ";
    first = false;
    if (IsNumber(it)) {
      out += Number(it) < 0 ? "-1" : "1";
    } else {
      out += "?";
    }
  });
  return out + "}";
}

// ---- Commands -----------------------------------------------------------------------------

// One query of a command, with what a Finding reports about it.
struct CommandQuery {
  Query query;
  // Set when the command's own rules decide without the planner (a metadata count).
  std::optional<Plan> decided;
  // An aggregate whose pipeline does not start with $match (or $sort).
  bool unfiltered_pipeline = false;
  // The collation the command gives (CollationOf); none: the collection's default.
  std::optional<std::string> collation;
};

// The collation under `doc`'s "collation", when it has one.
std::optional<std::string> CollationAt(const bson_t* doc) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, "collation")) return std::nullopt;
  return CollationOf(DocumentAt(doc, "collation"));
}

std::vector<CommandQuery> QueriesOf(std::string_view name, const bson_t* cmd) {
  std::vector<CommandQuery> out;
  if (name == "find") {
    CommandQuery q;
    q.query.filter = DocumentAt(cmd, "filter");
    q.query.sort = DocumentAt(cmd, "sort");
    q.query.limit = IntegerAt(cmd, "limit");
    if (q.query.limit) q.query.limit = std::abs(*q.query.limit);  // negative: single batch
    if (q.query.limit == 0) q.query.limit.reset();
    q.query.skip = IntegerAt(cmd, "skip").value_or(0);
    out.push_back(std::move(q));
  } else if (name == "aggregate") {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, cmd, "pipeline")) return out;
    bson_t pipeline;
    const bool pipeline_ok = Sub(it, &pipeline);
    if (!pipeline_ok) return out;
    CommandQuery q;
    bool matching = true;  // still among the leading $match and $sort stages
    bool sorted = false;
    bool reads = true;  // the pipeline reads the collection at all
    bool done = false;
    bson_t match_all = BSON_INITIALIZER;  // the $match stages as one $and
    bson_t and_array;
    bson_append_array_begin(&match_all, "$and", -1, &and_array);
    std::size_t matches = 0;
    ForEach(&pipeline, [&](std::string_view, const bson_iter_t& stage_it) {
      if (done) return;
      bson_t stage;
      const bool stage_ok = Sub(stage_it, &stage);
      bson_iter_t op;
      if (!stage_ok || !bson_iter_init(&op, &stage) || !bson_iter_next(&op)) return;
      const std::string_view key = bson_iter_key(&op);
      // MongoDB moves a $match ahead of a $sort: both shape the plan until another stage.
      if (key == "$match" && matching) {
        bson_t m;
        const bool m_ok = Sub(op, &m);
        if (m_ok) {
          bson::ArrayKey index(matches++);
          bson_append_document(&and_array, index.view().data(),
                               static_cast<int>(index.view().size()), &m);
        }
        return;
      }
      if (key == "$sort" && !sorted) {
        bson_t s;
        const bool s_ok = Sub(op, &s);
        if (s_ok) q.query.sort = bson::Document::CopyOf(bson::DocumentView(&s));
        sorted = true;
      } else if (key == "$skip" && q.query.skip == 0 && !q.query.limit) {
        matching = false;
        q.query.skip = IsNumber(op) ? static_cast<std::int64_t>(Number(op)) : 0;
      } else if (key == "$limit" && !q.query.limit) {
        if (IsNumber(op)) q.query.limit = static_cast<std::int64_t>(Number(op));
        done = true;
      } else if (key == "$collStats" || key == "$indexStats" || key == "$currentOp" ||
                 key == "$listSessions" || key == "$planCacheStats" || key == "$documents" ||
                 key == "$changeStream" || key == "$geoNear" || key == "$search") {
        reads = false;  // not a read of the collection's documents by a query
        done = true;
      } else {
        done = true;  // $group, $project, ...: the stages above decide the plan
      }
    });
    bson_append_array_end(&match_all, &and_array);
    q.unfiltered_pipeline = matches == 0 && !sorted;
    if (reads) {
      if (matches == 1) {
        bson_iter_t first;
        bson_iter_t inner;
        if (bson_iter_init_find(&first, &match_all, "$and") && bson_iter_recurse(&first, &inner) &&
            bson_iter_next(&inner)) {
          bson_t m;
          const bool m_ok = Sub(inner, &m);
          if (m_ok) q.query.filter = bson::Document::CopyOf(bson::DocumentView(&m));
        }
      } else if (matches > 1) {
        q.query.filter = bson::Document::CopyOf(bson::DocumentView(&match_all));
      }
      out.push_back(std::move(q));
    }
    bson_destroy(&match_all);
  } else if (name == "count") {
    CommandQuery q;
    q.query.filter = DocumentAt(cmd, "query");
    q.query.limit = IntegerAt(cmd, "limit");
    if (q.query.limit == 0) q.query.limit.reset();
    q.query.skip = IntegerAt(cmd, "skip").value_or(0);
    if (q.query.filter.empty() && !q.query.limit && q.query.skip == 0) {
      q.decided = Plan{Verdict::kServed, "collection metadata", {}};
    }
    out.push_back(std::move(q));
  } else if (name == "distinct") {
    CommandQuery q;
    q.query.filter = DocumentAt(cmd, "query");
    out.push_back(std::move(q));
  } else if (name == "update" || name == "delete") {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, cmd, name == "update" ? "updates" : "deletes")) return out;
    bson_t list;
    const bool list_ok = Sub(it, &list);
    if (!list_ok) return out;
    ForEach(&list, [&](std::string_view, const bson_iter_t& statement) {
      bson_t s;
      const bool s_ok = Sub(statement, &s);
      if (!s_ok) return;
      CommandQuery q;
      q.query.filter = DocumentAt(&s, "q");
      q.collation = CollationAt(&s);
      out.push_back(std::move(q));
    });
    return out;
  } else if (name == "findAndModify" || name == "findandmodify") {
    CommandQuery q;
    q.query.filter = DocumentAt(cmd, "query");
    q.query.sort = DocumentAt(cmd, "sort");
    q.query.limit = 1;
    out.push_back(std::move(q));
  }
  // One collation for the command's one query.
  for (CommandQuery& q : out) q.collation = CollationAt(cmd);
  return out;
}

// "<name>_<24 hex digits>" becomes "<name>_*": the databases a test fixture names after its
// suite group together.
std::string DatabaseGroup(std::string_view database) {
  constexpr std::size_t kHex = 24;
  if (database.size() > kHex + 1 && database[database.size() - kHex - 1] == '_' &&
      std::all_of(database.end() - kHex, database.end(),
                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::string(database.substr(0, database.size() - kHex)) + "*";
  }
  return std::string(database);
}

// The key under which equal findings are counted together.
std::string GroupKey(const Finding& f) {
  return f.command + '\n' + DatabaseGroup(f.database) + '\n' + f.collection + '\n' + f.shape +
         '\n' + f.sort_shape + '\n' + (f.limit ? "limit" : "") + '\n' + f.collation + '\n' +
         std::string(VerdictName(f.verdict));
}

}  // namespace

// ---- Index and Catalog ------------------------------------------------------------------

std::string Index::Pattern() const {
  if (collation.empty()) return PatternOf(keys);
  return PatternOf(keys) + " collation " + collation;
}

std::string CollationOf(bson::DocumentView document) {
  if (document.get() == nullptr) return {};
  std::map<std::string, std::string> fields;  // by name: the text does not depend on their order
  bool simple = false;
  ForEach(document.get(), [&](std::string_view key, const bson_iter_t& it) {
    bson_t one = BSON_INITIALIZER;
    bson_append_iter(&one, "v", 1, &it);
    std::string value = bson::DocumentView(&one).RelaxedJSON();
    bson_destroy(&one);
    // { "v" : <value> } -> <value>
    constexpr std::string_view kOpen = "{ \"v\" : ";
    if (value.starts_with(kOpen) && value.ends_with(" }")) {
      value = value.substr(kOpen.size(), value.size() - kOpen.size() - 2);
    }
    if (key == "locale" && Utf8(it) == "simple") simple = true;
    fields[std::string(key)] = std::move(value);
  });
  if (fields.empty() || (simple && fields.size() == 1)) return {};
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ", ";
    out.append(key).append(": ").append(value);
  }
  return out + "}";
}

Index IDIndex() { return Index{"_id_", {{"_id", 1}}, {}}; }

void Catalog::Declare(std::string_view database, std::string_view collection, Index index) {
  if (index.keys.empty() || index.keys == IDIndex().keys) return;
  std::vector<Index>& list = indexes_[{std::string(database), std::string(collection)}];
  const auto same = [&](const Index& i) { return i.name == index.name; };
  if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) {
    *it = std::move(index);
  } else {
    list.push_back(std::move(index));
  }
}

bool Catalog::Apply(std::string_view database, bson::DocumentView command) {
  bson_iter_t first;
  if (command.get() == nullptr || !bson_iter_init(&first, command.get()) || !bson_iter_next(&first))
    return false;
  const std::string_view name = bson_iter_key(&first);
  const std::string collection = Utf8(first);
  const auto key = std::make_pair(std::string(database), collection);
  if (name == "createIndexes") {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, command.get(), "indexes")) return true;
    bson_t list;
    const bool list_ok = Sub(it, &list);
    ForEach(list_ok ? &list : nullptr, [&](std::string_view, const bson_iter_t& index_it) {
      bson_t index;
      const bool index_ok = Sub(index_it, &index);
      if (!index_ok) return;
      bson_iter_t field;
      if (bson_iter_init_find(&field, &index, "partialFilterExpression")) return;
      if (bson_iter_init_find(&field, &index, "hidden") && bson_iter_as_bool(&field)) return;
      if (!bson_iter_init_find(&field, &index, "key")) return;
      bson_t keys_doc;
      const bool keys_doc_ok = Sub(field, &keys_doc);
      if (!keys_doc_ok) return;
      std::optional<std::vector<IndexKey>> keys = KeysOf(&keys_doc);
      if (!keys) return;
      std::string index_name;
      if (bson_iter_init_find(&field, &index, "name")) index_name = Utf8(field);
      if (index_name.empty()) index_name = PatternOf(*keys);
      // An index declared without a collation takes the collection's default.
      std::optional<std::string> collation = CollationAt(&index);
      Declare(database, collection,
              Index{std::move(index_name), std::move(*keys),
                    collation ? std::move(*collation) : DefaultCollation(database, collection)});
    });
    return true;
  }
  if (name == "create") {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, command.get(), "viewOn")) {
      std::string collation = CollationAt(command.get()).value_or("");
      if (collation.empty()) {
        collations_.erase(key);
      } else {
        collations_[key] = std::move(collation);
      }
    }
    return true;
  }
  if (name == "drop") {
    indexes_.erase(key);
    collations_.erase(key);
    return true;
  }
  if (name == "dropDatabase") {
    for (auto it = indexes_.begin(); it != indexes_.end();) {
      it = it->first.first == database ? indexes_.erase(it) : std::next(it);
    }
    for (auto it = collations_.begin(); it != collations_.end();) {
      it = it->first.first == database ? collations_.erase(it) : std::next(it);
    }
    return true;
  }
  if (name == "dropIndexes" || name == "deleteIndexes") {
    auto found = indexes_.find(key);
    if (found == indexes_.end()) return true;
    std::vector<Index>& list = found->second;
    bson_iter_t it;
    if (!bson_iter_init_find(&it, command.get(), "index")) return true;
    std::set<std::string> names;
    std::optional<std::vector<IndexKey>> pattern;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      names.insert(Utf8(it));
    } else if (bson_t sub; Sub(it, &sub) && BSON_ITER_HOLDS_ARRAY(&it)) {
      ForEach(&sub, [&](std::string_view, const bson_iter_t& n) { names.insert(Utf8(n)); });
    } else if (Sub(it, &sub)) {
      pattern = KeysOf(&sub);
    }
    std::erase_if(list, [&](const Index& i) {
      return names.contains("*") || names.contains(i.name) || (pattern && *pattern == i.keys);
    });
    return true;
  }
  return false;
}

std::string Catalog::DefaultCollation(std::string_view database,
                                      std::string_view collection) const {
  const auto it = collations_.find(std::make_pair(std::string(database), std::string(collection)));
  return it == collations_.end() ? std::string() : it->second;
}

std::vector<Index> Catalog::IndexesOf(std::string_view database,
                                      std::string_view collection) const {
  Index id = IDIndex();
  id.collation = DefaultCollation(database, collection);
  std::vector<Index> out{std::move(id)};
  const auto it = indexes_.find(std::make_pair(std::string(database), std::string(collection)));
  if (it != indexes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// ---- Planning -----------------------------------------------------------------------------

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kServed:
      return "served";
    case Verdict::kCollectionScan:
      return "collection scan";
    case Verdict::kBlockingSort:
      return "blocking sort";
  }
  return "?";
}

Plan PlanQuery(const std::vector<Index>& indexes, const Query& query) {
  const Predicates p = ExtractAll(query.filter.get());
  const SortKeys sort = SortKeysOf(query.sort.get());
  const Outcome outcome = Evaluate(indexes, p, sort, query.collation);
  if (!outcome.usable) return {Verdict::kCollectionScan, {}, outcome.why_unusable};
  if (outcome.sort_provided) return {Verdict::kServed, outcome.plan, {}};
  const std::optional<std::int64_t> points = IDPoints(p);
  if (points && (*points <= kPageBound || (query.limit && *points <= *query.limit))) {
    return {Verdict::kServed,
            outcome.plan + " and an in-memory sort of at most " + std::to_string(*points) +
                " documents",
            {}};
  }
  std::string reason = "no usable index provides the sort " + SortShape(query.sort.get()) +
                       " (the best, " + outcome.plan +
                       (outcome.plan_collation_differs
                            ? ", has another collation than the command's and does not order "
                              "strings by it"
                            : ", does not have it after its equality fields") +
                       "), and no _id point set of at most " + std::to_string(kPageBound) +
                       " values or the limit bounds the input";
  if (points) reason += " (an _id set of " + std::to_string(*points) + " values)";
  return {Verdict::kBlockingSort, outcome.plan, std::move(reason)};
}

// ---- Commands -----------------------------------------------------------------------------

bool CarriesQuery(std::string_view name) {
  return name == "find" || name == "aggregate" || name == "count" || name == "distinct" ||
         name == "update" || name == "delete" || name == "findAndModify" || name == "findandmodify";
}

std::string Shape(bson::DocumentView filter) {
  std::string out;
  ShapeOf(filter.get(), false, out);
  return out;
}

std::vector<Finding> Judge(const Catalog& catalog, std::string_view database,
                           bson::DocumentView command) {
  std::vector<Finding> out;
  bson_iter_t first;
  if (command.get() == nullptr || !bson_iter_init(&first, command.get()) || !bson_iter_next(&first))
    return out;
  const std::string name = bson_iter_key(&first);
  if (!CarriesQuery(name) || !BSON_ITER_HOLDS_UTF8(&first)) return out;  // {aggregate: 1}: none
  const std::string collection = Utf8(first);
  const std::vector<Index> indexes = catalog.IndexesOf(database, collection);
  for (CommandQuery& q : QueriesOf(name, command.get())) {
    q.query.collation = q.collation ? *q.collation : catalog.DefaultCollation(database, collection);
    Plan plan;
    if (q.decided) {
      plan = *q.decided;
    } else {
      plan = PlanQuery(indexes, q.query);
      if (name == "distinct" && plan.verdict == Verdict::kCollectionScan &&
          q.query.filter.empty()) {
        bson_iter_t key;
        const std::string field =
            bson_iter_init_find(&key, command.get(), "key") ? Utf8(key) : std::string();
        for (const Index& index : indexes) {
          if (index.keys.front().field == field && index.keys.front().direction != 0 &&
              index.collation == q.query.collation) {
            plan = {Verdict::kServed, "distinct scan of " + index.Pattern(), {}};
          }
        }
      }
      if (q.unfiltered_pipeline && plan.verdict == Verdict::kCollectionScan) {
        plan.reason = "a pipeline without a leading $match reads the whole collection";
      }
    }
    if (plan.verdict == Verdict::kServed) continue;
    Finding f;
    f.command = name;
    f.database = std::string(database);
    f.collection = collection;
    f.filter = q.query.filter.RelaxedJSON();
    f.shape = Shape(q.query.filter);
    if (!q.query.sort.empty()) {
      f.sort = q.query.sort.RelaxedJSON();
      f.sort_shape = SortShape(q.query.sort.get());
    }
    f.limit = q.query.limit;
    f.collation = q.query.collation;
    f.verdict = plan.verdict;
    f.reason = std::move(plan.reason);
    for (const Index& index : indexes) f.considered.push_back(index.Pattern());
    out.push_back(std::move(f));
  }
  return out;
}

std::string Finding::Text() const {
  constexpr std::size_t kMaxJSON = 400;
  const auto clip = [](const std::string& json) {
    return json.size() <= kMaxJSON ? json : json.substr(0, kMaxJSON) + " ...";
  };
  std::string out = command + " " + database + "." + collection + " filter " + clip(filter);
  if (!sort.empty()) out += " sort " + clip(sort);
  if (limit) out += " limit " + std::to_string(*limit);
  if (!collation.empty()) out += " collation " + collation;
  out += ": " + std::string(VerdictName(verdict)) + ": " + reason + " (indexes:";
  for (std::size_t i = 0; i < considered.size(); ++i) out += (i > 0 ? ", " : " ") + considered[i];
  return out + ")";
}

// ---- Recorder -----------------------------------------------------------------------------

void Recorder::OnCommandStarted(const mongo::CommandStarted& command) {
  std::lock_guard lock(mu_);
  if (catalog_.Apply(command.database, command.command)) return;
  if (!CarriesQuery(command.command_name)) return;
  ++judged_;
  for (Finding& f : Judge(catalog_, command.database, command.command)) {
    const auto [it, added] = index_of_.try_emplace(GroupKey(f), findings_.size());
    if (added) findings_.push_back({std::move(f), 0});
    ++findings_[it->second].count;
  }
}

std::vector<Recorder::Entry> Recorder::Findings() const {
  std::lock_guard lock(mu_);
  return findings_;
}

std::int64_t Recorder::Judged() const {
  std::lock_guard lock(mu_);
  return judged_;
}

void Recorder::ClearFindings() {
  std::lock_guard lock(mu_);
  findings_.clear();
  index_of_.clear();
  judged_ = 0;
}

void MergeFindings(std::vector<Recorder::Entry>& into, const std::vector<Recorder::Entry>& more) {
  for (const Recorder::Entry& entry : more) {
    const std::string key = GroupKey(entry.finding);
    const auto same = [&](const Recorder::Entry& e) { return GroupKey(e.finding) == key; };
    if (auto it = std::find_if(into.begin(), into.end(), same); it != into.end()) {
      it->count += entry.count;
    } else {
      into.push_back(entry);
    }
  }
}

}  // namespace tagstore::plancheck
