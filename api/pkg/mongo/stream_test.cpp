// The connections' streams against a peer that accepts and never answers: how a wait that the
// call's deadline cuts short reads to the driver, and which bound applies while a connection
// is being opened. No server is needed, only a listening socket.
#include "api/pkg/mongo/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/pkg/mongo/driver.h"

namespace tagstore::mongo::internal {
namespace {

using std::chrono::milliseconds;

// A loopback port that takes connections (the kernel completes them) and says nothing.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "cannot listen on a loopback port: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct StreamDeleter {
  void operator()(mongoc_stream_t* s) const { mongoc_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<mongoc_stream_t, StreamDeleter>;

// A client's stream to `peer`, as the pool opens one, with the given connect timeout.
class StreamFixture {
 public:
  StreamFixture(const SilentPeer& peer, int connect_timeout_ms) {
    EnsureDriver();
    const std::string text = "mongodb://127.0.0.1:" + std::to_string(peer.port()) +
                             "/?connectTimeoutMS=" + std::to_string(connect_timeout_ms);
    uri_ = mongoc_uri_new(text.c_str());
    client_ = mongoc_client_new_from_uri(uri_);
    context_.client = client_;
    context_.traffic = &traffic_;
  }
  StreamFixture(const StreamFixture&) = delete;
  StreamFixture& operator=(const StreamFixture&) = delete;
  ~StreamFixture() {
    mongoc_client_destroy(client_);
    mongoc_uri_destroy(uri_);
  }

  [[nodiscard]] StreamPtr Open() {
    bson_error_t error{};
    mongoc_stream_t* stream = InitiateStream(uri_, mongoc_uri_get_hosts(uri_), &context_, &error);
    EXPECT_NE(stream, nullptr) << error.message;
    return StreamPtr(stream);
  }

  StreamContext& context() { return context_; }
  Traffic& traffic() { return traffic_; }

 private:
  mongoc_uri_t* uri_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  Traffic traffic_;
  StreamContext context_;
};

// A command message as the driver sends it: an OP_MSG with one body section, a legacy OP_QUERY
// on "admin.$cmd", or a compressed message (whose content does not matter here).
enum class Wire { kMsg, kQuery, kCompressed };

std::vector<std::uint8_t> Message(Wire wire, const char* command) {
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_INT32(&doc, command, 1);
  std::vector<std::uint8_t> out(16, 0);
  const auto put32 = [&](std::uint32_t v) {
    v = BSON_UINT32_TO_LE(v);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), bytes, bytes + 4);
  };
  switch (wire) {
    case Wire::kMsg:
      put32(0);          // flagBits
      out.push_back(0);  // section kind: body
      break;
    case Wire::kQuery: {
      put32(0);  // flags
      const std::string ns = "admin.$cmd";
      out.insert(out.end(), ns.c_str(), ns.c_str() + ns.size() + 1);
      put32(0);  // numberToSkip
      put32(1);  // numberToReturn
      break;
    }
    case Wire::kCompressed:
      put32(2013);  // originalOpcode
      put32(doc.len);
      out.push_back(0);  // noop compressor
      break;
  }
  const std::uint8_t* data = bson_get_data(&doc);
  out.insert(out.end(), data, data + doc.len);
  bson_destroy(&doc);
  const std::uint32_t opcode = wire == Wire::kMsg ? 2013 : wire == Wire::kQuery ? 2004 : 2012;
  const std::uint32_t length = BSON_UINT32_TO_LE(static_cast<std::uint32_t>(out.size()));
  const std::uint32_t op = BSON_UINT32_TO_LE(opcode);
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 12, &op, 4);
  return out;
}

void Send(mongoc_stream_t* stream, const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> copy = message;
  mongoc_iovec_t iov;
  iov.iov_base = copy.data();
  iov.iov_len = copy.size();
  ASSERT_EQ(mongoc_stream_writev(stream, &iov, 1, 1000), static_cast<ssize_t>(copy.size()));
}

// Waits for a reply that never comes, for as long as the driver would (10 s); returns how long
// the stream let it wait.
milliseconds AwaitReply(mongoc_stream_t* stream) {
  std::array<char, 4> buf{};
  mongoc_iovec_t iov;
  iov.iov_base = buf.data();
  iov.iov_len = buf.size();
  const auto start = Clock::now();
  EXPECT_LT(mongoc_stream_readv(stream, &iov, 1, buf.size(), 10000), 4);
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A receive that the call's deadline cuts short reads as a timeout, which the driver does not
// count against the server, also when the deadline left nothing to wait (the socket alone
// would call that "try again", which the driver takes for a broken server).
TEST(StreamTest, AWaitCutShortByTheDeadlineIsATimeout) {
  SilentPeer peer;
  StreamFixture fixture(peer, 5000);
  StreamPtr stream = fixture.Open();
  ASSERT_NE(stream, nullptr);
  Send(stream.get(), Message(Wire::kMsg, "find"));  // the handshake is over
  for (const milliseconds left :
       {milliseconds(-5), milliseconds(0), milliseconds(1), milliseconds(30)}) {
    SCOPED_TRACE(left.count());
    const CallScope scope(Clock::now() + left);
    (void)AwaitReply(stream.get());
    EXPECT_TRUE(mongoc_stream_timed_out(stream.get()));
  }
}

// While a connection is being opened its waits are bounded by the connect timeout, not by the
// deadline of the call that needs it: until the first command that is not part of the
// handshake (hello, legacy isMaster, authentication) is sent.
TEST(StreamTest, TheHandshakeIsBoundedByTheConnectTimeoutAlone) {
  struct Case {
    const char* name;
    Wire wire;
    const char* command;
    bool still_opening;
  };
  const std::vector<Case> cases = {
      {"hello", Wire::kMsg, "hello", true},
      {"legacy isMaster", Wire::kQuery, "isMaster", true},
      {"authentication", Wire::kMsg, "saslStart", true},
      {"a command", Wire::kMsg, "find", false},
      {"a legacy command", Wire::kQuery, "count", false},
      {"a compressed message", Wire::kCompressed, "hello", false},
  };
  SilentPeer peer;
  StreamFixture fixture(peer, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr stream = fixture.Open();
    ASSERT_NE(stream, nullptr);
    const CallScope passed(Clock::now() - milliseconds(1));
    Send(stream.get(), Message(c.wire, c.command));
    const milliseconds waited = AwaitReply(stream.get());
    EXPECT_TRUE(mongoc_stream_timed_out(stream.get()));
    if (c.still_opening) {
      EXPECT_GE(waited, milliseconds(150)) << "the deadline cut the handshake short";
      EXPECT_LT(waited, milliseconds(5000)) << "the connect timeout did not bound it";
    } else {
      EXPECT_LT(waited, milliseconds(150)) << "the deadline did not bound a command";
    }
  }
}

// The client's open connections and the pool's counters follow each stream's life.
TEST(StreamTest, CountsOpenAndClosedConnections) {
  SilentPeer peer;
  StreamFixture fixture(peer, 1000);
  StreamPtr first = fixture.Open();
  StreamPtr second = fixture.Open();
  EXPECT_EQ(fixture.context().open, 2);
  first.reset();
  EXPECT_EQ(fixture.context().open, 1);
  EXPECT_EQ(fixture.traffic().connections_opened.load(), 2u);
  EXPECT_EQ(fixture.traffic().connections_closed.load(), 1u);
}

}  // namespace
}  // namespace tagstore::mongo::internal
