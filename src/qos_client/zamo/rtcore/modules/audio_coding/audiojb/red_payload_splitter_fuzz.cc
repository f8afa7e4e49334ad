// Redundant-audio payloads arrive from the network.
#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/red_payload_splitter.h"

// Feeds the input as the payload of a single packet and ignores the result, since a refused
// payload is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore_qos::PacketList packets(1);
  packets.front().timestamp = 100000;
  packets.front().payload.SetData(data, size);
  rtcore_qos::RedPayloadSplitter splitter;
  splitter.SplitRed(&packets);
  return 0;
}
