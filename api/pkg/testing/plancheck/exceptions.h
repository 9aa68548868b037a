// The deliberate exceptions to the query-plan check, listed in one place (exceptions.cpp)
// with a reason each, and the review of a run's findings against them. Test-only.
#ifndef API_PKG_TESTING_PLANCHECK_EXCEPTIONS_H_
#define API_PKG_TESTING_PLANCHECK_EXCEPTIONS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pkg/testing/plancheck/plancheck.h"

namespace tagstore::plancheck {

// Findings that a run accepts. Every pattern is a glob ('*' matches any run of characters,
// everything else itself) over the finding's field: the database's name, the collection,
// the command's name, the filter's shape (see Shape) and the sort's key pattern ("" matches a
// finding without a sort only).
struct Exception {
  std::string_view database;
  std::string_view collection;
  std::string_view command;
  std::string_view shape;
  std::string_view sort;
  std::string_view reason;
};

// Whether `text` matches the glob `pattern`.
[[nodiscard]] bool Glob(std::string_view pattern, std::string_view text);

[[nodiscard]] bool Matches(const Exception& exception, const Finding& finding);

// The exceptions that stay: test suites that run arbitrary filters on scratch collections to
// test the layer under them, not a store's queries.
[[nodiscard]] std::span<const Exception> Exceptions();

// What a run does with its findings, from the environment variable TAGSTORE_PLANCHECK:
enum class Mode {
  kOff,     // "off": no recorder is attached; nothing is checked
  kReport,  // "report": the findings are printed, the run does not fail for them
  kFail,    // "fail": a finding that no exception accepts fails the run
};

// The mode `text` names; `fallback` when it is empty, kFail for an unknown word (a misspelt
// value must not turn the check off).
[[nodiscard]] Mode ParseMode(std::string_view text, Mode fallback);

// ParseMode of TAGSTORE_PLANCHECK.
[[nodiscard]] Mode ModeFromEnvironment(Mode fallback);

// A run's findings sorted against the exceptions.
struct Review {
  Mode mode = Mode::kFail;
  std::int64_t judged = 0;
  // Accepted by no exception.
  std::vector<Recorder::Entry> failing;
  // How many commands each lasting exception accepted.
  std::vector<std::pair<const Exception*, std::int64_t>> excused;

  // Whether the run must fail: kFail with a failing finding.
  [[nodiscard]] bool Failed() const;

  // A report for people: the counts, each failing finding, each exception used.
  [[nodiscard]] std::string Summary() const;
};

[[nodiscard]] Review ReviewFindings(const std::vector<Recorder::Entry>& findings,
                                    std::int64_t judged, Mode mode,
                                    std::span<const Exception> exceptions = Exceptions());

}  // namespace tagstore::plancheck

#endif  // API_PKG_TESTING_PLANCHECK_EXCEPTIONS_H_
