// Feeds arbitrary bytes to the host's packet reading the way the server does: each step takes
// exactly the length the framer asks for, under the tag it asks for, until the input runs out
// or the framer refuses the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "screenshare/qiv_packet_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QivPacketFramer framer;
  size_t offset = 0;
  while (offset < size) {
    const size_t wanted = framer.Wanted();
    // A short tail stands for a read that ended early.
    const size_t take = wanted < size - offset ? wanted : size - offset;
    std::vector<uint8_t> bytes(data + offset, data + offset + take);
    offset += take;
    const QivPacketFramer::Result result = framer.OnData(std::move(bytes), framer.WantedTag());
    if (result == QivPacketFramer::Result::kPacket) {
      std::unique_ptr<QivBroadcastPacket> packet = framer.TakePacket();
      if (!packet || packet->data.size() != packet->header.dataLenght) __builtin_trap();
      (void)QivBroadcastPacket::packetToNSData(*packet);
    } else if (result != QivPacketFramer::Result::kNeedMore) {
      break;
    }
  }
  return 0;
}
