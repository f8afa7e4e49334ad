// Feeds a small packet buffer arbitrary packet records (sequence number, flags, timestamp,
// NAL types, payload size) interleaved with padding packets and clears, and checks every
// assembled frame's bitstream against its buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

namespace {

using rtcore_qos::video_coding::OnReceivedFrameCallback;
using rtcore_qos::video_coding::PacketBuffer;
using rtcore_qos::video_coding::RtpFrameObject;

class Sink : public OnReceivedFrameCallback {
 public:
  void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) override {
    RTC_CHECK(frame->bitstream_copied());
    RTC_CHECK_LE(frame->Length(), frame->Size());
  }
};

}  // namespace

// Reads the input as records of 6 bytes: sequence number, flags, timestamp, NAL and temporal bits,
// payload size. A shorter tail is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore::SimulatedClock clock;
  Sink sink;
  // With sizes of only 8 and 64, short inputs already reach collisions, growth and the clearing at
  // the maximum.
  auto buffer = PacketBuffer::Create(1, &clock, 8, 64, &sink);
  const uint8_t payload[64] = {};
  for (size_t i = 0; i + 6 <= size; i += 6) {
    const uint8_t* p = data + i;
    const uint16_t seq = static_cast<uint16_t>(p[0] << 8 | p[1]);
    const uint8_t flags = p[2];
    // Low bits 0 mean padding, and 1 with bit 4 set means a clear; all other combinations fall
    // through to an insert.
    switch (flags & 3) {
      case 0:
        buffer->OnPaddingPacket(seq);
        continue;
      case 1:
        if (flags & 4) {
          buffer->ClearTo(seq, flags & 8);
          continue;
        }
        break;
      default:
        break;
    }
    rtcore_qos::RTPHeader header;
    header.sequenceNumber = seq;
    // A single byte makes equal timestamps common, which exercises the backward walk over
    // neighbouring packets.
    header.timestamp = p[3];
    header.markerBit = flags & 16;
    rtcore_qos::RtpVideoHeaderRecord video;
    video.codec = flags & 32 ? rtcore_qos::kRtpVideoH264 : rtcore_qos::kRtpVideoHevc;
    video.is_first_packet_in_frame = flags & 64;
    video.h264.frame_begin = flags & 128;
    // Gives -1 to 6, covering both the uncounted negative id and ids above the four counters.
    video.h264.temporal_id = static_cast<int16_t>(p[4] & 7) - 1;
    rtcore_qos::NaluEntry nalu;
    nalu.type = p[4] >> 3;
    video.h264.AddNalu(nalu);
    // The modulo gives sizes from 0 to 63, so the packet never reads past `payload`, and empty
    // payloads occur too.
    rtcore_qos::VCMReceivedPacket packet(payload, p[5] % sizeof(payload), header, 0,
                                         p[4] & 1 ? 3 : 4, video);
    buffer->InsertPacket(&packet);
    clock.AdvanceTimeMilliseconds(p[5]);
  }
  return 0;
}
