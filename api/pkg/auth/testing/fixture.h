// Test fixtures over the executable's disposable server: a fresh database per test, and a
// protected tag store wired to the test doubles. Test-only.
#ifndef API_PKG_AUTH_TESTING_FIXTURE_H_
#define API_PKG_AUTH_TESTING_FIXTURE_H_

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/pkg/auth/dbimp.h"
#include "api/pkg/auth/testing/doubles.h"
#include "api/pkg/bctx/context.h"
#include "api/pkg/blog/logger.h"
#include "api/pkg/blog/observer.h"
#include "api/pkg/model/tag.h"
#include "api/pkg/mongo/bson/document.h"
#include "api/pkg/mongo/bson/value.h"
#include "api/pkg/mongo/client.h"
#include "api/pkg/mongo/errors.h"
#include "api/pkg/testing/testutil/server.h"
#include "api/pkg/testing/testutil/testutil.h"

namespace tagstore::authtest {

// A database of its own for each test, and raw reads of it.
class ServerTest : public testutil::ServerTest {
 protected:
  // The document with `id` exactly as the server holds it; empty if there is none.
  [[nodiscard]] bson::Document Raw(const bson::ObjectID& id,
                                   std::string_view collection = "tags") const {
    bson::Document out;
    const berrors::Error err =
        db_.Collection(collection).FindOne(ctx_, bson::MakeDocument({{"_id", id}}), out);
    if (err && !mongo::IsNoDocuments(err)) ADD_FAILURE() << "raw read: " << err.Text();
    return err ? bson::Document() : out;
  }

  [[nodiscard]] std::int64_t Count(std::string_view collection = "tags") const {
    auto [n, err] = db_.Collection(collection).CountDocuments(ctx_, bson::Document());
    EXPECT_OK(err);
    return n;
  }

  // The indexes of `collection` (none when it does not exist): the "key" document of each,
  // as relaxed JSON, under the index's name.
  [[nodiscard]] std::map<std::string, std::string> IndexKeys(
      std::string_view collection = "tags") const {
    auto [indexes, err] = db_.Collection(collection).ListIndexes(ctx_);
    EXPECT_OK(err);
    std::map<std::string, std::string> out;
    for (const bson::Document& index : indexes) {
      bson_iter_t it;
      std::string name;
      if (bson_iter_init_find(&it, index.get(), "name") && BSON_ITER_HOLDS_UTF8(&it)) {
        name = bson_iter_utf8(&it, nullptr);
      }
      std::string key;
      if (bson_iter_init_find(&it, index.get(), "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        bson_t doc;
        if (bson_init_static(&doc, data, len)) key = bson::DocumentView(&doc).RelaxedJSON();
      }
      out[name] = key;
    }
    return out;
  }

  const bctx::Context ctx_ = bctx::Background();
};

// A protected store of tags over the test's database, with a permissive scripted enforcer,
// a policy store that hands out `policies_.BuiltInPolicy()`, and every log entry observed.
class TagStoreTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto [store, err] =
        auth::CreateDBImp<model::Tag>(ctx_, logger_, policies_, enforcer_, "tags", db_);
    ASSERT_OK(err);
    store_.emplace(std::move(store));
  }

  // A tag stored without any check under `organizationRef` and `permissionRef` (the
  // built-in policy when nil). The enforcer's record is cleared afterwards.
  model::Tag Stored(const bson::ObjectID& organizationRef, std::string name = "tag",
                    const bson::ObjectID& permissionRef = bson::NilObjectID) {
    model::Tag tag;
    tag.Name = std::move(name);
    tag.OrganizationRef = organizationRef;
    tag.PermissionRef = permissionRef.IsZero() ? policies_.BuiltInPolicy() : permissionRef;
    EXPECT_OK(store_->Unprotected().Create(ctx_, tag));
    enforcer_->ClearCalls();
    obs_->Clear();
    return tag;
  }

  const std::shared_ptr<blog::Observer> obs_ = std::make_shared<blog::Observer>();
  const blog::Logger logger_{obs_};
  const std::shared_ptr<ScriptedEnforcer> enforcer_ = std::make_shared<ScriptedEnforcer>();
  const FakePolicyDB policies_;
  const bson::ObjectID account_ = bson::ObjectID::New();
  const bson::ObjectID org_ = bson::ObjectID::New();
  // Set by SetUp; a store is built once and not assigned.
  std::optional<auth::ProtectedDBImp<model::Tag>> store_;
};

}  // namespace tagstore::authtest

#endif  // API_PKG_AUTH_TESTING_FIXTURE_H_
