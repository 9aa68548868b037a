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
    // auth_test, tagdb_store_test, tagdb_migrate_test: the fixtures' whole-collection reads
    // and resets.
    {"ProtectedStoreTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"RaceTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"ArchivableTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"TagStoreTest_*", "tags", "*", "{}", "", kFixtureInspection},
    {"MigrateTest_*", "tags", "*", "{}", "", kFixtureInspection},
    // butil_db_auth_test: the oracle of the plan tests reads every stored tag.
    {"PlanTest_*", "tags", "*", "{}", "", kFixtureInspection},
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

Mode ParseMode(std::string_view text, Mode fallback) {
  if (text.empty()) return fallback;
  if (text == "off") return Mode::kOff;
  if (text == "report") return Mode::kReport;
  return Mode::kFail;
}

Mode ModeFromEnvironment(Mode fallback) {
  const char* value = std::getenv("TAGSTORE_PLANCHECK");  // NOLINT(concurrency-mt-unsafe)
  return ParseMode(value != nullptr ? value : "", fallback);
}

bool Review::Failed() const { return mode == Mode::kFail && !failing.empty(); }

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
  for (const auto& [exception, count] : excused) {
    out += "  excused " + std::to_string(count) + " commands: " + std::string(exception->reason) +
           "\n";
  }
  return out;
}

Review ReviewFindings(const std::vector<Recorder::Entry>& findings, std::int64_t judged, Mode mode,
                      std::span<const Exception> exceptions) {
  Review review;
  review.mode = mode;
  review.judged = judged;
  for (const Recorder::Entry& entry : findings) {
    const auto match = std::find_if(exceptions.begin(), exceptions.end(),
                                    [&](const Exception& e) { return Matches(e, entry.finding); });
    if (match == exceptions.end()) {
      review.failing.push_back(entry);
      continue;
    }
    auto it = std::find_if(review.excused.begin(), review.excused.end(),
                           [&](const auto& p) { return p.first == &*match; });
    if (it == review.excused.end()) {
      review.excused.emplace_back(&*match, entry.count);
    } else {
      it->second += entry.count;
    }
  }
  return review;
}

}  // namespace tagstore::plancheck
