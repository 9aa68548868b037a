// Where the database driver's own log lines go.
//
// The driver has one log handler per process, so the logger it forwards to is process-wide
// too: it is the one piece of mutable global state of this library, forced on it by the
// driver. It is guarded by a mutex, so it may be set at any time from any thread; it is meant
// to be set once, at start-up.
//
// Each line becomes an entry of the logger "mongo.driver" (a child of the logger given) with
// the driver's message, and the driver's log domain ("cluster", "stream", "mongoc", ...) as
// the string field "driver_domain". The levels map as: critical and error to error, warning
// to warn, message and info to info, debug to debug; trace lines are dropped. The sink decides
// which levels it writes. Servers without sessions refuse "endSessions" when a pool closes,
// which loses nothing, so that warning is dropped too.
//
// Until SetDriverLogger is called, warnings and errors are written as JSON lines on stderr
// (blog::NewJSONSink(blog::Level::kWarn)); lower levels are dropped.
#ifndef API_PKG_MONGO_DRIVER_LOG_H_
#define API_PKG_MONGO_DRIVER_LOG_H_

#include "api/pkg/blog/logger.h"

namespace tagstore::mongo {

// From now on, the driver's log lines go to `logger.Named("mongo.driver")`, in every thread
// and for every client; blog::Nop() silences them. Thread-safe.
void SetDriverLogger(const blog::Logger& logger);

}  // namespace tagstore::mongo

#endif  // API_PKG_MONGO_DRIVER_LOG_H_
