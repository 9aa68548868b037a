// Named subtests inside one GoogleTest test.
//
//   Subtest("List_Success", [&] {
//     ASSERT_OK(err);        // a stopping check: ends this subtest only
//     EXPECT_EQ(n, 2);       // a continuing check
//   });
//
// Each subtest runs under SCOPED_TRACE with its name, and its outcome is printed as
// "--- PASS: Suite.Test/Name (0.01s)", so the report shows every subtest.
#ifndef API_PKG_TESTING_TESTUTIL_SUBTEST_H_
#define API_PKG_TESTING_TESTUTIL_SUBTEST_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace tagstore::testutil {

namespace internal {

inline int FailedParts() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

}  // namespace internal

// Runs `body` as the subtest `name`; returns whether it passed.
inline bool Subtest(const std::string& name, const std::function<void()>& body) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string full =
      info == nullptr ? name
                      : std::string(info->test_suite_name()) + "." + info->name() + "/" + name;
  std::printf("=== RUN   %s\n", full.c_str());
  std::fflush(stdout);
  const int before = internal::FailedParts();
  const auto start = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("subtest " + name);
    body();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const bool passed = internal::FailedParts() == before;
  std::printf("--- %s: %s (%.2fs)\n", passed ? "PASS" : "FAIL", full.c_str(), took.count());
  std::fflush(stdout);
  return passed;
}

// Runs `fn` when the scope ends, however it ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace tagstore::testutil

#endif  // API_PKG_TESTING_TESTUTIL_SUBTEST_H_
