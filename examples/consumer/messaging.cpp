// The event messages, from the "messaging" component: an envelope round trip.
#include <iostream>
#include <string>

#include "envelope.pb.h"

int main() {
  Envelope envelope;
  envelope.mutable_event()->set_type("tag");
  envelope.mutable_event()->set_action("created");
  std::string wire;
  if (!envelope.SerializeToString(&wire)) return 1;
  Envelope back;
  if (!back.ParseFromString(wire) || back.event().action() != "created") return 1;
  std::cout << "envelope of " << wire.size() << " bytes" << std::endl;
  return 0;
}
