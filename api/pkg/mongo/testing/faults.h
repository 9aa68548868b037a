// Failures injected into a client's operations, for tests only: they stand in for driver
// failures that a live server cannot produce on demand. Not part of the client layer's API
// (this header is not installed with it); the implementation is in the mongo library.
//
//   mongotesting::Faults::InjectCursorFault(client, {.after_documents = 2, .error = broken});
#ifndef API_PKG_MONGO_TESTING_FAULTS_H_
#define API_PKG_MONGO_TESTING_FAULTS_H_

#include <cstddef>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/client.h"

namespace tagstore::mongo {

// A failure to inject into the next cursor opened through a client: after yielding
// `after_documents` documents the cursor stops and reports `error`.
struct CursorFault {
  std::size_t after_documents = 0;
  berrors::Error error;
};

// The kinds of operation that a fault can be injected into.
enum class Operation {
  kInsert,       // InsertOne, InsertMany
  kReplace,      // FindOneAndReplace
  kUpdate,       // UpdateOne, UpdateMany, BulkUpdate
  kDelete,       // DeleteOne, DeleteMany
  kCreateIndex,  // CreateIndex
};

// A failure to inject into the next operation of kind `operation` made through a client: it
// fails with `error` and sends nothing.
struct OperationFault {
  Operation operation = Operation::kInsert;
  berrors::Error error;
};

}  // namespace tagstore::mongo

namespace tagstore::mongotesting {

// Injects faults into a client; every handle of the client (and of its copies) sees them.
// Each fault is used once. Thread-safe.
class Faults {
 public:
  Faults() = delete;

  // The next cursor opened through `client` fails as `fault` says.
  static void InjectCursorFault(const mongo::Client& client, mongo::CursorFault fault);

  // The next operation of the fault's kind made through `client` fails as `fault` says.
  static void InjectFault(const mongo::Client& client, mongo::OperationFault fault);
};

}  // namespace tagstore::mongotesting

#endif  // API_PKG_MONGO_TESTING_FAULTS_H_
