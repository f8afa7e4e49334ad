/*
 * Checks the video send path from the outside: a real RTPSender is given encoded frames, a fake
 * transport keeps the packets it sends, and the tests parse those bytes to judge payload types,
 * numbering, extensions, dropped layers and repair packets. The fixture owns the clock, the engine
 * state, the transport and the sender. A test fills in observers, calls Create, sets the FEC
 * payload types and network figures, and then sends. Process-wide settings are changed freely
 * because the fixture puts two of them back. The longest test also runs the receiving side, losing
 * packets and comparing the rebuilt frames with the encoder's output.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_video.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/random.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kSsrc = 0x2345;
constexpr int8_t kH264Pt = 96;
constexpr int8_t kGenericPt = 98;
// The RED and repair types must differ from the media types, since the tests tell packets apart by
// the outer type and, inside RED, by the first payload byte.
constexpr int kRedPt = 100;
constexpr int kRsfecPt = 101;
// Registered both with the sender and with the parsing map; with different ids on the two sides
// the tests could not find the extension.
constexpr uint8_t kPicIdExtensionId = 7;

// Copies each packet, so the bytes stay valid after the call, and keeps them in send order; an
// index into the list is therefore a position on the wire. It reports success every time, so no
// send fails because of the transport.
class CapturingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* data, size_t length, const PacketOptions&) override {
    packets.emplace_back(data, data + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::vector<std::vector<uint8_t>> packets;
};

// A video RTP sender without pacer: every packet reaches the transport within SendVideo.
class RtpSenderVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are global to the process, so a value left behind by one test would change
    // the next one.
    saved_adapt_ = QivGlobalConfig::qos_config.enable_video_adapt_nack_rs.load();
    saved_layer_drop_ = QivGlobalConfig::qos_config.layer_drop_level.load();
    worker_.Start();
  }
  void TearDown() override {
    // The sender was given the worker as its FEC thread, so it is destroyed while that thread
    // still runs.
    sender_.reset();
    worker_.Stop();
    QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = saved_adapt_;
    QivGlobalConfig::qos_config.layer_drop_level = saved_layer_drop_;
  }

  // Builds a fresh sender with the H.264 and generic payload types and the picture-id-for-FEC
  // extension. The observer and allocator pointers are copied into the configuration here, so a
  // test must set them first. The engine state is passed by pointer and may be changed later.
  // Calling it again replaces the sender.
  void Create(int fec_mode = 0) {
    RtpSenderConfig config;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.shared_state = &shared_;
    config.fec_mode = fec_mode;
    config.fec_thread = &worker_;
    config.transport_feedback_observer = feedback_observer_;
    config.transport_sequence_number_allocator = allocator_;
    // Parse must read the extension in the same mode the sender wrote it in.
    fec_mode_ = fec_mode;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    ASSERT_EQ(0, sender_->RegisterPayload("H264", kH264Pt, 90000, 0, 0));
    ASSERT_EQ(0, sender_->RegisterPayload("I420", kGenericPt, 90000, 0, 0));
    ASSERT_EQ(0,
              sender_->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId));
    map_.RegisterByType(kPicIdExtensionId, kRtpExtensionPictureIdForFec);
  }

  // One H.264 IDR slice of `size` bytes (FU-A fragmented when larger than a packet).
  bool SendH264(size_t size, int frame_type = kVideoFrameDelta, int16_t tid = 0) {
    payload_.assign(size, 0x5A);
    // 0x65 is a NAL header with reference value 3 and type 5, an IDR slice. The byte stays the
    // same when the frame is sent as a delta frame, because frame_type travels separately. The
    // size must be at least 1 for this write.
    payload_[0] = 0x65;
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    // The buffer holds the bare NAL unit without a start code, so a single fragment covers it from
    // offset 0.
    fragmentation.fragmentationOffset[0] = 0;
    fragmentation.fragmentationLength[0] = size;
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoH264;
    header.h264.temporal_id = tid;
    header.h264.picture_id = 5;
    header.h264.ref_pic_id_delta = 1;
    // 3000 ticks of the 90 kHz clock are one frame at 30 frames per second; each frame gets a
    // timestamp of its own.
    timestamp_ += 3000;
    return sender_->SendOutgoingData(frame_type, kH264Pt, timestamp_, clock_.NowMillis(),
                                     payload_.data(), size, &fragmentation, &header, nullptr);
  }

  // Sends a frame with no fragmentation header. The temporal id sits in the h264 part of the
  // header even though the codec is generic, and the layer tests depend on it being read from
  // there. A size of 0 makes an empty frame.
  bool SendGeneric(size_t size, int16_t tid, uint8_t content_type = 0) {
    payload_.assign(size, 0x11);
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoGeneric;
    header.h264.temporal_id = tid;
    header.content_type = content_type;
    timestamp_ += 3000;
    return sender_->SendOutgoingData(kVideoFrameDelta, kGenericPt, timestamp_, clock_.NowMillis(),
                                     payload_.data(), size, nullptr, &header, nullptr);
  }

  // Reads a captured packet back with the sender's FEC mode and the fixture's extension map. An
  // extension the test did not add to map_ cannot be found here. A parse failure is recorded but
  // does not stop the test.
  RtpPacketReceived Parse(size_t index) {
    RtpPacketReceived received(fec_mode_, &map_);
    EXPECT_TRUE(received.Parse(transport_.packets[index].data(), transport_.packets[index].size()));
    return received;
  }

  // Time stands still until a test advances it, so rates and capture times do not depend on the
  // speed of the machine.
  rtcore::SimulatedClock clock_{5000000};
  rtc::Thread worker_;
  EngineConfig shared_;
  CapturingTransport transport_;
  RtpHeaderExtensionMap map_;
  std::unique_ptr<RTPSender> sender_;
  std::vector<uint8_t> payload_;
  uint32_t timestamp_ = 0;
  int fec_mode_ = 0;
  // Both stay null unless a test sets them before Create.
  TransportFeedbackObserver* feedback_observer_ = nullptr;
  TransportSequenceNumberAllocator* allocator_ = nullptr;
  int saved_adapt_ = 1;
  int saved_layer_drop_ = 0;
};

TEST_F(RtpSenderVideoTest, FramesAreDroppedByLayerAndPacerLevelsWhileTheNetworkIsBad) {
  // Each row puts a figure just past or exactly at a limit. For camera content a queue of 251
  // costs layer 2 and a level of 351 costs layer 1 as well, but only while the network is bad.
  // Screen content follows its own level instead: 501 drops layer 1 even on a good network, while
  // 500 lets layer 3 through although the other two figures are 1000.
  struct Case {
    const char* name;
    bool network_ok;
    uint8_t content_type;
    int16_t tid;
    int pacer_queue_ms;
    int pacer_queue_level_ms;
    int screen_level_ms;
    bool sent;
  };
  const Case cases[] = {
      {"queue 251 drops layer 2", false, 0, 2, 251, 350, 0, false},
      {"queue 251 keeps layer 1", false, 0, 1, 251, 350, 0, true},
      {"level 351 drops layer 1", false, 0, 1, 0, 351, 0, false},
      {"level 351 drops layer 2", false, 0, 2, 0, 351, 0, false},
      {"level 351 keeps layer 0", false, 0, 0, 1000, 351, 0, true},
      {"network ok drops nothing", true, 0, 2, 1000, 1000, 0, true},
      {"screen 501 drops layer 1", true, 1, 1, 0, 0, 501, false},
      {"screen 501 keeps layer 0", true, 1, 0, 0, 0, 501, true},
      {"screen 500 drops nothing", false, 1, 3, 1000, 1000, 500, true},
  };
  Create();
  QivGlobalConfig::qos_config.layer_drop_level = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender holds a pointer to this state, so one sender serves all rows and sees the new
    // figures with the next frame.
    shared_.network_ok = c.network_ok;
    shared_.pacer_queue_ms = c.pacer_queue_ms;
    shared_.pacer_queue_level_ms = c.pacer_queue_level_ms;
    shared_.screen_pacer_queue_level_ms = c.screen_level_ms;
    // Packets pile up over the rows, so only growth since this point shows that the frame was
    // really sent, apart from the return value.
    const size_t before = transport_.packets.size();
    EXPECT_EQ(c.sent, SendGeneric(300, c.tid, c.content_type));
    EXPECT_EQ(c.sent, transport_.packets.size() > before);
  }
  // A higher drop level scales the thresholds.
  QivGlobalConfig::qos_config.layer_drop_level = 1;
  // Either of these figures drops layer 2 at drop level 0, as the table shows; at level 1 the same
  // frame passes.
  shared_.network_ok = false;
  shared_.pacer_queue_ms = 251;
  shared_.pacer_queue_level_ms = 351;
  EXPECT_TRUE(SendGeneric(300, 2));
}

// Every video packet counted for transport feedback brings the controller's figures to the
// video sender, whose repair ratio follows them; the two reserved bytes stay 0.
TEST_F(RtpSenderVideoTest, FeedbackFiguresReachTheVideoSenderWithEachCountedPacket) {
  class StatisticsObserver : public TransportFeedbackObserver {
   public:
    void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
    // Answers with fixed, distinct figures so that each can be recognised in the log line below:
    // loss 31 must show up as background loss and server loss 7 as downlink loss.
    void GetFeedbackStatistics(int32_t* bitrate, uint8_t* reserved1, uint8_t* loss,
                               uint8_t* reserved2, uint64_t* rtt, uint8_t* server_loss,
                               uint64_t* server_rtt) override {
      ++asked;
      *bitrate = 800000;
      *reserved1 = 0;
      *loss = 31;
      *reserved2 = 0;
      *rtt = 120;
      *server_loss = 7;
      *server_rtt = 40;
    }
    int asked = 0;
  } observer;
  class Allocator : public TransportSequenceNumberAllocator {
   public:
    uint16_t AllocateSequenceNumber() override { return next++; }
    uint16_t next = 1;
  } allocator;
  feedback_observer_ = &observer;
  allocator_ = &allocator;
  Create();
  // The sender needs this extension to give packets a transport-wide number, which the allocator
  // supplies.
  ASSERT_EQ(0, sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5));
  rtc::LogCaptureForTest log;
  ASSERT_TRUE(SendH264(3000));
  ASSERT_GE(transport_.packets.size(), 2u);
  // One request for statistics per packet, not per frame.
  EXPECT_EQ(observer.asked, static_cast<int>(transport_.packets.size()));
  const std::vector<std::string> lines = log.Matching("RTPSenderVideo::OnChangedNetworkParameters");
  // Guards the call to back() on the next line.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" bitrate_bps 800000 congestion loss rate 0 background loss rate 31 "
                              "downlink loss rate 7 is more like congestion 0 rtt 120"),
            std::string::npos)
      << lines.back();
}

TEST_F(RtpSenderVideoTest, EmptyFramesAndRefusedLayersSendNothing) {
  Create();
  EXPECT_FALSE(SendGeneric(0, 0));
  // Refuses layers 2 and 3 without regard to any queue figure; layer 1 still passes below.
  shared_.drop_t2_frames = true;
  EXPECT_FALSE(SendGeneric(300, 2));
  EXPECT_FALSE(SendGeneric(300, 3));
  // Has to come before the layer 1 frame, which is the first one to leave packets behind.
  EXPECT_TRUE(transport_.packets.empty());
  EXPECT_TRUE(SendGeneric(300, 1));
  // The payload pointer is still valid: the previous call left 300 bytes in the buffer and 10 are
  // used.
  EXPECT_FALSE(sender_->SendOutgoingData(kVideoFrameDelta, 77, 1, 1, payload_.data(), 10, nullptr,
                                         nullptr, nullptr));  // unregistered type
}

TEST_F(RtpSenderVideoTest, RedWithRsfecSendsEveryMediaPacketAsRedAndNumbersRepairsAfterIt) {
  QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = 1;  // code each frame at once
  Create();
  sender_->SetRsfecConfig(kRedPt, kRsfecPt);
  // This test has no feedback observer, so the network figures that decide the amount of repair
  // are handed to the video sender directly, before the frame is sent.
  NetworkParameters net;
  net.bitrate_bps = 1000000;
  net.congestion_loss_rate = 31;  // 0.12
  net.rtt = 200;
  sender_->video_sender()->OnChangedNetworkParameters(net);
  ASSERT_TRUE(SendH264(10000));

  size_t media = 0;
  size_t repairs = 0;
  uint16_t last_seq = 0;
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived p = Parse(i);
    EXPECT_EQ(kRedPt, p.PayloadType());
    ASSERT_GT(p.payload_size(), 0u);
    // Inside RED the first payload byte carries the inner payload type in its low 7 bits; the top
    // bit is a flag and is masked off.
    const uint8_t inner = p.payload().data[0] & 0x7F;
    if (i > 0) {
      // Media and repair packets share one run of sequence numbers. The cast makes 65535 be
      // followed by 0.
      EXPECT_EQ(static_cast<uint16_t>(last_seq + 1), p.SequenceNumber());
    }
    last_seq = p.SequenceNumber();
    if (inner == kH264Pt) {
      // Only one frame is sent, so once a repair packet has been seen no media packet may follow.
      EXPECT_EQ(0u, repairs) << "repair packets follow the last media packet of the frame";
      ++media;
    } else {
      EXPECT_EQ(kRsfecPt, inner);
      ++repairs;
    }
  }
  EXPECT_GT(media, 1u);
  EXPECT_EQ(media, repairs);            // RTT 200 ms: one repair packet per media packet
  clock_.AdvanceTimeMilliseconds(100);  // a rate needs more than one instant
  EXPECT_GT(sender_->FecOverheadRate(), 0u);
  EXPECT_GT(sender_->VideoBitrateSent(), 0u);
}

// The video sender's trace events: name and first argument, from any thread.
struct VideoTraces {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint64_t>> events;
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const auto& event : events) count += event.first == name;
    return count;
  }
};
// The trace hooks are plain functions without a context argument, so they find the current test's
// record through this pointer. It must be set before the hooks are installed.
VideoTraces* g_video_traces = nullptr;
// A non-zero flag marks a trace category as enabled.
const unsigned char kTraceOn = 1;
const unsigned char* TraceEverything(const char*) { return &kTraceOn; }
void RecordVideoTrace(char, const unsigned char*, const char* name, unsigned long long,
                      int num_args, const char**, const unsigned char*,
                      const unsigned long long* values, unsigned char) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves out other modules' events.
  if (std::string(name).rfind("Video", 0) != 0) return;
  std::lock_guard<std::mutex> lock(g_video_traces->mutex);
  // An event without arguments is stored with value 0, because values[0] may only be read when
  // there is one.
  g_video_traces->events.emplace_back(name, num_args > 0 ? values[0] : 0);
}

// Every sent media or RED packet is traced as "Video::PacketRed", every repair packet as
// "Video::PacketUlpfec", and each frame once as "Video" with its RTP timestamp.
TEST_F(RtpSenderVideoTest, SentPacketsAndFramesAreTraced) {
  QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = 1;  // code each frame at once
  // The second round sets no FEC at all, which shows that plain media packets are traced under the
  // same name as RED ones.
  for (bool rsfec : {true, false}) {
    SCOPED_TRACE(rsfec);
    VideoTraces traces;
    g_video_traces = &traces;
    rtcore::tracing::SetupHooks(&TraceEverything, &RecordVideoTrace);
    transport_.packets.clear();
    Create();
    if (rsfec) {
      sender_->SetRsfecConfig(kRedPt, kRsfecPt);
      NetworkParameters net;
      net.bitrate_bps = 1000000;
      net.congestion_loss_rate = 31;
      net.rtt = 200;
      sender_->video_sender()->OnChangedNetworkParameters(net);
    }
    ASSERT_TRUE(SendH264(10000));
    // The hooks come off before the results are read and before the local record they write to
    // goes out of scope.
    rtcore::tracing::SetupHooks(nullptr, nullptr);
    int repairs = 0;
    for (size_t i = 0; i < transport_.packets.size(); ++i) {
      const RtpPacketReceived p = Parse(i);
      // Only the RED round may look at this byte. In plain packets it belongs to H.264, and an
      // unfragmented slice starting with 0x65 would read as 101, the same number as the repair
      // type.
      repairs += rsfec && (p.payload().data[0] & 0x7F) == kRsfecPt;
    }
    EXPECT_EQ(rsfec, repairs > 0);
    EXPECT_EQ(traces.Count("Video::PacketRed"),
              static_cast<int>(transport_.packets.size()) - repairs);
    EXPECT_EQ(traces.Count("Video::PacketUlpfec"), repairs);
    ASSERT_EQ(traces.Count("Video"), 1);
    // The frame event must be the last one, after those of its packets, and carry the frame's RTP
    // timestamp.
    EXPECT_EQ(traces.events.back(), std::make_pair(std::string("Video"), uint64_t{timestamp_}));
  }
}

TEST_F(RtpSenderVideoTest, RedWithoutRsfecWrapsEveryPacketAndAddsNoRepair) {
  Create();
  // Payload types are set but no protection parameters, so the defaults, which ask for no repair,
  // stay in force.
  sender_->SetUlpfecConfig(kRedPt, 102);
  ASSERT_TRUE(SendH264(3000));
  ASSERT_GT(transport_.packets.size(), 1u);
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    RtpPacketReceived p = Parse(i);
    EXPECT_EQ(kRedPt, p.PayloadType());
    // Compares the whole byte without a mask, so the flag bit above the inner type must be 0 too.
    EXPECT_EQ(kH264Pt, p.payload().data[0]);
  }
}

TEST_F(RtpSenderVideoTest, NoRsGeneratorModeSendsPlainMedia) {
  // In this mode the request for RED with Reed-Solomon below has no effect: no room is set aside
  // for FEC and the outer payload type stays that of the media.
  shared_.vyx_mode = 2;
  Create();
  sender_->SetRsfecConfig(kRedPt, kRsfecPt);
  EXPECT_EQ(0u, sender_->video_sender()->FecPacketOverhead());
  ASSERT_TRUE(SendH264(3000));
  for (size_t i = 0; i < transport_.packets.size(); ++i) EXPECT_EQ(kH264Pt, Parse(i).PayloadType());
}

TEST_F(RtpSenderVideoTest, H5CompatibleStreamsSendPlainMediaWithoutOverhead) {
  shared_.h5_compatible_flag = 1;
  // The fixture does not save this setting, so the test keeps the old value and puts it back
  // itself.
  const int saved = QivGlobalConfig::qos_config.qos_optimize_h5.load();
  QivGlobalConfig::qos_config.qos_optimize_h5 = 0;
  Create();
  sender_->SetRsfecConfig(kRedPt, kRsfecPt);
  EXPECT_EQ(0u, sender_->video_sender()->FecPacketOverhead());
  ASSERT_TRUE(SendH264(3000));
  QivGlobalConfig::qos_config.qos_optimize_h5 = saved;
  for (size_t i = 0; i < transport_.packets.size(); ++i) EXPECT_EQ(kH264Pt, Parse(i).PayloadType());
}

TEST_F(RtpSenderVideoTest, ExtendedModeCarriesFramePositionsUpTo254Packets) {
  Create(kExtendedFecMode);
  // Small packets let a frame of modest size reach the 254 and 255 packets needed here.
  sender_->SetMaxRtpPacketSize(100);
  for (size_t n : {254u, 255u}) {
    SCOPED_TRACE(n);
    transport_.packets.clear();
    // Find the payload size that gives exactly n packets.
    size_t size = 1000;
    while (true) {
      transport_.packets.clear();
      ASSERT_TRUE(SendH264(size));
      if (transport_.packets.size() >= n) break;
      // Grows by 40 bytes per missing packet, less than the 100-byte packet limit, to come near n
      // from below. The subtraction cannot wrap, because the loop has already ended when there are
      // n packets or more.
      size += 40 * (n - transport_.packets.size());
    }
    // Takes back any overshoot one byte at a time until the count is exactly n.
    while (transport_.packets.size() > n) {
      --size;
      transport_.packets.clear();
      ASSERT_TRUE(SendH264(size));
    }
    ASSERT_EQ(n, transport_.packets.size());
    for (size_t i = 0; i < n; ++i) {
      PictureIdForFecInfo info;
      ASSERT_TRUE(Parse(i).GetExtension<PictureIdForFecH264>(&info));
      EXPECT_EQ(5, info.picture_id);
      EXPECT_EQ(1, info.real_sn_present);
      // The two extra bytes are the number of packets before and after this one in the frame. With
      // 254 packets the first carries 0 and 253, the last 253 and 0. With 255 they are left out,
      // while the picture id is still written.
      if (n == 255) {
        EXPECT_EQ(0, info.extra_present);
      } else {
        ASSERT_EQ(1, info.extra_present);
        EXPECT_EQ(i, info.extra_byte1);
        EXPECT_EQ(n - 1 - i, info.extra_byte2);
      }
    }
  }
}

TEST_F(RtpSenderVideoTest, RotationIsWrittenOnKeyFramesAndOnChangesOnly) {
  Create();
  sender_->RegisterRtpHeaderExtension(kRtpExtensionVideoRotation, 3);
  map_.RegisterByType(3, kRtpExtensionVideoRotation);
  // Sends one small frame and returns the rotation found in its first packet, or -1 if the
  // extension is absent. That keeps a missing extension apart from a written rotation of 0.
  auto send = [&](int frame_type, int rotation) {
    transport_.packets.clear();
    payload_.assign(50, 1);
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoGeneric;
    header.rotation = rotation;
    EXPECT_TRUE(sender_->SendOutgoingData(frame_type, kGenericPt, ++timestamp_, 1, payload_.data(),
                                          payload_.size(), nullptr, &header, nullptr));
    int value = -1;
    return Parse(0).GetExtension<VideoOrientation>(&value) ? value : -1;
  };
  // A key frame carries the rotation even when it is 0. After that only a change is written, and
  // going back from 90 to 0 counts as one.
  EXPECT_EQ(0, send(kVideoFrameKey, 0));
  EXPECT_EQ(-1, send(kVideoFrameDelta, 0));
  EXPECT_EQ(90, send(kVideoFrameDelta, 90));
  EXPECT_EQ(0, send(kVideoFrameDelta, 0));
  EXPECT_EQ(-1, send(kVideoFrameDelta, 0));
}

// Keeps copies of the recovered packets so that they can be compared byte for byte once all input
// has been fed; restored packets are ignored.
class RebuiltSink : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex);
    recovered.emplace_back(p, p + n);
  }
  void OnRestoredPacket(const uint8_t*, size_t) override {}
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> recovered;
};

// The plain media packet inside a RED packet: inner payload type, RED byte removed.
std::vector<uint8_t> UnwrapRed(const std::vector<uint8_t>& red, size_t header_size) {
  std::vector<uint8_t> plain(red.begin(), red.begin() + header_size);
  // Keeps the marker bit and swaps in the inner type: 0xE4 (marker and 100) with RED byte 0x60
  // becomes 0xE0 (marker and 96).
  plain[1] = static_cast<uint8_t>((plain[1] & 0x80) | (red[header_size] & 0x7F));
  // Skips the single RED byte, so the result is one byte shorter than the packet on the wire.
  plain.insert(plain.end(), red.begin() + header_size + 1, red.end());
  return plain;
}

// The NAL units the packetizer sends for an encoded picture: the picture's own, with an SPS
// in the rewritten form when the rewriter changes it.
std::vector<std::vector<uint8_t>> SentNalus(const std::vector<uint8_t>& picture) {
  std::vector<std::vector<uint8_t>> nalus;
  for (const auto& index : rtcore::H264::FindNaluIndices(picture.data(), picture.size())) {
    const uint8_t* nalu = picture.data() + index.payload_start_offset;
    nalus.emplace_back(nalu, nalu + index.payload_size);
    // The size is tested first, so the type byte of an empty unit is never read.
    if (index.payload_size == 0 || rtcore::H264::ParseNaluType(nalu[0]) != rtcore::H264::kSps) {
      continue;
    }
    rtc::Buffer rewritten;
    // The rewriter gets the SPS without its NAL header, so that byte is put into the output buffer
    // beforehand.
    rewritten.AppendData(nalu, 1);
    // With any other result the unit stays as the encoder wrote it.
    if (SpsVuiRewriter::ParseAndRewriteSps(nalu + 1, index.payload_size - 1, nullptr,
                                           &rewritten) == SpsVuiRewriter::kSpsRewritten) {
      nalus.back().assign(rewritten.data(), rewritten.data() + rewritten.size());
    }
  }
  return nalus;
}

TEST_F(RtpSenderVideoTest, X264FramesThroughRedAndRsfecSurviveRandomAndBurstLoss) {
  h264_test::EncodeOptions options;
  options.frames = 12;
  options.width = 640;
  options.height = 480;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(12u, pictures.size());

  QivGlobalConfig::qos_config.enable_video_adapt_nack_rs = 1;
  Create();
  sender_->SetRsfecConfig(kRedPt, kRsfecPt);
  NetworkParameters net;
  net.bitrate_bps = 2000000;
  net.congestion_loss_rate = 31;
  net.rtt = 200;
  sender_->video_sender()->OnChangedNetworkParameters(net);
  for (const auto& picture : pictures) {
    const auto nalus = rtcore::H264::FindNaluIndices(picture.data.data(), picture.data.size());
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(nalus.size());
    for (size_t i = 0; i < nalus.size(); ++i) {
      // Offsets point past the start codes, so only the NAL units themselves reach the packetizer.
      fragmentation.fragmentationOffset[i] = nalus[i].payload_start_offset;
      fragmentation.fragmentationLength[i] = nalus[i].payload_size;
    }
    RtpVideoHeaderRecord header;
    header.codec = kRtpVideoH264;
    header.h264.temporal_id = 0;
    header.h264.ref_pic_id_delta = 1;
    // Picture i gets timestamp (i + 1) * 3000, which the comparison at the end turns back into an
    // index.
    timestamp_ += 3000;
    clock_.AdvanceTimeMilliseconds(33);
    ASSERT_TRUE(sender_->SendOutgoingData(picture.key ? kVideoFrameKey : kVideoFrameDelta, kH264Pt,
                                          timestamp_, clock_.NowMillis(), picture.data.data(),
                                          picture.data.size(), &fragmentation, &header, nullptr));
  }

  // Groups from the sender's side: each repair names its first media number and count.
  auto parser = RtpHeaderParser::Create(0);
  parser->RegisterExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
  std::map<uint16_t, std::vector<uint8_t>> media;  // plain packets by number
  // Keeps the sending order, which the map's numeric order would lose if the 16-bit numbers
  // wrapped.
  std::vector<uint16_t> media_order;
  struct Group {
    int k = 0;
    std::vector<size_t> repairs;  // indexes into the transport's packets
  };
  std::map<uint16_t, Group> groups;  // by sn_base
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    const auto& bytes = transport_.packets[i];
    RTPHeader h;
    ASSERT_TRUE(parser->Parse(bytes.data(), bytes.size(), &h));
    const uint8_t* payload = bytes.data() + h.headerLength;
    if ((payload[0] & 0x7F) == kH264Pt) {
      media[h.sequenceNumber] = UnwrapRed(bytes, h.headerLength);
      media_order.push_back(h.sequenceNumber);
    } else {
      // Bytes 3 and 4 of a repair payload hold, high byte first, the distance back to the first
      // media packet of its group, and byte 5 the number of media packets. Repair 1010 with
      // distance 10 belongs to the group starting at 1000; the cast keeps this right across a
      // wrap, so 3 minus 5 gives 65534.
      const uint16_t sn_base =
          static_cast<uint16_t>(h.sequenceNumber - (payload[3] << 8 | payload[4]));
      groups[sn_base].k = payload[5];
      groups[sn_base].repairs.push_back(i);
    }
  }
  ASSERT_FALSE(groups.empty());

  // Random loss of 10 % and a burst of 6 packets every 80.
  rtcore::Random random(42);
  std::vector<bool> lost(transport_.packets.size());
  for (size_t i = 0; i < lost.size(); ++i) {
    // Positions 0 to 5, 80 to 85 and so on are lost for certain, media and repair packets alike;
    // the rest are lost by chance.
    lost[i] = random.Rand(0, 99) < 10 || (i % 80) < 6;
  }
  RebuiltSink sink;
  auto receiver = RsfecReceiver::Create(&sink, false, 0, &clock_);
  receiver->RegisterRtpHeaderExtension(kRtpExtensionPictureIdForFec, kPicIdExtensionId);
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    if (lost[i]) continue;
    const auto& bytes = transport_.packets[i];
    RTPHeader h;
    ASSERT_TRUE(parser->Parse(bytes.data(), bytes.size(), &h));
    EXPECT_EQ(0, receiver->AddReceivedRedPacket(h, bytes.data(), bytes.size(), kRsfecPt));
  }
  std::set<std::vector<uint8_t>> rebuilt(sink.recovered.begin(), sink.recovered.end());

  std::map<uint16_t, size_t> index_of;  // media number -> transport index
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    // Bytes 2 and 3 of an RTP header are the sequence number, high byte first.
    index_of[static_cast<uint16_t>(transport_.packets[i][2] << 8 | transport_.packets[i][3])] = i;
  }
  size_t must_rebuild = 0;
  for (const auto& [sn_base, group] : groups) {
    // Group members are found by position in the sending order, not by adding to the first number,
    // because repair packets take numbers from the same sequence.
    size_t first = 0;
    while (media_order[first] != sn_base) ++first;
    ASSERT_LE(first + group.k, media_order.size());
    int kept = 0;
    for (size_t r : group.repairs) kept += lost[r] ? 0 : 1;
    for (int j = 0; j < group.k; ++j) kept += lost[index_of[media_order[first + j]]] ? 0 : 1;
    // Reed-Solomon can rebuild a group from any k of its packets. With k 5 and 5 repairs, 1 media
    // and 4 repair packets are enough; with only 4 survivors nothing is demanded.
    if (kept < group.k) continue;
    for (int j = 0; j < group.k; ++j) {
      const uint16_t seq = media_order[first + j];
      if (!lost[index_of[seq]]) continue;
      ++must_rebuild;
      // Compares the complete packet, header included, with what was sent before the RED wrapping.
      EXPECT_EQ(1u, rebuilt.count(media[seq])) << "media packet " << seq << " not rebuilt";
    }
  }
  // Without this the test would also pass if the loss pattern never called for a repair.
  EXPECT_GT(must_rebuild, 10u);

  // Frames whose media packets all arrived or were rebuilt, depacketized, hold the encoder's
  // NAL units unit by unit.
  std::map<uint32_t, std::vector<uint16_t>> frames;  // RTP timestamp -> media numbers in order
  std::set<uint32_t> incomplete;
  for (uint16_t seq : media_order) {
    // The RTP timestamp starts at byte 4 of the header and is the same for all packets of a frame.
    const uint32_t timestamp = ReadBe32(&media[seq][4]);
    frames[timestamp].push_back(seq);
    // One media packet that is lost and not rebuilt takes the whole frame out of the comparison.
    if (lost[index_of[seq]] && rebuilt.count(media[seq]) == 0) incomplete.insert(timestamp);
  }
  size_t compared = 0;
  for (const auto& [timestamp, numbers] : frames) {
    if (incomplete.count(timestamp) > 0) continue;
    SCOPED_TRACE(timestamp);
    // A new depacketizer and assembler for each frame keep fragments of one frame from running
    // into the next.
    auto depacketizer = RtpDepacketizer::Create(kRtpVideoH264);
    rtp_format_test::NaluAssembler assembler;
    for (uint16_t seq : numbers) {
      const std::vector<uint8_t>& plain = media[seq];
      RTPHeader h;
      ASSERT_TRUE(parser->Parse(plain.data(), plain.size(), &h));
      // Cuts off the header in front and the padding behind, so that only the H.264 payload is
      // depacketized.
      const rtp_format_test::Bytes payload(plain.begin() + h.headerLength,
                                           plain.end() - h.paddingLength);
      const rtp_format_test::Parsed parsed =
          rtp_format_test::Depacketize(depacketizer.get(), payload);
      ASSERT_TRUE(parsed.ok);
      assembler.Add(parsed.out);
    }
    // Timestamp 3000 is picture 0 and 36000 is picture 11.
    const size_t picture = timestamp / 3000 - 1;
    ASSERT_LT(picture, pictures.size());
    EXPECT_EQ(SentNalus(pictures[picture].data), assembler.nalus);
    ++compared;
  }
  // Requires at least 7 of the 12 pictures, so skipping incomplete frames cannot empty the check.
  EXPECT_GT(compared, pictures.size() / 2);
}

TEST(CreateVideoPayloadTest, NamesMapToCodecTypes) {
  // The mixed upper and lower case shows that case does not matter; a name that is not a listed
  // codec, such as I420, falls back to the generic type.
  EXPECT_EQ(kRtpVideoVp8, RTPSenderVideo::CreateVideoPayload("vp8")->video_codec_type);
  EXPECT_EQ(kRtpVideoVp9, RTPSenderVideo::CreateVideoPayload("VP9")->video_codec_type);
  EXPECT_EQ(kRtpVideoH264, RTPSenderVideo::CreateVideoPayload("h264")->video_codec_type);
  EXPECT_EQ(kRtpVideoHevc, RTPSenderVideo::CreateVideoPayload("HEVC")->video_codec_type);
  EXPECT_EQ(kRtpVideoGeneric, RTPSenderVideo::CreateVideoPayload("I420")->video_codec_type);
  EXPECT_FALSE(RTPSenderVideo::CreateVideoPayload("H264")->audio);
}

}  // namespace
}  // namespace rtcore_qos
