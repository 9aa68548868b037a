/*
 * Hands out query-plan recorders to tests and, after the last test, merges their findings into one
 * review that prints a summary and raises one failure per failing entry. The environment keeps its
 * own reference to each recorder, so findings outlive the clients that produced them. A mutex
 * guards the recorder list, the only state that both steps share.
 */
#include "api/pkg/testing/testutil/plancheck.h"

#include <cstdio>
#include <string>

namespace tagstore::testutil {

std::shared_ptr<plancheck::Recorder> PlanCheckEnvironment::NewRecorder() {
  if (mode_ == plancheck::Mode::kOff) return nullptr;
  auto recorder = std::make_shared<plancheck::Recorder>();
  std::lock_guard lock(mu_);
  recorders_.push_back(recorder);
  return recorder;
}

void PlanCheckEnvironment::TearDown() {
  // Swapping empties the list under the lock, so a repeated run does not judge the same recorders
  // twice.
  std::vector<std::shared_ptr<plancheck::Recorder>> recorders;
  {
    std::lock_guard lock(mu_);
    recorders.swap(recorders_);
  }
  if (mode_ == plancheck::Mode::kOff) return;
  std::vector<plancheck::Recorder::Entry> findings;
  std::int64_t judged = 0;
  for (const auto& recorder : recorders) {
    plancheck::MergeFindings(findings, recorder->Findings());
    judged += recorder->Judged();
  }
  const plancheck::Review review = plancheck::ReviewFindings(findings, judged, mode_);
  std::printf("%s", review.Summary().c_str());
  std::fflush(stdout);
  if (!review.Failed()) return;
  for (const plancheck::Recorder::Entry& e : review.failing) {
    ADD_FAILURE() << "query-plan check: " << e.finding.Text() << " [sent " << e.count << " times]";
  }
}

PlanCheckEnvironment& PlanCheck() {
  // GoogleTest takes the environment and deletes it at exit.
  static PlanCheckEnvironment* const environment = static_cast<PlanCheckEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new PlanCheckEnvironment));  // NOLINT(*-owning-memory)
  return *environment;
}

}  // namespace tagstore::testutil
