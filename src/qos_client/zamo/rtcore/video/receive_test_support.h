// Test helpers of the video receive side: a transport that records what it is given, a process
// thread stepped by hand, and a sender that turns libx264 pictures into RTP packets through the
// real video send stream (optionally with RED and Reed-Solomon FEC). Included by tests only.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_RECEIVE_TEST_SUPPORT_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_RECEIVE_TEST_SUPPORT_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/thread.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp_transport_controller_send_interface.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

namespace rtcore_qos {
namespace receive_test {

using Bytes = std::vector<uint8_t>;

// These ids are shared by the sender configuration and by Parse, so packets made here can be read
// back here.
constexpr uint32_t kSsrc = 0x1234;
constexpr int kH264Pt = 100;
constexpr int kRedPt = 96;
constexpr int kFecPt = 98;
constexpr int kTransportSeqId = 3;
constexpr int kPictureIdId = 5;

inline std::vector<RtpExtension> Extensions() {
  // SendConfig and Parse both take their ids from this list. If they differed, the parser would
  // miss the transport sequence number or the picture id element.
  return {{kUriTransportSequenceNumber, kTransportSeqId}, {kUriPictureIdForFec, kPictureIdId}};
}

// The process-wide Reed-Solomon tables that the call builds for the streams.
struct ScopedRsTables {
  // The tables must exist for as long as any stream uses Reed-Solomon coding, so declare this
  // object before the streams; it is then destroyed after them.
  ScopedRsTables() { InitGf16Tables(); }
  ~ScopedRsTables() { FreeGf16Tables(); }
};

// Copies each packet, because the bytes belong to the caller. The mutex lets sends and takes come
// from different threads, such as the FEC thread and the test's own.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp_.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.emplace_back(data, data + length);
    return true;
  }
  std::vector<Bytes> TakeRtp() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is built before the lock is released, and moving a vector out this way leaves it
    // empty. Each packet is thus handed out once, and the next call starts from nothing.
    return std::move(rtp_);
  }
  std::vector<Bytes> TakeRtcp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(rtcp_);
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> rtp_;
  std::vector<Bytes> rtcp_;
};

// Payload-specific feedback messages (PT 206) of format `fmt` in compound RTCP packets.
inline int CountPsfb(const std::vector<Bytes>& packets, uint8_t fmt) {
  int count = 0;
  for (const Bytes& packet : packets) {
    // Walks the messages of one compound packet. The loop condition keeps the four header bytes
    // within the buffer.
    for (size_t i = 0; i + 4 <= packet.size();) {
      // The low five bits of the first byte hold the format; the version and padding bits above
      // them are masked off. A first byte of 0x81 gives format 1.
      if (packet[i + 1] == 206 && (packet[i] & 0x1F) == fmt) ++count;
      // The length field counts 32-bit words less one: a value of 2 means 4 * (2 + 1) = 12 bytes.
      // The added one also moves the loop on when the field is 0.
      i += 4 * (((packet[i + 2] << 8) | packet[i + 3]) + 1);
    }
  }
  return count;
}

// Runs registered modules only when the test says so.
class ManualProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  // The task is destroyed unrun when the parameter goes out of scope, so nothing that depends on a
  // posted task happens under this thread.
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module* module, const rtc::Location&) override { modules_.push_back(module); }
  void DeRegisterModule(Module* module) override {
    // Removes every entry of the module, and does nothing for one that is not registered.
    modules_.erase(std::remove(modules_.begin(), modules_.end(), module), modules_.end());
  }
  void RunDueModules() {
    // Iterates over a copy, so a module may register or deregister others from Process without
    // invalidating the loop. Such changes take effect with the next call.
    for (Module* module : std::vector<Module*>(modules_)) {
      if (module->TimeUntilNextProcess() <= 0) module->Process();
    }
  }
  size_t size() const { return modules_.size(); }

 private:
  std::vector<Module*> modules_;
};

// The send side's view of the network: fixed loss and RTT, so the FEC generator protects.
class FixedNetworkController : public RtpTransportControllerSendInterface,
                               public TransportFeedbackObserver {
 public:
  // The loss is given on a scale of 0 to 255: 13 stands for about 5 percent.
  FixedNetworkController(EngineConfig* settings, uint8_t loss_255, uint64_t rtt_ms)
      : router_(settings), loss_255_(loss_255), rtt_ms_(rtt_ms) {}
  PacketRouter* packet_router() override { return &router_; }
  SendSideCongestionController* send_side_cc() override { return nullptr; }
  TransportFeedbackObserver* transport_feedback_observer() override { return this; }
  RtpPacketSender* packet_sender() override { return nullptr; }

  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  void GetFeedbackStatistics(int32_t* target_bps, uint8_t* reserved1, uint8_t* loss_255,
                             uint8_t* reserved2, uint64_t* rtt_ms, uint8_t* server_loss_rate,
                             uint64_t* server_rtt_ms) override {
    // The base class goes first and the fixed values are written over its answers. In the other
    // order it could overwrite them. Outputs the caller did not ask for are null and are skipped.
    TransportFeedbackObserver::GetFeedbackStatistics(target_bps, reserved1, loss_255, reserved2,
                                                     rtt_ms, server_loss_rate, server_rtt_ms);
    if (target_bps) *target_bps = 2000000;
    if (loss_255) *loss_255 = loss_255_;
    if (rtt_ms) *rtt_ms = rtt_ms_;
  }

 private:
  PacketRouter router_;
  const uint8_t loss_255_;
  const uint64_t rtt_ms_;
};

// The configuration only borrows the settings, transport, controller and thread, so they have to
// outlive the stream built from it.
inline VideoSendConfig SendConfig(EngineConfig* settings, Transport* transport,
                                  RtpTransportControllerSendInterface* controller,
                                  rtc::Thread* fec_thread, bool fec) {
  VideoSendConfig config;
  config.ssrc = kSsrc;
  config.stream_label = "varesh_video_camera_large";
  config.stream_kind = 2;
  config.settings = settings;
  // Static because the configuration keeps its address after this function has returned.
  static const SendStreamSettings kResendForOneSecond{1000, 0};
  config.send_stream_settings = &kResendForOneSecond;
  config.cname = "sender";
  config.payload_type = kH264Pt;
  // A payload type of -1 leaves the path out; RED and FEC are switched together, since the FEC
  // packets travel inside RED.
  config.red_payload_type = fec ? kRedPt : -1;
  config.fec_payload_type = fec ? kFecPt : -1;
  for (const RtpExtension& extension : Extensions()) {
    config.extensions.emplace_back(extension.uri, static_cast<uint8_t>(extension.id));
  }
  config.transport = transport;
  config.transport_controller = controller;
  config.fec_thread = fec_thread;
  config.max_bitrate_bps = 2000000;
  config.min_bitrate_bps = 100000;
  config.width = 640;
  config.height = 360;
  config.framerate = 30;
  return config;
}

// The picture is copied into a buffer of the image's own, so the source may go away once this
// returns.
inline EncodedImage Image(const h264_test::EncodedPicture& picture, uint32_t timestamp) {
  EncodedImage image;
  image.Allocate(picture.data.size());
  std::memcpy(image._buffer.get(), picture.data.data(), picture.data.size());
  image._length = picture.data.size();
  image._frameType = picture.key ? kVideoFrameKey : kVideoFrameDelta;
  image._timeStamp = timestamp;
  return image;
}

// What the engine's encoder reports with each picture: one temporal layer, consecutive picture
// ids, each picture referring to the previous one.
inline CodecSpecificInfo CodecInfo(uint16_t picture_id) {
  CodecSpecificInfo info;
  info.codecType = kVideoCodecH264;
  info.codecSpecific.H264.temporal_id = 0;
  info.codecSpecific.H264.picture_id = picture_id;
  info.codecSpecific.H264.ref_pic_id_delta = 1;
  return info;
}

inline std::vector<h264_test::EncodedPicture> Pictures(int frames) {
  h264_test::EncodeOptions options;
  // Same size as SendConfig announces; change both together.
  options.width = 640;
  options.height = 360;
  options.frames = frames;
  options.b_frames = 0;  // the receive side assumes decode order is timestamp order
  return h264_test::EncodeX264(options);
}

// Returns null for bytes that do not parse. The map is static because the packet is given its
// address and lives on after the call.
inline std::unique_ptr<RtpPacketReceived> Parse(const Bytes& bytes, int64_t arrival_ms) {
  static const RtpHeaderExtensionMap kMap(Extensions());
  auto packet = std::make_unique<RtpPacketReceived>(kExtendedFecMode, &kMap);
  if (!packet->Parse(bytes.data(), bytes.size())) return nullptr;
  packet->set_arrival_time_ms(arrival_ms);
  return packet;
}

// The send side as the engine builds it, without pacer: each picture's packets reach
// `transport` within Send.
class TestSender {
 public:
  // The FEC thread is running before the stream that uses it is built and started.
  explicit TestSender(bool fec) {
    fec_thread_.Start();
    stream_ = std::make_unique<VideoSendStream>(
        SendConfig(&settings_, &transport_, &controller_, &fec_thread_, fec));
    stream_->Start();
  }
  // The RTP packets of one picture, FEC included.
  std::vector<Bytes> Send(const h264_test::EncodedPicture& picture, int index) {
    const CodecSpecificInfo codec_info = CodecInfo(static_cast<uint16_t>(index));
    // 3000 ticks of the 90 kHz video clock are a thirtieth of a second, matching the configured 30
    // frames per second: index 2 gets 90000 + 6000 = 96000.
    stream_->OnEncodedFrame(Image(picture, 90000 + 3000 * index), &codec_info, nullptr,
                            VideoFrameInfo());
    // Taking the packets empties the transport, so the next picture's result holds none of these.
    return transport_.TakeRtp();
  }

 private:
  EngineConfig settings_;
  RecordingTransport transport_;
  FixedNetworkController controller_{&settings_, 13, 100};
  rtc::Thread fec_thread_;
  // Declared last and so destroyed first, while the thread, controller, transport and settings it
  // points to still exist.
  std::unique_ptr<VideoSendStream> stream_;
};

}  // namespace receive_test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_RECEIVE_TEST_SUPPORT_H_
