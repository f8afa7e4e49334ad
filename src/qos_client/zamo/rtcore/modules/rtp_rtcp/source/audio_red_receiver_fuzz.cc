// Hands arbitrary datagrams to one audio RED receiver, split at 0xFF 0xFF, so that later
// datagrams meet the rings that earlier ones filled; every rebuilt packet is read in full.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_red.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore_qos::AudioRedReceiver receiver;
  std::vector<rtc::scoped_refptr<rtcore_qos::AudioRedReceiver::Packet>> out;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool split = i + 1 < size && data[i] == 0xff && data[i + 1] == 0xff;
    if (i < size && !split) continue;
    out.clear();
    if (receiver.InsertPacket(data + start, i - start, &out) == 0) {
      volatile uint32_t sum = 0;
      for (const auto& packet : out) {
        for (size_t j = 0; j < packet->length; ++j) sum = sum + packet->data[j];
      }
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
