#include "api/pkg/testing/plancheck/exceptions.h"

#include <cstdlib>

namespace tagstore::plancheck {
namespace {

// The lasting exceptions. Each names the suite (by the database its fixture names after it,
// "<suite>_<hex>"), the collection, the command and the query's shape it accepts, and says
// why. Patterns are globs; see Exception.
constexpr std::string_view kScratch =
    "tests of a layer below the stores run arbitrary filters (match-all included) on scratch "
    "collections without indexes, to test that layer, not a store's query";
constexpr std::string_view kListingHelpers =
    "the listing helpers' own tests run on scratch collections (one per test) without the "
    "store's indexes; the tag store's suites run the same listings over its collection and "
    "declared indexes, where they are checked";
constexpr std::string_view kFixtureInspection =
    "the store fixtures inspect and reset the whole collection with an empty filter (Count(), "
    "ListIDs over an empty query to see every stored identifier, DeleteMany of everything "
    "between rounds): test code reading what the store left, not a store query";

constexpr Exception kExceptions[] = {
    // mongo_test: every client operation, with the filters the client's tests need.
    {"ClientTest_*", "*", "*", "*", "*", kScratch},
    // mongo_fault_test: every operation, match-all, against a server that is killed or stopped.
    {"fault_test", "docs", "*", "{}", "", kScratch},
    // repositoryimp_test: the repository's operations with the filters of its contract.
    {"RepositoryTest_*", "*", "*", "*", "*", kScratch},
    {"RefusedInputTest_*", "*", "*", "*", "*", kScratch},
    // dbtemplate_test: the generic store forwarding to its repository.
    {"TemplateTest_*", "*", "*", "*", "*", kScratch},
    // butil_db_test: GetObjects over a scratch collection.
    {"GetObjectsTest_*", "*", "find", "*", "*", kListingHelpers},
    // butil_db_auth_test: GetProtectedObjects and GetProtectedPage over scratch collections.
    {"GetProtectedObjectsTest_*", "*", "find", "*", "*", kListingHelpers},
    {"GetProtectedPageTest_*", "*", "find", "*", "*", kListingHelpers},
    // auth_test and tagdb_store_test: the fixtures' whole-collection reads and resets.
    {"ProtectedStoreTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"RaceTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"ArchivableTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"TagStoreTest_*", "tags", "*", "{}", "", kFixtureInspection},
};

// TEMPORARY, delete with the compound indexes of the protected store. The tag store's
// listings read the permission data of one organization in identifier order
// (ListPermissionBoundByID: GetProtectedObjects reads it whole, GetProtectedPage in chunks
// after a cursor). Under {organizationRef: 1} alone that is a blocking sort of the whole
// organization; {organizationRef: 1, _id: 1} provides the order.
constexpr std::string_view kUntilCompound =
    "known until {organizationRef: 1, _id: 1} lands: the permission data of one organization in "
    "_id order is a blocking sort under {organizationRef: 1} alone";

constexpr Exception kKnownUntilCompoundIndexes[] = {
    {"*", "tags", "find", "{organizationRef: ?}", "{_id: 1}", kUntilCompound},
    {"*", "tags", "find", "{organizationRef: ?, $and: [{isArchived: {$eq: ?}}]}", "{_id: 1}",
     kUntilCompound},
    {"*", "tags", "find", "{$and: [{organizationRef: ?}], _id: {$gt: ?}}", "{_id: 1}",
     kUntilCompound},
    {"*", "tags", "find",
     "{$and: [{organizationRef: ?, $and: [{isArchived: {$eq: ?}}]}], _id: {$gt: ?}}", "{_id: 1}",
     kUntilCompound},
};

}  // namespace

bool Glob(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: the last '*' seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Matches(const Exception& e, const Finding& f) {
  return Glob(e.database, f.database) && Glob(e.collection, f.collection) &&
         Glob(e.command, f.command) && Glob(e.shape, f.shape) && Glob(e.sort, f.sort_shape);
}

std::span<const Exception> Exceptions() { return kExceptions; }

std::span<const Exception> KnownUntilCompoundIndexes() { return kKnownUntilCompoundIndexes; }

Mode ParseMode(std::string_view text, Mode fallback) {
  if (text.empty()) return fallback;
  if (text == "off") return Mode::kOff;
  if (text == "report") return Mode::kReport;
  if (text == "strict") return Mode::kStrict;
  return Mode::kFail;
}

Mode ModeFromEnvironment(Mode fallback) {
  const char* value = std::getenv("TAGSTORE_PLANCHECK");  // NOLINT(concurrency-mt-unsafe)
  return ParseMode(value != nullptr ? value : "", fallback);
}

bool Review::Failed() const {
  return (mode == Mode::kFail || mode == Mode::kStrict) && !failing.empty();
}

std::string Review::Summary() const {
  std::int64_t failing_commands = 0;
  for (const Recorder::Entry& e : failing) failing_commands += e.count;
  std::string out = "query-plan check: " + std::to_string(judged) + " commands judged, " +
                    std::to_string(failing_commands) +
                    " not served by a declared index and accepted by no exception";
  if (Failed()) out += " (the run fails; TAGSTORE_PLANCHECK=report lists without failing)";
  if (!failing.empty()) {
    out += ":\n";
    for (const Recorder::Entry& e : failing) {
      out += "  " + e.finding.Text() + " [" + std::to_string(e.count) + "x]\n";
    }
  } else {
    out += "\n";
  }
  if (!known.empty()) {
    out +=
        "known until the protected store's compound indexes land (the temporary list in "
        "api/pkg/testing/plancheck/exceptions.cpp):\n";
    for (const auto& [e, exception] : known) {
      out += "  " + e.finding.Text() + " [" + std::to_string(e.count) + "x]\n";
    }
  }
  for (const auto& [exception, count] : excused) {
    out += "  excused " + std::to_string(count) + " commands: " + std::string(exception->reason) +
           "\n";
  }
  return out;
}

Review ReviewFindings(const std::vector<Recorder::Entry>& findings, std::int64_t judged, Mode mode,
                      std::span<const Exception> lasting, std::span<const Exception> temporary) {
  Review review;
  review.mode = mode;
  review.judged = judged;
  for (const Recorder::Entry& entry : findings) {
    const Exception* lasting_match = nullptr;
    for (const Exception& e : lasting) {
      if (Matches(e, entry.finding)) {
        lasting_match = &e;
        break;
      }
    }
    if (lasting_match != nullptr) {
      auto it = std::find_if(review.excused.begin(), review.excused.end(),
                             [&](const auto& p) { return p.first == lasting_match; });
      if (it == review.excused.end()) {
        review.excused.emplace_back(lasting_match, entry.count);
      } else {
        it->second += entry.count;
      }
      continue;
    }
    const Exception* known = nullptr;
    if (mode != Mode::kStrict) {
      for (const Exception& e : temporary) {
        if (Matches(e, entry.finding)) {
          known = &e;
          break;
        }
      }
    }
    if (known != nullptr) {
      review.known.emplace_back(entry, known);
    } else {
      review.failing.push_back(entry);
    }
  }
  return review;
}

}  // namespace tagstore::plancheck
