// Internal to the client layer (not installed): the driver's process-wide set-up, and the
// scope in which its log lines about a URI being parsed are redacted and kept.
#ifndef API_PKG_MONGO_DRIVER_H_
#define API_PKG_MONGO_DRIVER_H_

#include <string>
#include <utility>
#include <vector>

namespace tagstore::mongo::internal {

// Initialises the driver once per process, sends its log lines to the driver logger (see
// driver_log.h), and cleans it up at exit, after every static that was created later (pools
// included) is gone. Thread-safe.
void EnsureDriver();

// The work that the client layer leaves to threads of its own (opening a connection for a
// caller that stopped waiting for it). Each piece ends within the client's own bounds; the
// driver's clean-up at exit waits for every piece that has begun, since the driver must not be
// cleaned up under a thread that uses it. Thread-safe.
class BackgroundWork {
 public:
  BackgroundWork() = delete;
  static void Begin();
  static void End();
};

// While one lives on a thread, every line that the driver logs on that thread reaches the
// driver logger with `secrets` redacted (see Redact in uri.h), and its warnings and errors are
// kept. The driver logs the problems of a URI on the thread that parses it, so Connect holds
// one around the parse; the problems then say what is wrong with a URI the driver refuses.
// Scopes nest; the innermost one applies.
class DriverLogScope {
 public:
  explicit DriverLogScope(std::vector<std::string> secrets);
  DriverLogScope(const DriverLogScope&) = delete;
  DriverLogScope& operator=(const DriverLogScope&) = delete;
  ~DriverLogScope();

  // The scope of this thread, or null.
  [[nodiscard]] static DriverLogScope* Current();

  [[nodiscard]] const std::vector<std::string>& secrets() const { return secrets_; }

  // The warnings and errors logged so far, redacted, in order.
  [[nodiscard]] const std::vector<std::string>& problems() const { return problems_; }

  // Keeps `line` as a problem.
  void AddProblem(std::string line) { problems_.push_back(std::move(line)); }

 private:
  std::vector<std::string> secrets_;
  std::vector<std::string> problems_;
  DriverLogScope* saved_;
};

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_DRIVER_H_
