/*
 * Supplies the small pieces that the backends share: reading the environment, tidying log text for
 * error messages, capping deadlines, building the Attempt of an unsuccessful start, and pinging a
 * server. Of the Attempt builders, Absent sets the flag, Failed leaves it false and Stopped fills
 * only the stop error, so a caller can tell the outcomes apart. Ping opens a client of its own for
 * each call and keeps nothing between calls.
 */
#include "api/pkg/testing/mongotest/backend.h"

#include <algorithm>
#include <cstdlib>

#include "api/pkg/mongo/client.h"

namespace tagstore::mongotest::internal {
namespace {

constexpr auto kPingBound = std::chrono::seconds(5);

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Indented(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty()) return " (the log is empty)";
  std::string out = ":";
  std::size_t start = 0;
  // For "a\nb" the passes begin at 0 and 2; the last line has no newline, so `end` becomes the
  // size, 3, and `start` moves to 4, which ends the loop.
  while (start <= t.size()) {
    auto end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    out += "\n    | ";
    out += t.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

Clock::time_point Earlier(Clock::time_point a, const bctx::Context& ctx) {
  const auto d = ctx.Deadline();
  return d ? std::min(a, *d) : a;
}

Attempt Absent(std::string why) {
  Attempt a;
  a.why = std::move(why);
  a.absent = true;
  return a;
}

Attempt Failed(std::string why) {
  Attempt a;
  a.why = std::move(why);
  return a;
}

Attempt Stopped(const berrors::Error& ctx_err, std::string_view what) {
  Attempt a;
  a.stop = berrors::Error::Wrap(ctx_err, "mongotest: " + std::string(what));
  return a;
}

berrors::Error Ping(const bctx::Context& ctx, std::string_view authority,
                    Clock::time_point deadline) {
  const auto bound = std::min(deadline, Clock::now() + kPingBound);
  // A bound that has passed, or is under a millisecond away, gives 1 here rather than zero or a
  // negative number in the URI.
  const auto ms = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count());
  // Server selection waits 30 s by default whatever the context says; bound it here.
  const std::string uri = "mongodb://" + std::string(authority) +
                          "/?serverSelectionTimeoutMS=" + std::to_string(ms) +
                          "&connectTimeoutMS=" + std::to_string(ms);
  const bctx::Context pctx = bctx::WithDeadline(ctx, bound);
  auto [client, err] = mongo::Client::Connect(pctx, uri);
  if (err) return err;
  err = client.Ping(pctx);
  // Uses a fresh context because `pctx` may have expired by now; the result of the ping is what
  // counts, so an error here is dropped.
  [[maybe_unused]] auto derr = client.Disconnect(bctx::Background());
  return err;
}

}  // namespace tagstore::mongotest::internal
