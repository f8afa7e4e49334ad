// Feeds arbitrary datagrams to an association as replies, after a query, and reports them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/network_clock/net_association.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NetAssociation association("127.0.0.1", 9);
  std::vector<uint8_t> reply(data, data + size);
  const std::vector<uint8_t> query = association.createPacket();
  // Half of the inputs echo the query's transmit time, so that decoding goes past the check.
  if (reply.size() >= kNtpPacketSize && (reply[0] & 0x80)) {
    std::copy(query.begin() + 40, query.end(), reply.begin() + 24);
  }
  if (association.decodePacket(reply.data(), reply.size(), ntp_time_now())) {
    association.reportFromDelegate();
  }
  association.description();
  association.prettyPrintPacket();
  return 0;
}
