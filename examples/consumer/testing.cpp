// The test harness, from the "testing" component: a test on a database of its own on a
// disposable server (see api/pkg/testing/testutil/server.h).
#include <gtest/gtest.h>

#include "api/pkg/testing/testutil/server.h"
#include "tagstore/tagstore.h"

namespace {

class ConsumerTest : public tagstore::testutil::ServerTest {};

TEST_F(ConsumerTest, Pings) {
  EXPECT_FALSE(client().Ping(tagstore::bctx::Background())) << "the server answers";
  EXPECT_FALSE(db_.Name().empty());
}

}  // namespace
