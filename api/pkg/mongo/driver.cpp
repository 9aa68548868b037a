#include "api/pkg/mongo/driver.h"

#include <mongoc/mongoc.h>

#include <cstring>

namespace tagstore::mongo::internal {
namespace {

// The driver's own log lines: warnings and errors go to stderr as the driver writes them;
// informational and debug lines (server monitoring, for instance) are not this library's to
// print. Servers without sessions refuse "endSessions" when a pool closes, which loses
// nothing, so that warning is dropped too.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void* user_data) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  if (message != nullptr && std::strstr(message, "\"endSessions\"") != nullptr) return;
  mongoc_log_default_handler(level, domain, message, user_data);
}

}  // namespace

void EnsureDriver() {
  struct Driver {
    Driver() {
      mongoc_init();
      mongoc_log_set_handler(DriverLog, nullptr);
    }
    ~Driver() { mongoc_cleanup(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
  };
  static Driver driver;
}

}  // namespace tagstore::mongo::internal
