// Internal to the client layer (not installed): the driver's process-wide set-up.
#ifndef API_PKG_MONGO_DRIVER_H_
#define API_PKG_MONGO_DRIVER_H_

namespace tagstore::mongo::internal {

// Initialises the driver once per process, sends its log lines to the driver logger (see
// driver_log.h), and cleans it up at exit, after every static that was created later (pools
// included) is gone. Thread-safe.
void EnsureDriver();

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_DRIVER_H_
