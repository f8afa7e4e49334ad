// Runs arbitrary payloads through the tracker as single, fragmented and aggregation packets;
// the first byte picks the packetization and flags, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sps_pps_tracker.h"
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rtcore_qos::video_coding::SpsPpsTracker tracker;
  rtcore_qos::VCMReceivedPacket packet;
  packet.codec = data[0] & 1 ? rtcore_qos::kVcmCodecH264 : rtcore_qos::kVcmCodecHevc;
  packet.video_header.h264.packetization_type = (data[0] >> 1) % 3;
  packet.video_header.is_first_packet_in_frame = data[0] & 8;
  packet.video_header.h264.frame_begin = data[0] & 16;
  rtcore_qos::NaluEntry nalu;
  nalu.type = data[0] & 32 ? 5 : 8;
  nalu.pps_id = data[0] & 64 ? 0 : -1;
  nalu.sps_id = 0;
  packet.video_header.h264.AddNalu(nalu);
  packet.sizeBytes = size - 1;
  packet.dataPtr.reset(new uint8_t[size]);
  std::memcpy(packet.dataPtr.get(), data + 1, size - 1);
  if (tracker.FixBitstream(&packet) == rtcore_qos::video_coding::SpsPpsTracker::kInsert) {
    // Every unit gains at most a 4-byte start code for its 2-byte length.
    RTC_CHECK_LE(packet.sizeBytes, 2 * size + 4);
  }
  return 0;
}
