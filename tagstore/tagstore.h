// The front door of the tag store: the one header a service includes.
//
//   #include "tagstore/tagstore.h"
//
// It brings in everything needed to embed the store, all under namespace `tagstore`:
//
//   tagdb::TagsDB, tagdb::Create    the tag store and the call that builds it
//   tagdb::Options                  how Create sets the store up (unique names)
//   auth::CreateOutcome             whether a Create stored the tag or found it stored
//   tagdb::TagSearch, TagOrder      what TagsDB::Search selects, and in what order
//   tagdb::Migrate                  the operator's migration of tags an earlier version stored
//   mongo::Client, ClientOptions    the connection pool over the MongoDB C driver
//   mongo::CommandObserver, Stats   tracing of the commands sent, and traffic counters
//   mongo::SetDriverLogger          where the driver's own log lines go
//   mongo::ErrUnavailable, ...      the driver's errors, and AsClientError for its details
//   auth::Enforcer, policy::DB      the two contracts a service implements
//   model::Tag                      the stored record
//   repository::Patch(), Field()    the builders that Patch takes
//   berrors::Error, Result, Is      error values, and the identity test on them
//   errcode::Classify, Code         what kind of failure an error is, as a gRPC or HTTP status
//   storable::Version               a read's or write's version: an ETag, a write's precondition
//   bctx::Context, WithTimeout      the call context: cancellation and deadlines
//   blog::Logger, Sink, NewJSONSink the structured logger and its sinks
//
// and, one level up, the names a service uses most: tagstore::TagsDB, tagstore::Tag,
// tagstore::ObjectID, tagstore::TagPage, tagstore::PageOptions, tagstore::ReadableTotal,
// tagstore::Version, tagstore::ErrorCode, tagstore::Classify, tagstore::TagSearch,
// tagstore::TagOrder, tagstore::TagStoreOptions and tagstore::CreateOutcome.
//
// Link the CMake target tagstore::tagstore (find_package(tagstore)), or use the pkg-config
// package "tagstore". The event messages are a separate component (tagstore::gmessaging,
// find_package(tagstore COMPONENTS messaging)) and are not included here.
#ifndef TAGSTORE_TAGSTORE_H_
#define TAGSTORE_TAGSTORE_H_

#include "api/pkg/auth/enforcer.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/berrors/errors.h"
#include "api/pkg/berrors/result.h"
#include "api/pkg/blog/json_sink.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/butil/db/auth/page.h"
#include "api/pkg/butil/errcode/errcode.h"
#include "api/pkg/db/internal/mongo/tagdb/db.h"
#include "api/pkg/db/internal/mongo/tagdb/migrate.h"
#include "api/pkg/db/policy/policy.h"
#include "api/pkg/db/repository/builders.h"
#include "api/pkg/db/storable/version.h"
#include "api/pkg/model/auth.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/objectid.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/driver_log.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/mongo/options.h"
#include "tagstore/version.h"

namespace tagstore {

using bson::ObjectID;
using model::Tag;
using storable::Version;
using tagdb::TagOrder;
using tagdb::TagsDB;
using tagdb::TagSearch;
using TagStoreOptions = tagdb::Options;
using auth::CreateOutcome;

// What kind of failure an error is: ErrorCode::kNotFound, kConflict, ... (see errcode.h), and
// its usual gRPC code and HTTP status.
using ErrorCode = errcode::Code;
using errcode::Classify;
using errcode::GrpcCode;
using errcode::HttpStatus;

// One page of TagsDB::ListPage or TagsDB::Search, and the bounds of the work behind it.
using TagPage = butil::db::auth::Page<model::Tag>;
using butil::db::auth::PageOptions;
using butil::db::auth::ReadableTotal;

}  // namespace tagstore

#endif  // TAGSTORE_TAGSTORE_H_
