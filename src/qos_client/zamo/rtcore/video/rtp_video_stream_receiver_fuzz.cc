// Feeds arbitrary datagrams to two RTP video stream receivers, one with RED, ULPFEC and an RTX
// stream that shares the media SSRC, one with RED and Reed-Solomon FEC. The input is a run of
// records: one byte whose low bit picks the receiver and whose second bit marks RTCP, two
// length bytes, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_sender.h"
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream_config.h"

namespace {

// Both configurations use this number as the media SSRC, so a datagram carrying it in its header
// addresses the media stream of whichever receiver its record picks.
constexpr uint32_t kSsrc = 0x1234;

// One object stands behind every outgoing interface the receivers are given, and drops what it
// gets. Both senders report success, so the receivers never see a failed send.
class Sinks : public rtcore_qos::Transport,
              public rtcore_qos::NackSender,
              public rtcore_qos::KeyFrameRequestSender,
              public rtcore_qos::video_coding::OnCompleteFrameCallback {
 public:
  bool SendRtp(const uint8_t*, size_t, const rtcore_qos::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  void SendNack(const std::vector<uint16_t>&) override {}
  void RequestKeyFrame() override {}
  void GetLtrRecoveryInfo(rtcore_qos::LtrRecoveryInfo*) override {}
  bool IsLtrEnabled() override { return false; }
  void SendLtrRecoveryRequest(uint64_t) override {}
  void OnCompleteFrame(std::unique_ptr<rtcore_qos::video_coding::RtpFrameObject>) override {}
};

// The result keeps raw pointers to `settings` and `sinks`, so both must outlive it. Payload type
// 98 means Reed-Solomon FEC or ULPFEC depending on `rsfec`, which lets the same datagram exercise
// a different FEC path in each receiver.
rtcore_qos::VideoReceiveStreamConfig Config(rtcore_qos::EngineConfig* settings, Sinks* sinks,
                                            bool rsfec) {
  rtcore_qos::VideoReceiveStreamConfig config;
  config.remote_ssrc = kSsrc;
  config.settings = settings;
  config.outgoing_transport = sinks;
  config.nack_history_ms = 1000;
  config.red_payload_type = 96;
  config.red_rtx_payload_type = 97;
  if (rsfec) {
    config.rsfec_payload_type = 98;
  } else {
    config.ulpfec_payload_type = 98;
    config.rtx_ssrc = kSsrc;
  }
  config.extensions = {{rtcore_qos::kUriTransportSequenceNumber, 3},
                       {rtcore_qos::kUriPictureIdForFec, 5}};
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore::SimulatedClock clock;  // one per input: the same input always sees the same time
  // The comma expression runs the table setup and yields true, and the static makes it happen on
  // the first input only. Everything else here is local, so no receiver state carries over from
  // one input to the next.
  static bool tables = (rtcore_qos::InitGf16Tables(), true);
  (void)tables;
  Sinks sinks;
  rtcore_qos::EngineConfig settings;
  rtcore_qos::VCMTiming timing(&clock);
  rtcore_qos::ReceiveStatisticsProxy proxy(kSsrc, 0, &clock);
  // The receivers are handed pointers into this array, so it is declared before them and destroyed
  // after them.
  const rtcore_qos::VideoReceiveStreamConfig configs[2] = {Config(&settings, &sinks, false),
                                                           Config(&settings, &sinks, true)};
  std::unique_ptr<rtcore_qos::RtpVideoStreamReceiver> receivers[2];
  // Both configurations list the same extensions, so one map built from the first serves packets
  // for either receiver.
  const rtcore_qos::RtpHeaderExtensionMap map(configs[0].extensions);
  for (int i = 0; i < 2; ++i) {
    receivers[i] = std::make_unique<rtcore_qos::RtpVideoStreamReceiver>(
        &sinks, nullptr, nullptr, &configs[i], &proxy, nullptr, &sinks, &sinks, &sinks, &timing);
    rtcore_qos::VideoCodec h264;
    h264.codecType = rtcore_qos::kVideoCodecH264;
    h264.plType = 100;
    std::snprintf(h264.plName, sizeof(h264.plName), "H264");
    receivers[i]->AddReceiveCodec(h264);
    receivers[i]->StartReceive();
  }
  // A record needs its three header bytes; one or two bytes left at the end are ignored. Each
  // round uses up at least three bytes, so the loop ends even when every length is 0.
  while (size >= 3) {
    const uint8_t flags = data[0];
    // The length is big-endian: bytes 0x01 0x02 give 258.
    const size_t length = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    // A length beyond the input is cut to what is left: 65535 with 10 bytes remaining delivers 10.
    const size_t take = length < size ? length : size;
    rtcore_qos::RtpVideoStreamReceiver* receiver = receivers[flags & 1].get();
    if (flags & 2) {
      receiver->DeliverRtcp(data, take);
    } else {
      rtcore_qos::RtpPacketReceived packet(rtcore_qos::kExtendedFecMode, &map);
      if (packet.Parse(data, take)) {
        packet.set_arrival_time_ms(clock.NowMillis());
        receiver->OnRtpPacket(packet);
      }
    }
    // The upper four bits of the flags move time on by 0 to 15 ms, even after a datagram that
    // failed to parse. Flags 0xF2 send RTCP to receiver 0 and then advance 15 ms.
    clock.AdvanceTimeMilliseconds(flags >> 4);
    data += take;
    size -= take;
  }
  return 0;
}
