// The bridge's media paths against a recording stand-in of the engine's functions: publish
// records, received RTP with the cache of unsubscribed SSRCs, RTCP, and Process's pulls.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

// FillStream puts the first two SSRCs on tracks, while 3333 never gets one, so it stands for a
// source the bridge doesn't know in every test.
constexpr uint32_t kAudioSsrc = 1111;
constexpr uint32_t kVideoSsrc = 2222;
constexpr uint32_t kOtherSsrc = 3333;
constexpr int32_t kStreamId = 4;
constexpr uint8_t kAudioPt = 111;
constexpr uint8_t kVideoPt = 96;

// Holds parsed header fields and a copy of the packet info, so tests can look at them after the
// packet itself has been released.
struct RtpCall {
  uint32_t ssrc;
  uint16_t seq;
  size_t size;
  zamo_packet_info_t info;
};

struct RtcpCall {
  size_t size;
  zamo_packet_info_t info;
};

// What the stand-in engine saw and what it hands out on pulls.
struct Engine {
  // Filled in call order. A cached packet shows up twice here: once on arrival and again when it
  // is replayed.
  std::vector<RtpCall> rtp;
  std::vector<RtcpCall> rtcp;
  std::vector<zamo_audio_frame_t> audio_frames;
  std::vector<zamo_video_frame_t> video_frames;
  // Counts every pull, including those that return null. Reading an SSRC that was never pulled
  // through operator[] yields 0, which the tests rely on.
  std::map<uint32_t, int> audio_pulls;
  std::map<uint32_t, int> video_pulls;
  // One queue per media kind, not per SSRC: whichever SSRC pulls first gets the front record. The
  // queue owns its records until they are pulled; the fixture's destructor frees the rest.
  std::deque<zamo_video_frame_out_t*> video_out;
  std::deque<zamo_audio_frame_out_t*> audio_out;
};

Engine* g_engine = nullptr;
// Only its address matters: it serves as a non-null engine handle, and nothing reads or writes
// through it.
char g_handle_storage;

ZamoApiTable StandIns() {
  ZamoApiTable t;
  // Every call returns the same static address, which is why destroy has nothing to free.
  t.create = []() { return reinterpret_cast<zamo_handle_s*>(&g_handle_storage); };
  t.destroy = [](zamo_handle_s*) {};
  t.update_gray_config = [](zamo_handle_s*, uint32_t, const GrayConfig&) {};
  t.set_audio_strategy_callback = [](zamo_handle_s*, zamo_audio_strategy_cb, void*) {};
  t.set_video_status_strategy_callback = [](zamo_handle_s*, zamo_video_status_strategy_cb, void*) {
  };
  t.set_video_event_strategy_callback = [](zamo_handle_s*, zamo_video_event_strategy_cb, void*) {};
  t.set_qos_event_callback = [](zamo_handle_s*, zamo_qos_event_cb, void*) {};
  t.set_notify_callback = [](zamo_handle_s*, zamo_notify_cb, void*) {};
  t.set_send_rtp_callback = [](zamo_handle_s*, zamo_send_rtp_cb, void*) {};
  t.set_send_rtcp_callback = [](zamo_handle_s*, zamo_send_rtcp_cb, void*) {};
  t.set_audio_decode_callback = [](zamo_handle_s*, zamo_audio_decode_cb, void*) {};
  t.set_net_change_callback = [](zamo_handle_s*, zamo_net_change_cb, void*) {};
  t.update_pub_streams = [](zamo_handle_s*, zamo_pub_stream_t*, int16_t, int32_t) {};
  t.update_sub_streams = [](zamo_handle_s*, zamo_sub_stream_t*, int16_t, int32_t) {};
  // Overwrites the whole struct with zeros, so the caller never reads indeterminate counters.
  t.print_status = [](zamo_handle_s*, zamo_status_t* status) { *status = zamo_status_t{}; };
  // Takes SSRC and sequence number from the packet bytes rather than from the bridge's arguments,
  // so the tests check what was really handed over. The info struct is copied because the pointer
  // is only used during the call.
  t.add_rtp = [](zamo_handle_s*, uint8_t* packet, size_t length, const zamo_packet_info_t* info) {
    RtpHeader header;
    RtpPacket::ParseHeader(&header, packet, static_cast<int32_t>(length));
    g_engine->rtp.push_back(
        {header.ssrc, static_cast<uint16_t>(header.sequence_number), length, *info});
  };
  t.add_rtcp = [](zamo_handle_s*, uint8_t*, size_t length, const zamo_packet_info_t* info) {
    g_engine->rtcp.push_back({length, *info});
  };
  t.add_audio_frame = [](zamo_handle_s*, uint32_t, zamo_audio_frame_t frame) {
    g_engine->audio_frames.push_back(frame);
    return 1;
  };
  t.add_video_frame = [](zamo_handle_s*, uint32_t, const zamo_video_frame_t* frame) {
    g_engine->video_frames.push_back(*frame);
    return 1;
  };
  t.pull_video_frame = [](zamo_handle_s*, uint32_t ssrc) -> zamo_video_frame_out_t* {
    // Counted before the empty check, so draining two queued frames until null gives three pulls.
    ++g_engine->video_pulls[ssrc];
    if (g_engine->video_out.empty()) return nullptr;
    zamo_video_frame_out_t* frame = g_engine->video_out.front();
    g_engine->video_out.pop_front();
    return frame;
  };
  t.pull_audio_frame = [](zamo_handle_s*, uint32_t ssrc) -> zamo_audio_frame_out_t* {
    ++g_engine->audio_pulls[ssrc];
    if (g_engine->audio_out.empty()) return nullptr;
    zamo_audio_frame_out_t* frame = g_engine->audio_out.front();
    g_engine->audio_out.pop_front();
    return frame;
  };
  return t;
}

// Received media handed back by Process.
class RecordingCallback : public QosCallback {
 public:
  // Shared by audio and video. Audio entries have no frame type and store 0 there.
  struct Received {
    uint32_t ssrc;
    int32_t stream_id;
    std::string label;
    int32_t codec;
    int64_t timestamp;
    int32_t frame_type;
  };
  int OnAudioStrategy(std::unique_ptr<AudioEncodingStrategy>) override { return 0; }
  int OnVideoStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy>) override { return 0; }
  int OnVideoEventStrategy(std::unique_ptr<VideoEncodingEventStrategy>) override { return 0; }
  // Copies the fields it needs and takes no reference, so the packet isn't touched after the
  // callback returns.
  int OnSendAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc,
                        int32_t stream_id, const std::string& label) override {
    audio.push_back({ssrc, stream_id, label, packet->codec, packet->timestamp, 0});
    return 0;
  }
  int OnSendVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc,
                        int32_t stream_id, const std::string& label) override {
    video.push_back({ssrc, stream_id, label, packet->codec, packet->timestamp, packet->frame_type});
    return 0;
  }
  int OnSendRtcpPacket(avbase::ReferCountedObject<avbase::Buffer>*) override { return 0; }
  int OnSendRtpPacket(avbase::ReferCountedObject<avbase::Buffer>*) override { return 0; }
  int OnMediaStreamEvent(std::unique_ptr<AVFirstEvent>) override { return 0; }
  int OnNotifySend(QosMsgParamBase*) override { return 0; }
  int OnMediaStats(std::unique_ptr<NetStats>) override { return 0; }
  int OnNetChange(int32_t) override { return 0; }
  int OnConnectionEvent(std::unique_ptr<NetEventBase> event) override {
    // Copies only the NetEventBase part; the event itself is destroyed when the unique_ptr
    // parameter goes away.
    connection.push_back(*event);
    return 0;
  }

  std::vector<Received> audio;
  std::vector<Received> video;
  std::vector<NetEventBase> connection;
};

// One RTP datagram of `ssrc` with sequence number `seq` and a 20-byte payload.
avbase::ReferCountedObject<RtpPacket>* NewRtp(uint32_t ssrc, uint16_t seq) {
  // 12 bytes of fixed RTP header plus 20 of payload. 0x80 means version 2 with no padding,
  // extension or CSRCs. The payload type is the video one even when the SSRC is an audio one, and
  // the timestamp stays zero.
  uint8_t bytes[32] = {0x80, kVideoPt};
  bytes[2] = static_cast<uint8_t>(seq >> 8);
  bytes[3] = static_cast<uint8_t>(seq);
  // The SSRC sits at bytes 8 to 11 in network order: 2222 is 0x08AE, giving 00 00 08 AE.
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  auto* packet =
      new avbase::ReferCountedObject<RtpPacket>(bytes, static_cast<int32_t>(sizeof(bytes)));
  // This reference belongs to the caller, who must release it; Receive does so once AddRtp has
  // returned.
  packet->AddRef();
  return packet;
}

// Copies the bytes into a malloc'd block that is passed on to NewBuffer and not freed here.
// Callers that keep the result release the buffer once.
avbase::ReferCountedObject<avbase::Buffer>* NewBufferOf(const std::vector<uint8_t>& bytes) {
  auto* block = static_cast<uint8_t*>(malloc(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return avbase::NewBuffer(block, static_cast<uint32_t>(bytes.size()));
}

// A frame record the stand-in hands out; freed by the bridge through the real free function.
zamo_video_frame_out_t* NewVideoOut(uint32_t ssrc, int32_t codec_type, int32_t kind,
                                    int64_t time_us) {
  // Value-initialised, so fields a test doesn't set are zero.
  auto* frame = new zamo_video_frame_out_t{};
  frame->ssrc = ssrc;
  // An H.264 start code and one NAL header byte, used whatever codec_type says. Only the size, 5
  // bytes, is checked later.
  frame->buffer = NewBufferOf({0, 0, 0, 1, 0x65});
  frame->frame_kind = kind;
  frame->codec_type = codec_type;
  frame->time_us = time_us;
  return frame;
}

zamo_audio_frame_out_t* NewAudioOut(uint32_t ssrc) {
  auto* frame = new zamo_audio_frame_out_t{};
  frame->ssrc = ssrc;
  frame->sample_rate = 48000;
  frame->channels = 2;
  // 3840 bytes is 20 ms of 16-bit stereo at 48 kHz: 960 samples x 2 channels x 2 bytes.
  frame->buffer = NewBufferOf(std::vector<uint8_t>(3840, 0));
  return frame;
}

// Appends at most one audio and one video track, each with a single SSRC. The post-incremented
// counts choose the slot, so param should come in with its counts already initialised.
void FillStream(StreamParam* param, const char* url, bool audio, bool video) {
  param->url = url;
  param->stream_id = kStreamId;
  if (audio) {
    AudioTrackParam& track = param->audio_tracks[param->audio_track_count++];
    track.track_label = "mic";
    track.codec = kCodecOpus;
    track.sample_rate = 48000;
    track.channels = 2;
    SsrcParam ssrc(kAudioSsrc);
    // The second value is the RTP payload type; the audio publish test expects it back as the
    // engine frame's pt.
    ssrc.payloads[0] = {3, kAudioPt};
    ssrc.payload_count = 1;
    track.ssrcs.push_back(ssrc);
  }
  if (video) {
    VideoTrackParam& track = param->video_tracks[param->video_track_count++];
    track.track_label = "cam";
    track.codec = kCodecH264;
    SsrcParam ssrc(kVideoSsrc);
    ssrc.payloads[0] = {4, kVideoPt};
    ssrc.payload_count = 1;
    track.ssrcs.push_back(ssrc);
  }
}

// Wires a bridge to the recording engine and callback under a fake clock. Time moves only when a
// test advances it, so the age and silence limits can be hit to the millisecond.
class QivrtcQosMediaTest : public ::testing::Test {
 protected:
  QivrtcQosMediaTest() : qos_(OptionMap(), 0, StandIns()) {
    g_engine = &engine_;
    qos_.callback = &callback_;
  }
  ~QivrtcQosMediaTest() override {
    // Frees records that no pull took, for instance when a failed assertion ended the test early.
    // Pulled records have already left the queues, so nothing is freed twice.
    for (auto* frame : engine_.video_out) zamo_video_frame_out_free(frame);
    for (auto* frame : engine_.audio_out) zamo_audio_frame_out_free(frame);
    g_engine = nullptr;
  }

  void Subscribe(bool audio, bool video) {
    StreamSubMsg msg;
    FillStream(&msg.param, "lumo://host:1000/app/stream?token=secret", audio, video);
    qos_.AddReceiveStream(msg, "sub");
  }
  void Publish(bool audio, bool video) {
    StreamPubMsg msg;
    FillStream(&msg.param, "lumo://host:1000/app/mine?token=secret", audio, video);
    qos_.AddSendStream(msg, "pub");
  }
  void Receive(uint32_t ssrc, uint16_t seq) {
    auto* packet = NewRtp(ssrc, seq);
    qos_.AddRtp(packet);
    packet->Release();
  }
  // Keeps arrival order and drops the live deliveries, which carry replay 0.
  std::vector<RtpCall> Replayed() const {
    std::vector<RtpCall> out;
    for (const RtpCall& call : engine_.rtp) {
      if (call.info.replay) out.push_back(call);
    }
    return out;
  }

  // Declaration order matters: qos_ comes last, so it is constructed after the clock, log capture,
  // engine and callback, and destroyed before them.
  platform::ScopedFakeMonotonicClock clock_{5000000000ull};
  NetsdkLogCaptureForTest logs_;
  Engine engine_;
  RecordingCallback callback_;
  QivrtcQos qos_;
};

TEST_F(QivrtcQosMediaTest, CacheHoldsBufSizePlusOneAndReplaysOnlyYoungPackets) {
  for (int i = 0; i < 2500; ++i) {
    Receive(kVideoSsrc, static_cast<uint16_t>(i));
    clock_.AdvanceMillis(1);
  }
  // Unknown SSRCs still reach the engine, for bandwidth estimation only.
  ASSERT_EQ(engine_.rtp.size(), 2500u);
  // Media types seen by the engine in these tests are 0 for an unknown SSRC, 1 for audio and 2 for
  // video.
  EXPECT_EQ(engine_.rtp[0].info.media_type, 0u);
  EXPECT_EQ(engine_.rtp[0].info.for_bwe, 1);
  EXPECT_EQ(engine_.rtp[0].info.replay, 0);
  // 2500 arrivals leave 2001 in the cache; the oldest 499 have been pushed out.
  EXPECT_EQ(qos_.CachedRtpCount(kVideoSsrc), 2001u);
  // One line for the SSRC, not one per cached packet.
  EXPECT_EQ(logs_.Count("[first_frame] cache rtp, packet ssrc 2222"), 1);

  // Arrivals 0..2499 ms ago-ish: now is 2500 ms after the first, so ages 1..1000 replay.
  Subscribe(false, true);
  const std::vector<RtpCall> replayed = Replayed();
  ASSERT_EQ(replayed.size(), 1000u);
  // Packet i arrived at i ms and it is now 2500 ms, so 1500 is exactly 1000 ms old and still
  // replayed, while 1499 at 1001 ms is not.
  EXPECT_EQ(replayed.front().seq, 1500);
  EXPECT_EQ(replayed.back().seq, 2499);
  EXPECT_EQ(replayed.front().info.media_type, 2u);
  EXPECT_EQ(replayed.front().info.for_bwe, 0);
  // Subscribing empties the entry completely, including the 1001 packets that were too old to
  // replay.
  EXPECT_EQ(qos_.CachedRtpCount(kVideoSsrc), 0u);
  QosTrack track;
  ASSERT_TRUE(qos_.GetTrack(kVideoSsrc, &track));
  // Only replayed packets count for the new track: 1000 packets of 32 bytes are 32000. The 2500
  // live deliveries came before the track existed.
  EXPECT_EQ(track.rtp_recv_packets.Get(), 1000);
  EXPECT_EQ(track.rtp_recv_bytes.Get(), 32000);

  // Known now: never cached again, counted and handed over as video.
  Receive(kVideoSsrc, 2500);
  EXPECT_EQ(qos_.CachedRtpCount(kVideoSsrc), 0u);
  EXPECT_EQ(engine_.rtp.back().info.media_type, 2u);
  EXPECT_EQ(engine_.rtp.back().info.for_bwe, 0);
}

TEST_F(QivrtcQosMediaTest, EntriesWithoutTrackWaitAndAgeWhilePublishEntriesAreDropped) {
  Publish(true, false);
  Receive(kAudioSsrc, 1);  // same SSRC as the publish track: known, never cached
  EXPECT_EQ(qos_.CachedRtpCount(kAudioSsrc), 0u);
  Receive(kOtherSsrc, 1);
  Receive(kVideoSsrc, 1);
  Subscribe(false, true);
  // Only the packet for 2222 is replayed. The one for 3333 has no track yet, so it is logged and
  // stays cached for a later subscription.
  EXPECT_EQ(Replayed().size(), 1u);
  EXPECT_TRUE(logs_.Contains("stream not received resp"));
  EXPECT_EQ(qos_.CachedRtpCount(kOtherSsrc), 1u);

  // An age of exactly 1000 ms is kept and 1001 ms is removed, the same edge as for replay.
  clock_.AdvanceMillis(1000);
  qos_.Process();
  EXPECT_EQ(qos_.CachedRtpCount(kOtherSsrc), 1u);
  clock_.AdvanceMillis(1);
  qos_.Process();
  EXPECT_EQ(qos_.CachedRtpCount(kOtherSsrc), 0u);
  EXPECT_TRUE(logs_.Contains("remove ageing rtp buffer, ssrc=3333"));
}

// Neither Publish nor Subscribe is called here, so Process has to age the cache even when its
// track list is empty.
TEST_F(QivrtcQosMediaTest, CacheAgesAlsoBeforeAnyTrackExists) {
  Receive(kOtherSsrc, 1);
  clock_.AdvanceMillis(1001);
  qos_.Process();
  EXPECT_EQ(qos_.CachedRtpCount(kOtherSsrc), 0u);
}

TEST_F(QivrtcQosMediaTest, RtcpReachesTheEngineWhateverItsLength) {
  Subscribe(true, false);
  // A bare 4-byte header has no sender SSRC to look up, so the packet is logged and handed on with
  // media type 0.
  auto* shortest = NewBufferOf({0x80, 0xc9, 0, 1});
  qos_.AddRtcp(shortest);
  shortest->Release();
  // The last four bytes are the sender SSRC, 0x0457 = 1111, which matches the subscribed audio
  // track.
  auto* report = NewBufferOf({0x80, 0xc8, 0, 1, 0, 0, 0x04, 0x57});  // sender SSRC 1111
  qos_.AddRtcp(report);
  report->Release();
  // A null buffer must be ignored; the engine call count below stays at 2.
  qos_.AddRtcp(nullptr);

  ASSERT_EQ(engine_.rtcp.size(), 2u);
  EXPECT_EQ(engine_.rtcp[0].size, 4u);
  EXPECT_EQ(engine_.rtcp[0].info.media_type, 0u);
  EXPECT_EQ(logs_.Count("rtcp length < 8 byte."), 1);
  EXPECT_EQ(engine_.rtcp[1].info.media_type, 1u);
  QosTrack track;
  ASSERT_TRUE(qos_.GetTrack(kAudioSsrc, &track));
  // Only the 8-byte report is counted on the track, since the 4-byte packet could not be matched
  // to one.
  EXPECT_EQ(track.rtcp_recv_packets.Get(), 1);
  EXPECT_EQ(track.rtcp_recv_bytes.Get(), 8);
}

// A receiver report block on `ssrc` inside a compound that starts with a sender report of
// the server's own; or, with `feedback`, a transport feedback packet for it.
std::vector<uint8_t> ReportOn(uint32_t ssrc, bool feedback = false) {
  // An RTCP length field counts 32-bit words minus one, so 6 means 28 bytes, which the resize
  // fills up with zeros. 0x0d05 is 3333.
  std::vector<uint8_t> bytes = {0x80, 0xc8, 0, 6, 0, 0, 0x0d, 0x05};  // SR of SSRC 3333
  bytes.resize(28, 0);
  auto be32 = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  if (feedback) {
    // Transport-layer feedback (type 205, format 15) of 12 bytes: header, sender SSRC, then the
    // media SSRC it is about.
    bytes.insert(bytes.end(), {0x8f, 0xcd, 0, 2});
    be32(3333);
    be32(ssrc);
  } else {
    // A receiver report with one block, 32 bytes long: header, sender SSRC, the reported SSRC and
    // 20 zero bytes for the rest of the block. The whole compound is 60 bytes.
    bytes.insert(bytes.end(), {0x81, 0xc9, 0, 7});
    be32(3333);
    be32(ssrc);
    bytes.resize(bytes.size() + 20, 0);
  }
  return bytes;
}

// A publish stream whose server stops reporting on it is reported once, after 5 s of silence
// that follows a first report; RTCP on other SSRCs or never-reported streams raise nothing,
// and a report re-arms the watch.
TEST_F(QivrtcQosMediaTest, APublishStreamWithoutReceiverFeedbackIsReportedOnce) {
  Publish(true, true);
  auto feed = [&](const std::vector<uint8_t>& bytes) {
    auto* buffer = NewBufferOf(bytes);
    qos_.AddRtcp(buffer);
    buffer->Release();
  };
  // Never reported on: nothing, however long.
  clock_.AdvanceMillis(20000);
  qos_.Process();
  EXPECT_TRUE(callback_.connection.empty());

  // Time zero of the silence measured below.
  feed(ReportOn(kVideoSsrc));
  clock_.AdvanceMillis(4000);
  feed(ReportOn(kOtherSsrc));  // about someone else
  std::vector<uint8_t> truncated = ReportOn(kAudioSsrc);
  // Leaves 56 bytes, while the receiver report's header still claims 32 from offset 28, which
  // would end at 60.
  truncated.resize(truncated.size() - 4);  // its block would overrun the datagram
  feed(truncated);
  // 4999 ms since the video report: one short of the limit. The report on 3333 and the truncated
  // one, both fed at 4000 ms, must not move the deadline.
  clock_.AdvanceMillis(999);
  qos_.Process();
  EXPECT_TRUE(callback_.connection.empty());
  clock_.AdvanceMillis(1);
  qos_.Process();
  ASSERT_EQ(1u, callback_.connection.size());
  EXPECT_EQ(kNetEventPublishUnanswered, callback_.connection[0].evt);
  EXPECT_EQ(kStreamId, callback_.connection[0].stream_id);
  // The code carries the length of the silence in milliseconds; the limit is inclusive, so 5000
  // already raises the event.
  EXPECT_EQ(5000, callback_.connection[0].code);
  clock_.AdvanceMillis(10000);
  qos_.Process();
  // Still silent after 15000 ms, yet the event isn't repeated until new feedback arrives.
  EXPECT_EQ(1u, callback_.connection.size());

  // Transport feedback on the audio track re-arms it.
  feed(ReportOn(kAudioSsrc, true));
  clock_.AdvanceMillis(5000);
  qos_.Process();
  EXPECT_EQ(2u, callback_.connection.size());

  // Gone with the stream.
  feed(ReportOn(kAudioSsrc));
  qos_.Reset();
  clock_.AdvanceMillis(5000);
  qos_.Process();
  EXPECT_EQ(2u, callback_.connection.size());
}

TEST_F(QivrtcQosMediaTest, AudioTimestampGoingBackIsLoggedAndStillSent) {
  Publish(true, false);
  // The second timestamp is 960 lower than the first, which triggers the log line but must not
  // drop the frame.
  for (uint32_t ts : {1920u, 960u}) {
    auto* packet =
        new avbase::ReferCountedObject<AudioPacket>(std::vector<uint8_t>(40, 1).data(), 40);
    packet->AddRef();
    packet->codec = kCodecOpus;
    packet->encoded_timestamp = ts;
    packet->times[0] = 7;
    qos_.AddAudioPacket(packet, kAudioSsrc);
    packet->Release();
  }
  ASSERT_EQ(engine_.audio_frames.size(), 2u);
  EXPECT_EQ(engine_.audio_frames[1].rtp_timestamp, 960u);
  EXPECT_EQ(engine_.audio_frames[1].is_opus, 1u);
  EXPECT_EQ(engine_.audio_frames[1].pt, kAudioPt);
  EXPECT_EQ(engine_.audio_frames[1].payload_size, 40u);
  // times[0] is in milliseconds and the engine takes microseconds, so 7 becomes 7000.
  EXPECT_EQ(engine_.audio_frames[1].capture_time_us, 7000);
  EXPECT_EQ(logs_.Count("revert on audio time, ssrc=1111"), 1);
  EXPECT_EQ(logs_.Count("[first_frame] first pub audio frame"), 1);
}

TEST_F(QivrtcQosMediaTest, VideoFramesMapCodecAndKeyFlag) {
  Publish(false, true);
  struct Case {
    int32_t codec;
    int32_t kind;
    int32_t codec_type;
    int32_t key;
  };
  // Each row is codec, frame type, expected codec_type, expected key_frame. Types 5 and 1 both
  // count as key frames (1), and 0 and 2 do not (2). PCM maps to the same codec_type as H.264,
  // while the raw codec 1 maps to 0.
  const Case cases[] = {
      {kCodecPcm, 0, 2, 2}, {kCodecH264, 5, 2, 1}, {kCodecHevc, 1, 3, 1}, {1, 2, 0, 2}};
  for (const Case& c : cases) {
    auto* packet = new avbase::ReferCountedObject<VideoPacket>(100);
    packet->AddRef();
    packet->codec = c.codec;
    packet->frame_type = c.kind;
    packet->timestamp = 33;
    packet->times[1] = 10;
    packet->times[2] = 14;
    // This overload finds the track by stream id and label; the SSRC 2222 expected below comes
    // from that lookup.
    qos_.AddVideoPacket(packet, kStreamId, "cam");
    packet->Release();
  }
  ASSERT_EQ(engine_.video_frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(engine_.video_frames[i].codec_type, cases[i].codec_type) << i;
    EXPECT_EQ(engine_.video_frames[i].key_frame, cases[i].key) << i;
  }
  EXPECT_EQ(engine_.video_frames[0].time_us, 33000);
  // The delay is times[2] - times[1], here 14 - 10 = 4.
  EXPECT_EQ(engine_.video_frames[0].delay, 4);
  EXPECT_EQ(engine_.video_frames[0].buffer.length, 100u);
  EXPECT_EQ(engine_.video_frames[0].ssrc, kVideoSsrc);

  // Unknown tracks are dropped with their own lines.
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(10);
  packet->AddRef();
  // One packet goes through both overloads, by SSRC and by label. Each must leave the engine
  // untouched and log its own line.
  qos_.AddVideoPacket(packet, kOtherSsrc);
  qos_.AddVideoPacket(packet, kStreamId, "nope");
  packet->Release();
  EXPECT_EQ(engine_.video_frames.size(), 4u);
  EXPECT_TRUE(logs_.Contains("Invalid ssrc! ssrc is 3333, AddVideoPacket failed"));
  EXPECT_TRUE(logs_.Contains("video packet error, stream=4, track_label=nope"));
}

TEST_F(QivrtcQosMediaTest, ProcessPullsOnlyTheMediaTheHostDoesNotRead) {
  Subscribe(true, true);
  // The first argument is for audio and the second for video; 1 means the host reads that media
  // itself, so Process leaves it alone.
  qos_.SetMediaReadMode(1, 0);
  engine_.video_out.push_back(NewVideoOut(kVideoSsrc, 3, 1, 66000));
  // Codec type 9 is not a known one and is delivered as H.264; kind 2 comes out as frame type 0,
  // whereas kind 1 above becomes 5.
  engine_.video_out.push_back(NewVideoOut(kVideoSsrc, 9, 2, 99000));
  qos_.Process();
  EXPECT_EQ(engine_.audio_pulls[kAudioSsrc], 0);
  EXPECT_EQ(engine_.video_pulls[kVideoSsrc], 3);  // two frames, then none
  ASSERT_EQ(callback_.video.size(), 2u);
  EXPECT_EQ(callback_.video[0].codec, kCodecHevc);
  EXPECT_EQ(callback_.video[0].frame_type, 5);
  // Engine times are in microseconds and packet timestamps in milliseconds: 66000 becomes 66.
  EXPECT_EQ(callback_.video[0].timestamp, 66);
  EXPECT_EQ(callback_.video[0].stream_id, kStreamId);
  EXPECT_EQ(callback_.video[0].label, "cam");
  EXPECT_EQ(callback_.video[1].codec, kCodecH264);
  EXPECT_EQ(callback_.video[1].frame_type, 0);

  qos_.SetMediaReadMode(0, 1);
  engine_.audio_out.push_back(NewAudioOut(kAudioSsrc));
  qos_.Process();
  // Unlike video, audio isn't drained in a loop: the first call takes the frame and the second
  // finds the queue empty.
  qos_.Process();
  EXPECT_EQ(engine_.audio_pulls[kAudioSsrc], 2);  // one frame per call
  EXPECT_EQ(engine_.video_pulls[kVideoSsrc], 3);
  ASSERT_EQ(callback_.audio.size(), 1u);
  EXPECT_EQ(callback_.audio[0].codec, kCodecPcm);

  qos_.SetMediaReadMode(1, 1);
  qos_.Process();
  EXPECT_EQ(engine_.audio_pulls[kAudioSsrc], 2);
  EXPECT_EQ(engine_.video_pulls[kVideoSsrc], 3);

  QosTrack video;
  ASSERT_TRUE(qos_.GetTrack(kVideoSsrc, &video));
  EXPECT_EQ(video.frames_pulled.Get(), 2);
  // The third video pull, which returned null and ended the loop, isn't counted as empty. The
  // audio pull that found nothing is, as the last check shows.
  EXPECT_EQ(video.empty_pulls.Get(), 0);
  QosTrack audio;
  ASSERT_TRUE(qos_.GetTrack(kAudioSsrc, &audio));
  EXPECT_EQ(audio.frames_pulled.Get(), 1);
  EXPECT_EQ(audio.empty_pulls.Get(), 1);
}

TEST_F(QivrtcQosMediaTest, PullsCountAndCarryTheFrameFields) {
  Subscribe(true, true);
  // Nothing is queued yet, so this returns null and accounts for the one empty pull expected at
  // the end.
  EXPECT_EQ(qos_.PullVideoPacket(kVideoSsrc), nullptr);
  // All fields are set before the record is queued; the pull frees it, so out must not be used
  // after that.
  zamo_video_frame_out_t* out = NewVideoOut(kVideoSsrc, 2, 1, 5000);
  out->picture_id = 77;
  out->render_time_ms = 123;
  out->complete = 1;
  out->non_stand_rcc = 9;
  engine_.video_out.push_back(out);
  avbase::ReferCountedObject<VideoPacket>* video = qos_.PullVideoPacket(kVideoSsrc);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec, kCodecH264);
  EXPECT_EQ(video->timestamp, 5);
  EXPECT_EQ(video->timestamp2, 5);
  EXPECT_EQ(video->frame_type, 5);
  EXPECT_EQ(video->value16_a, 77);
  int64_t render_ms = 0;
  // The render time is stored as raw bytes inside value128; memcpy reads it without alignment or
  // aliasing trouble.
  std::memcpy(&render_ms, video->value128, sizeof(render_ms));
  EXPECT_EQ(render_ms, 123);
  EXPECT_EQ(video->tail_byte, 9);
  ASSERT_NE(video->buffer, nullptr);
  EXPECT_EQ(video->buffer->size(), 5u);
  // A pulled packet comes with a reference that the caller has to release.
  video->Release();

  engine_.audio_out.push_back(NewAudioOut(kAudioSsrc));
  avbase::ReferCountedObject<AudioPacket>* audio = qos_.PullAudioPacket(kAudioSsrc);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, kCodecPcm);
  // value64 packs two numbers: the sample rate in the low 32 bits and the channel count in the
  // high 32, here 2 << 32 | 48000.
  EXPECT_EQ(audio->value64 & 0xffffffff, 48000);
  EXPECT_EQ(audio->value64 >> 32, 2);
  audio->Release();

  QosTrack track;
  ASSERT_TRUE(qos_.GetTrack(kVideoSsrc, &track));
  EXPECT_EQ(track.frames_pulled.Get(), 1);
  // A direct pull that finds nothing is counted as empty for video too, unlike the one that ends
  // Process's loop.
  EXPECT_EQ(track.empty_pulls.Get(), 1);
}

}  // namespace
}  // namespace qivnet
