/*
 * Runs the operations of one collection on the MongoDB C driver and turns driver replies into
 * counts, documents or errors. An operation borrows a collection lease from the shared pool, lets
 * ApplyContext fit the caller's context into the options or command, and makes the driver call
 * inside RunCall for writes or RunRead for reads. Writes first ask the pool for an injected fault,
 * so a test can fail them before anything is sent. Find, Aggregate and ListIndexes go through
 * OpenCursor, which ties the lease to the cursor's state because results are read after the driver
 * call that opened them. FindOne drains a Find cursor, while UpdateMany and DeleteMany share the
 * single command built by WriteMany.
 */
#include <mongoc/mongoc.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/pkg/mongo/call.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/cursor_state.h"
#include "api/pkg/mongo/pool.h"

namespace tagstore::mongo {

using internal::ApplyContext;
using internal::Bson;
using internal::CheckWriteReply;
using internal::OrEmpty;
using internal::ReplyInt;
using internal::RunCall;
using internal::RunRead;

// Reports only success or failure: no reply is requested, so a caller that needs the document's
// _id must put one into `doc` beforehand.
berrors::Error Collection::InsertOne(const bctx::Context& ctx, bson::DocumentView doc) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return err;
  }
  // Reached only once a lease is held, and it returns before the driver is called, so an injected
  // fault means that nothing was written.
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kInsert)) return fault;
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return err;
  return RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_insert_one(coll.get(), doc.get(), opts.get(), nullptr, error);
  });
}

namespace {

using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, decltype(&mongoc_bulk_operation_destroy)>;

// An unordered bulk write on the leased collection, its statements added by `add(bulk, error)`
// (false: a statement the driver refused, nothing sent), then executed. The driver may run one
// bulk write again after a failed server selection, so RunCall's retries reuse it.
template <class Add>
berrors::Result<BulkWriteResult> RunBulk(const bctx::Context& ctx, internal::CollectionLease& coll,
                                         Add add) {
  Bson opts;
  // Unordered lets the server carry on past a failing statement. With the default order, the first
  // failure would leave all later statements unexecuted.
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  // The bulk operation works on the leased collection, so it must be destroyed before the lease
  // ends. The lease belongs to the caller and therefore outlives this local.
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), opts.get()),
               &mongoc_bulk_operation_destroy);
  // `add` only queues statements on the client side. A refusal here is blamed on the caller's
  // input, and the driver's own message becomes the error text.
  if (bson_error_t refused{}; !add(bulk.get(), &refused)) {
    return {{}, berrors::InvalidArgument(refused.message)};
  }
  // Declared outside the lambda because the counts are read after the last attempt. reset() is
  // called inside it, once per attempt, since the driver initialises the reply it is handed each
  // time.
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_bulk_operation_execute(bulk.get(), reply.reset(), error) != 0;
  });
  // The counts hold also when some statements failed: the others were applied.
  return {BulkWriteResult{.inserted = ReplyInt(reply.get(), "nInserted"),
                          .matched = ReplyInt(reply.get(), "nMatched"),
                          .modified = ReplyInt(reply.get(), "nModified")},
          err};
}

}  // namespace

// Returns the number inserted together with the error, and both can be set. With 5 documents of
// which one repeats a unique key, the result is 4 plus the duplicate key error, so callers must
// not read an error as "nothing written".
berrors::Result<std::int64_t> Collection::InsertMany(const bctx::Context& ctx,
                                                     std::span<const bson::Document> docs) const {
  // Comes before the empty check so that a context error is reported even for an empty batch.
  // There are no options to extend, hence the null.
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {0, err};
  // The driver treats executing a bulk operation without statements as an error, so an empty batch
  // ends here as a success with 0 and takes no connection.
  if (docs.empty()) return {0, {}};
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kInsert)) return {0, fault};
  // The lambda stops at the first document the driver refuses. RunBulk then returns without
  // executing, so documents queued before it are not sent either.
  auto [result, err] = RunBulk(ctx, coll, [&](mongoc_bulk_operation_t* bulk, bson_error_t* error) {
    for (const bson::Document& doc : docs) {
      if (!mongoc_bulk_operation_insert_with_opts(bulk, doc.get(), nullptr, error)) return false;
    }
    return true;
  });
  return {result.inserted, err};
}

// Each statement updates all documents its filter matches, and the statements run unordered, so
// none may rely on the effect of another. If one statement matches 3 documents and one of them
// already holds the new values, it adds 3 to `matched` and 2 to `modified`. As in InsertMany,
// counts may come with an error.
berrors::Result<BulkWriteResult> Collection::BulkUpdate(
    const bctx::Context& ctx, std::span<const UpdateStatement> statements) const {
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {{}, err};
  if (statements.empty()) return {{}, {}};
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {{}, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kUpdate)) return {{}, fault};
  return RunBulk(ctx, coll, [&](mongoc_bulk_operation_t* bulk, bson_error_t* error) {
    for (const UpdateStatement& statement : statements) {
      if (!mongoc_bulk_operation_update_many_with_opts(bulk, OrEmpty(statement.filter),
                                                       OrEmpty(statement.update), nullptr, error)) {
        return false;
      }
    }
    return true;
  });
}

// Leaves `out` untouched when nothing matches and returns ErrNoDocuments, which callers can tell
// apart from a failed read.
berrors::Error Collection::FindOne(const bctx::Context& ctx, bson::DocumentView filter,
                                   bson::Document& out) const {
  FindOptions opts;
  // One document is enough, and the limit lets the server finish the query without keeping a
  // cursor open for more.
  opts.limit = 1;
  auto [cursor, err] = Find(ctx, filter, opts);
  if (err) return err;
  const bool found = cursor.Next(ctx);
  // The current document belongs to the cursor, so it has to be copied before Close.
  if (found) out = bson::Document::CopyOf(cursor.Current());
  // Next returns false both at the end of the results and on a failure; only Err tells them apart.
  // It is read before Close and checked before `found`, so a failed read is not reported as a
  // missing document.
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return iter_err;
  return found ? berrors::Error() : ErrNoDocuments;
}

// Replaces without fetching the stored document, which makes a plain replace-one enough. The
// overload with `stored` uses findAndModify instead.
berrors::Error Collection::FindOneAndReplace(const bctx::Context& ctx, bson::DocumentView filter,
                                             bson::DocumentView replacement) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return err;
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kReplace)) return fault;
  // Checks the context without passing options on, because a maxTimeMS given to the driver's
  // update helpers would end up in the statement.
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return err;
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_replace_one(coll.get(), OrEmpty(filter), replacement.get(), nullptr,
                                         reply.reset(), error);
  });
  if (err) return err;
  // The match count decides, not the modified count: replacing a document with an identical one
  // matches 1 and modifies 0, and is still a success.
  return ReplyInt(reply.get(), "matchedCount") == 0 ? ErrNoDocuments : berrors::Error();
}

// Returns how many documents matched, 0 or 1, and not whether a value changed. Setting a field to
// the value it already has gives 1. UpdateMany differs, as it returns the modified count.
berrors::Result<std::int64_t> Collection::UpdateOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter,
                                                    bson::DocumentView update) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kUpdate)) return {0, fault};
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_update_one(coll.get(), OrEmpty(filter), OrEmpty(update), nullptr,
                                        reply.reset(), error);
  });
  if (err) return {0, err};
  return {ReplyInt(reply.get(), "matchedCount"), {}};
}

namespace {

// The driver's options of one findAndModify, released on every way out.
struct FindAndModifyOptsDeleter {
  void operator()(mongoc_find_and_modify_opts_t* opts) const {
    mongoc_find_and_modify_opts_destroy(opts);
  }
};
using FindAndModifyOpts = std::unique_ptr<mongoc_find_and_modify_opts_t, FindAndModifyOptsDeleter>;

// One findAndModify on collection `name` of `db` that applies `update` (operators, or a whole
// replacement) to the first document matching `filter` and returns the document after it in
// `after`: true, or false when none matched. Counted as an operation of kind `op` for
// injected faults.
berrors::Result<bool> FindAndModify(const bctx::Context& ctx,
                                    const std::shared_ptr<internal::Pool>& pool,
                                    const std::string& db, const std::string& name, Operation op,
                                    bson::DocumentView filter, bson::DocumentView update,
                                    bson::Document& after) {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool, db, name, coll)) {
    return {false, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(op)) return {false, fault};
  // Holds what the context adds. It is appended to the findAndModify options below and so becomes
  // part of the command itself.
  Bson extra;
  if (berrors::Error err = ApplyContext(ctx, extra.get())) return {false, err};
  const FindAndModifyOpts opts(mongoc_find_and_modify_opts_new());
  // Without the RETURN_NEW flag the server would send back the document as it was before the
  // update, and `after` would hold stale content.
  if (!mongoc_find_and_modify_opts_set_update(opts.get(), OrEmpty(update)) ||
      !mongoc_find_and_modify_opts_set_flags(opts.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW) ||
      !mongoc_find_and_modify_opts_append(opts.get(), extra.get())) {
    return {false, berrors::Error::New("findAndModify: the driver refused its options")};
  }
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_find_and_modify_with_opts(coll.get(), OrEmpty(filter), opts.get(),
                                                       reply.reset(), error);
  });
  if (err) return {false, err};
  // The server puts the resulting document into the reply's "value" field.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return {false, {}};  // null: no document matched
  }
  // bson_iter_document only points `data` at bytes inside `reply`, which is released on return, so
  // the result must be a document built from those bytes and not a view of them.
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  auto [doc, copy_err] = bson::Document::FromBytes({data, length});
  if (copy_err) return {false, copy_err};
  // Assigned as the last step, so `after` keeps its old content on every error and when no
  // document matched.
  after = std::move(doc);
  return {true, {}};
}

}  // namespace

// A filter that matches nothing gives false without an error here, whereas the replacing methods
// turn that case into ErrNoDocuments.
berrors::Result<bool> Collection::FindOneAndUpdate(const bctx::Context& ctx,
                                                   bson::DocumentView filter,
                                                   bson::DocumentView update,
                                                   bson::Document& after) const {
  return FindAndModify(ctx, pool_, db_, name_, Operation::kUpdate, filter, update, after);
}

// Replacement and returned document come from one findAndModify command, so no other write can
// slip between storing the document and reading it back.
berrors::Error Collection::FindOneAndReplace(const bctx::Context& ctx, bson::DocumentView filter,
                                             bson::DocumentView replacement,
                                             bson::Document& stored) const {
  auto [matched, err] =
      FindAndModify(ctx, pool_, db_, name_, Operation::kReplace, filter, replacement, stored);
  if (err) return err;
  return matched ? berrors::Error() : ErrNoDocuments;
}

// Returns the number of documents changed, which can be lower than the number matched. The pointer
// to the local `update` is used only during the call.
berrors::Result<std::int64_t> Collection::UpdateMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter,
                                                     bson::DocumentView update) const {
  return WriteMany(ctx, filter, &update);
}

// A filter that matches nothing is no error; the count is then 0, otherwise 1.
berrors::Result<std::int64_t> Collection::DeleteOne(const bctx::Context& ctx,
                                                    bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kDelete)) return {0, fault};
  Bson opts;
  // Unlike the update helpers, the delete helper is given the context's additions through its
  // options.
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_delete_one(coll.get(), OrEmpty(filter), opts.get(), reply.reset(),
                                        error);
  });
  if (err) return {0, err};
  return {ReplyInt(reply.get(), "deletedCount"), {}};
}

// The null update selects the delete form of WriteMany. An empty filter matches every document, so
// it clears the collection.
berrors::Result<std::int64_t> Collection::DeleteMany(const bctx::Context& ctx,
                                                     bson::DocumentView filter) const {
  return WriteMany(ctx, filter, nullptr);
}

// Multi-document writes are never retried, so they need none of the driver's write helpers;
// they are sent as commands of their own so that maxTimeMS applies to the command (the
// driver's update helpers would put it into the statement).
berrors::Result<std::int64_t> Collection::WriteMany(const bctx::Context& ctx,
                                                    bson::DocumentView filter,
                                                    const bson::DocumentView* update) const {
  const bool is_update = update != nullptr;
  // For an update the finished command reads {update: name_, updates: [{q: filter, u: update,
  // multi: true}], ordered: true}; for a delete it reads {delete: name_, deletes: [{q: filter,
  // limit: 0}], ordered: true}. The command name has to be the first key, because the server takes
  // the command from it.
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), is_update ? "update" : "delete", name_.c_str());
  // While open, these children write into the buffer of their parent. Nothing may be appended to a
  // parent until its child is closed, so the two ends below run from the inside out.
  bson_t statements;
  bson_t statement;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), is_update ? "updates" : "deletes", &statements);
  // BSON arrays are documents keyed by index, and "0" is the first and only element.
  BSON_APPEND_DOCUMENT_BEGIN(&statements, "0", &statement);
  BSON_APPEND_DOCUMENT(&statement, "q", OrEmpty(filter));
  if (is_update) {
    BSON_APPEND_DOCUMENT(&statement, "u", OrEmpty(*update));
    // Without `multi` the server would update just the first match.
    BSON_APPEND_BOOL(&statement, "multi", true);
  } else {
    // A limit of 0 deletes all matches, while 1 would delete a single one. The server requires the
    // field in each delete statement.
    BSON_APPEND_INT32(&statement, "limit", 0);
  }
  bson_append_document_end(&statements, &statement);
  bson_append_array_end(cmd.get(), &statements);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);

  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  const Operation op = is_update ? Operation::kUpdate : Operation::kDelete;
  if (berrors::Error fault = coll.pool().TakeFault(op)) return {0, fault};
  // Added to the command itself, after the array is closed and the lease is held, so the time
  // spent waiting for a connection no longer counts as time left.
  if (berrors::Error err = ApplyContext(ctx, cmd.get())) return {0, err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, reply.reset(),
                                                     error);
  });
  if (err) return {0, err};
  // A server can answer a write command with ok and still list write errors in the reply, so a
  // successful RunCall alone does not prove that the write went through.
  if (berrors::Error write_err = CheckWriteReply(reply.get())) return {0, write_err};
  // In an update reply "n" counts matches, so the changed documents must be read from "nModified";
  // in a delete reply "n" is the number deleted. An update that matches 5 documents and changes 2
  // returns 2.
  return {ReplyInt(reply.get(), is_update ? "nModified" : "n"), {}};
}

berrors::Result<std::int64_t> Collection::CountDocuments(const bctx::Context& ctx,
                                                         bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {0, err};
  }
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {0, err};
  // Written by the lambda on each attempt, so the value left is that of the last one. The driver
  // signals failure with -1, which makes 0 a valid count.
  std::int64_t n = 0;
  berrors::Error err = RunRead(ctx, coll.lease(), [&](bson_error_t* error) {
    n = mongoc_collection_count_documents(coll.get(), OrEmpty(filter), opts.get(), nullptr, nullptr,
                                          error);
    return n >= 0;
  });
  if (err) return {0, err};
  return {n, {}};
}

// Returns the values as a document keyed by position: the distinct values "a" and "b" come back as
// {"0": "a", "1": "b"}. The order is whatever the server sent.
berrors::Result<bson::Document> Collection::Distinct(const bctx::Context& ctx, std::string_view key,
                                                     bson::DocumentView filter) const {
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {{}, err};
  }
  // No maxTimeMS: not every server takes it on a distinct; the deadline still bounds the call.
  if (berrors::Error err = ApplyContext(ctx, nullptr)) return {{}, err};
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "distinct", name_.c_str());
  // A string_view need not end in a zero byte, so its length is passed explicitly; the 3 is the
  // length of "key".
  bson_append_utf8(cmd.get(), "key", 3, key.data(), static_cast<int>(key.size()));
  BSON_APPEND_DOCUMENT(cmd.get(), "query", OrEmpty(filter));
  Bson reply;
  berrors::Error err = RunRead(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_read_command_with_opts(coll.get(), cmd.get(), nullptr, nullptr,
                                                    reply.reset(), error);
  });
  if (err) return {{}, err};
  bson_iter_t it;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  // bson_iter_array is meaningful only on an array, so the type is checked first, and a reply
  // without one becomes an error instead of an empty result.
  if (!bson_iter_init_find(&it, reply.get(), "values") || !BSON_ITER_HOLDS_ARRAY(&it)) {
    return {{}, berrors::Error::New("distinct: the reply holds no array of values")};
  }
  bson_iter_array(&it, &length, &data);
  auto [array, copy_err] = bson::Document::FromBytes({data, length});
  return {std::move(array), copy_err};
}

namespace {

// Leases a connection, adds the context's time left to `opts`, opens a driver cursor on the
// connection with `open` and reads its first document, so that a server that cannot be
// selected or reached is reported here, where the call can still be tried again. The cursor
// state keeps the lease, and takes over a fault injected for tests.
template <class Open>
berrors::Error OpenCursor(const bctx::Context& ctx, const std::shared_ptr<internal::Pool>& pool,
                          const std::string& db, const std::string& name, bson_t* opts, Open open,
                          std::unique_ptr<internal::CursorState>& out) {
  // Owned locally until the end, so every early return drops the state with the lease and cursor
  // in it, and `out` is set only on success.
  auto state = std::make_unique<internal::CursorState>();
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool, db, name, state->coll)) {
    return err;
  }
  if (berrors::Error err = ApplyContext(ctx, opts)) return err;
  // Kept in the state because documents are read through the cursor after this function has
  // returned.
  state->deadline = ctx.Deadline();
  berrors::Error err = RunRead(ctx, state->coll.lease(), [&](bson_error_t* error) {
    // The lambda may run again on a retry, so the cursor of the failed attempt is discarded before
    // a new one replaces it.
    state->DestroyCursor();
    state->cursor = open(state->coll.get());
    // Creating a driver cursor sends nothing; the first next does. The document it yields belongs
    // to the cursor and is kept in `primed`, or it would be lost to the reader.
    if (mongoc_cursor_next(state->cursor, &state->primed)) return true;
    // No document means either an empty result or a failure. For a filter that matches nothing,
    // mongoc_cursor_error returns false, so the lambda returns true and the open succeeds with an
    // exhausted cursor.
    state->primed = nullptr;
    state->done = true;
    return !mongoc_cursor_error(state->cursor, error);
  });
  if (err) return err;
  {
    // The pool is shared between callers, so the fault is taken and cleared under its mutex and
    // reaches exactly one cursor. A failed open returns earlier and leaves it for the next.
    std::lock_guard<std::mutex> lock(pool->mu);
    state->fault = std::exchange(pool->cursor_fault, std::nullopt);
  }
  out = std::move(state);
  return {};
}

}  // namespace

berrors::Result<Cursor> Collection::Find(const bctx::Context& ctx, bson::DocumentView filter,
                                         const FindOptions& options) const {
  Bson opts;
  // Only options that are set are sent, so the server's defaults apply to the rest. A limit
  // explicitly set to 0 is sent too and means no limit.
  if (options.limit) BSON_APPEND_INT64(opts.get(), "limit", *options.limit);
  if (options.skip) BSON_APPEND_INT64(opts.get(), "skip", *options.skip);
  if (options.sort) BSON_APPEND_DOCUMENT(opts.get(), "sort", options.sort->get());
  if (options.batch_size) BSON_APPEND_INT32(opts.get(), "batchSize", *options.batch_size);
  if (options.projection) {
    BSON_APPEND_DOCUMENT(opts.get(), "projection", options.projection->get());
  }
  const bson_t* f = OrEmpty(filter);
  std::unique_ptr<internal::CursorState> state;
  // OpenCursor extends `opts` from the context before it calls the lambda. The lambda captures
  // `opts` by reference and so opens the cursor with the additions included.
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_find_with_opts(coll, f, opts.get(), nullptr);
      },
      state);
  // The caller gets a default-constructed Cursor beside the error, so the error must be checked
  // before reading.
  if (err) return {Cursor(), err};
  return {Cursor(std::move(state)), {}};
}

berrors::Result<Cursor> Collection::Aggregate(const bctx::Context& ctx,
                                              bson::DocumentView pipeline) const {
  Bson opts;
  // The driver accepts the stages either as a BSON array or as a document with a "pipeline" array.
  const bson_t* p = OrEmpty(pipeline);
  std::unique_ptr<internal::CursorState> state;
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, p, opts.get(), nullptr);
      },
      state);
  if (err) return {Cursor(), err};
  return {Cursor(std::move(state)), {}};
}

// Returns the index name, generated or given. Asking again for an identical index succeeds without
// building it anew, so the call can be repeated at startup.
berrors::Result<std::string> Collection::CreateIndex(const bctx::Context& ctx,
                                                     bson::DocumentView keys,
                                                     const IndexOptions& options) const {
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    // The server requires a name, so one is derived from the keys the usual way: {a: 1, b: -1}
    // gives "a_1_b_-1". Null means that a key's value is neither a direction nor an index type.
    char* generated = mongoc_collection_keys_to_index_string(keys.get());
    if (generated == nullptr) {
      return {"", berrors::InvalidArgument("index keys must be directions or index types")};
    }
    // The string was allocated by the driver, so it is copied first and then released with
    // bson_free.
    name = generated;
    bson_free(generated);
  }
  Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", name_.c_str());
  // As in WriteMany, the nested documents share the command's buffer and must be closed from the
  // inside out before the command is used.
  bson_t indexes;
  bson_t index;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys.get());
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  BSON_APPEND_BOOL(&index, "unique", options.unique);
  // Present only for an index that expires documents; leaving the field out keeps them
  // indefinitely.
  if (options.expire_after_seconds) {
    BSON_APPEND_INT32(&index, "expireAfterSeconds", *options.expire_after_seconds);
  }
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);

  // Leased only after the command is complete, so bad keys are rejected without occupying a
  // connection.
  internal::CollectionLease coll;
  if (berrors::Error err = internal::CollectionLease::Acquire(ctx, pool_, db_, name_, coll)) {
    return {"", err};
  }
  if (berrors::Error fault = coll.pool().TakeFault(Operation::kCreateIndex)) return {"", fault};
  // The driver merges these options into the command, so the context's additions apply to the
  // index build as a whole.
  Bson opts;
  if (berrors::Error err = ApplyContext(ctx, opts.get())) return {"", err};
  Bson reply;
  berrors::Error err = RunCall(ctx, coll.lease(), [&](bson_error_t* error) {
    return mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), opts.get(),
                                                     reply.reset(), error);
  });
  if (err) return {"", err};
  return {name, {}};
}

// Gives either the full list or an error. Documents read before a failure are dropped, so a caller
// never mistakes a partial list for all indexes.
berrors::Result<std::vector<bson::Document>> Collection::ListIndexes(
    const bctx::Context& ctx) const {
  Bson opts;
  std::unique_ptr<internal::CursorState> state;
  berrors::Error err = OpenCursor(
      ctx, pool_, db_, name_, opts.get(),
      [&](mongoc_collection_t* coll) {
        return mongoc_collection_find_indexes_with_opts(coll, opts.get());
      },
      state);
  if (err) return {{}, err};
  Cursor cursor(std::move(state));
  // Each document is copied because the one a cursor shows is valid only until it advances.
  std::vector<bson::Document> out;
  while (cursor.Next(ctx)) out.push_back(bson::Document::CopyOf(cursor.Current()));
  // The loop also ends on a failed read, so the error is fetched before the cursor is closed.
  berrors::Error iter_err = cursor.Err();
  (void)cursor.Close(ctx);
  if (iter_err) return {{}, iter_err};
  return {std::move(out), {}};
}

}  // namespace tagstore::mongo
