// The query-plan check of a test executable (the rules: api/pkg/testing/plancheck/plancheck.h).
//
// Including this header registers `PlanCheckEnvironment`. Every client that a test connects
// to a disposable server is connected with `CheckedClientOptions(recorder)`, one recorder per
// server (it learns that server's indexes):
//
//   auto recorder = testutil::PlanCheck().NewRecorder();
//   auto [client, err] = mongo::Client::Connect(ctx, uri,
//   testutil::CheckedClientOptions(recorder));
//
// After the last test the environment reviews every recorder's findings against the
// exceptions (api/pkg/testing/plancheck/exceptions.cpp) and fails the executable, with one
// failure per command that MongoDB would answer by a collection scan or a blocking sort of
// more than a page, naming the command and its collection. TAGSTORE_PLANCHECK=off attaches no
// recorder, =report prints the findings without failing.
#ifndef API_PKG_TESTING_TESTUTIL_PLANCHECK_H_
#define API_PKG_TESTING_TESTUTIL_PLANCHECK_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/pkg/mongo/options.h"
#include "api/pkg/testing/plancheck/exceptions.h"
#include "api/pkg/testing/plancheck/plancheck.h"

namespace tagstore::testutil {

class PlanCheckEnvironment final : public ::testing::Environment {
 public:
  // A recorder for the clients of one server, kept for the review; null when the check is off.
  [[nodiscard]] std::shared_ptr<plancheck::Recorder> NewRecorder();

  // Reviews and forgets the findings of every recorder so far.
  void TearDown() override;

  [[nodiscard]] plancheck::Mode mode() const { return mode_; }

 private:
  const plancheck::Mode mode_ = plancheck::ModeFromEnvironment(plancheck::Mode::kFail);
  std::mutex mu_;
  std::vector<std::shared_ptr<plancheck::Recorder>> recorders_;
};

// The executable's registered environment; GoogleTest owns it.
PlanCheckEnvironment& PlanCheck();

namespace internal {
// Registers the environment as the executable starts, before GoogleTest runs anything.
[[maybe_unused]] inline PlanCheckEnvironment& kRegisteredPlanCheck = PlanCheck();
}  // namespace internal

// `options` with `recorder` as the command observer (none when it is null).
[[nodiscard]] inline mongo::ClientOptions CheckedClientOptions(
    std::shared_ptr<plancheck::Recorder> recorder, mongo::ClientOptions options = {}) {
  options.command_observer = std::move(recorder);
  return options;
}

}  // namespace tagstore::testutil

#endif  // API_PKG_TESTING_TESTUTIL_PLANCHECK_H_
