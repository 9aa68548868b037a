#include "api/pkg/mongo/driver.h"

#include <mongoc/mongoc.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "api/pkg/blog/json_sink.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/mongo/driver_log.h"
#include "api/pkg/mongo/uri.h"

namespace tagstore::mongo {
namespace {

constexpr const char* kDriverLoggerName = "mongo.driver";

// The logger of the driver's log lines (see driver_log.h): process-wide, because the driver's
// log handler is.
class DriverLogger {
 public:
  static DriverLogger& Get() {
    static DriverLogger instance;
    return instance;
  }

  void Set(const blog::Logger& logger) {
    blog::Logger named = logger.Named(kDriverLoggerName);
    std::lock_guard<std::mutex> lock(mu_);
    logger_ = std::move(named);
  }

  [[nodiscard]] blog::Logger Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return logger_;
  }

 private:
  DriverLogger()
      : logger_(blog::Logger(blog::NewJSONSink(blog::Level::kWarn)).Named(kDriverLoggerName)) {}

  mutable std::mutex mu_;
  blog::Logger logger_;  // guarded by mu_
};

// The driver's log lines, handed on to the driver logger at the matching level. The driver
// calls this under a lock of its own, on the thread that logs.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message,
               void* /*user_data*/) {
  blog::Level mapped = blog::Level::kDebug;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      mapped = blog::Level::kError;
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      mapped = blog::Level::kWarn;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      mapped = blog::Level::kInfo;
      break;
    case MONGOC_LOG_LEVEL_DEBUG:
      mapped = blog::Level::kDebug;
      break;
    case MONGOC_LOG_LEVEL_TRACE:
    default:
      return;
  }
  if (message == nullptr) return;
  if (std::strstr(message, "\"endSessions\"") != nullptr) return;
  std::string_view text(message);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  std::string redacted;
  if (internal::DriverLogScope* scope = internal::DriverLogScope::Current()) {
    redacted = internal::Redact(text, scope->secrets());
    text = redacted;
    if (mapped >= blog::Level::kWarn) scope->AddProblem(redacted);
  }
  const blog::Logger logger = DriverLogger::Get().Current();
  if (!logger.Enabled(mapped)) return;
  logger.Log(mapped, text, {blog::String("driver_domain", domain != nullptr ? domain : "")});
}

thread_local internal::DriverLogScope* tls_log_scope = nullptr;

}  // namespace

void SetDriverLogger(const blog::Logger& logger) { DriverLogger::Get().Set(logger); }

namespace internal {

DriverLogScope::DriverLogScope(std::vector<std::string> secrets)
    : secrets_(std::move(secrets)), saved_(tls_log_scope) {
  tls_log_scope = this;
}

DriverLogScope::~DriverLogScope() { tls_log_scope = saved_; }

DriverLogScope* DriverLogScope::Current() { return tls_log_scope; }

namespace {

// The pieces of background work in flight, and their end.
struct InFlight {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;  // guarded by mu

  static InFlight& Get() {
    static InFlight instance;
    return instance;
  }

  void AwaitNone() {
    std::unique_lock<std::mutex> lock(mu);
    ended.wait(lock, [this] { return count == 0; });
  }
};

}  // namespace

void BackgroundWork::Begin() {
  InFlight& in_flight = InFlight::Get();
  std::lock_guard<std::mutex> lock(in_flight.mu);
  ++in_flight.count;
}

void BackgroundWork::End() {
  InFlight& in_flight = InFlight::Get();
  std::lock_guard<std::mutex> lock(in_flight.mu);
  if (--in_flight.count == 0) in_flight.ended.notify_all();
}

void EnsureDriver() {
  struct Driver {
    Driver() {
      // The driver logger and the count of background work are made first, so that they
      // outlive the driver's clean-up, which may still log and waits for that work.
      (void)DriverLogger::Get();
      (void)InFlight::Get();
      mongoc_init();
      mongoc_log_set_handler(DriverLog, nullptr);
    }
    ~Driver() {
      InFlight::Get().AwaitNone();
      mongoc_cleanup();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
  };
  static Driver driver;
}

}  // namespace internal
}  // namespace tagstore::mongo
