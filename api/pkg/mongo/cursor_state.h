// Internal to the client layer (not installed): what an open Cursor holds, its leased
// connection included. Collection opens it, Cursor walks and closes it.
#ifndef API_PKG_MONGO_CURSOR_STATE_H_
#define API_PKG_MONGO_CURSOR_STATE_H_

#include <mongoc/mongoc.h>

#include <cstddef>
#include <optional>

#include "api/pkg/berrors/errors.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/pool.h"
#include "api/pkg/mongo/stream.h"
#include "api/pkg/mongo/testing/faults.h"

namespace tagstore::mongo::internal {

struct CursorState {
  CollectionLease coll;
  mongoc_cursor_t* cursor = nullptr;
  const bson_t* current = nullptr;
  // The first document, read when the cursor was opened, until Next hands it out.
  const bson_t* primed = nullptr;
  // The cursor has yielded its last document (the driver refuses to advance it again).
  bool done = false;
  berrors::Error err;
  std::optional<CursorFault> fault;
  std::size_t yielded = 0;
  // The deadline of the last call on the cursor; it also bounds the close, which may tell the
  // server to drop the cursor.
  std::optional<Clock::time_point> deadline;

  CursorState() = default;
  CursorState(const CursorState&) = delete;
  CursorState& operator=(const CursorState&) = delete;
  ~CursorState() { Close(); }

  void DestroyCursor() {
    done = false;
    if (cursor == nullptr) return;
    CallScope scope(deadline);
    mongoc_cursor_destroy(cursor);
    cursor = nullptr;
  }

  void Close() {
    DestroyCursor();
    current = nullptr;
    primed = nullptr;
    coll.Reset();
  }
};

}  // namespace tagstore::mongo::internal

#endif  // API_PKG_MONGO_CURSOR_STATE_H_
