#include "common/pusher_records/packet.h"

#include <cstdlib>

namespace avcore {

Packet::Packet(int payload_size, PluginDataType data_type) : PluginData(data_type) {
  const size_t bytes = payload_size > 0 ? static_cast<size_t>(payload_size) : 0;
  // At least one byte, so that an empty packet still has a valid, distinct owner.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
  if (!block) return;  // payload stays null and size 0: nothing may be copied in
  payload_owner = std::shared_ptr<uint8_t>(block, [](uint8_t* p) { std::free(p); });
  payload = block;
  size = static_cast<int32_t>(bytes);
}

Packet::~Packet() = default;

VideoPacketDelays ComputeVideoPacketDelays(const VideoPacket& packet, int64_t now_ms) {
  VideoPacketDelays d;
  if (packet.pts_ms > 0 && packet.pts_ms < packet.encoder_input_time) {
    d.pre_encode = packet.encoder_input_time - packet.pts_ms;
  } else if (packet.capture_time_ms >= 1 &&
             packet.encoder_input_time - packet.capture_time_ms >= 1) {
    d.pre_encode = packet.encoder_input_time - packet.capture_time_ms;
  }
  d.encode = packet.encode_duration >= 1 ? packet.encode_duration
                                         : packet.encoder_output_time - packet.encoder_input_time;
  d.send = now_ms - packet.encoder_output_time;
  d.total = now_ms + d.pre_encode + d.encode - packet.encoder_output_time;
  return d;
}

}  // namespace avcore
