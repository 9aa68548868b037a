// The smallest use of an installed tag store: the front door, its version, a record, a patch,
// a log line, and a call that fails fast against a loopback port where nothing listens.
#include <chrono>
#include <iostream>

#include "tagstore/tagstore.h"

int main() {
  namespace ts = tagstore;
  using namespace std::chrono_literals;
  static_assert(TAGSTORE_VERSION == TAGSTORE_VERSION_MAJOR * 10000 + TAGSTORE_VERSION_MINOR * 100 +
                                        TAGSTORE_VERSION_PATCH);
  std::cout << "tagstore " << TAGSTORE_VERSION_STRING << std::endl;

  ts::Tag tag;
  tag.Name = "consumer";
  ts::bson::Document stored;
  if (ts::berrors::Error err = tag.MarshalBSON(stored)) {
    std::cerr << "marshal: " << err << '\n';
    return 1;
  }
  auto patch = ts::repository::Patch().Set(ts::repository::Field("color"), "blue");
  if (patch.Err()) return 1;

  // Linked, not called here: it needs a server, an enforcer and a policy store.
  auto* volatile create = &ts::tagdb::Create;
  if (create == nullptr) return 1;

  ts::mongo::ClientOptions options;
  options.server_selection_timeout = 200ms;
  options.connect_timeout = 200ms;
  auto [client, err] =
      ts::mongo::Client::Connect(ts::bctx::Background(), "mongodb://127.0.0.1:1", options);
  if (err) {
    std::cerr << "connect: " << err << '\n';
    return 1;
  }
  err = client.Ping(ts::bctx::WithTimeout(ts::bctx::Background(), 10s));
  if (!ts::berrors::Is(err, ts::mongo::ErrUnavailable)) {
    std::cerr << "ping: want mongo::ErrUnavailable, got " << err << '\n';
    return 1;
  }

  const ts::blog::Logger log(ts::blog::NewJSONSink(ts::blog::Level::kInfo));
  log.Named("consumer").Info("ran", {ts::blog::String("version", TAGSTORE_VERSION_STRING)});
  return 0;
}
