// The bridge's creation, engine callbacks, streams and server notifications against a recording
// stand-in of the engine's functions.
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_records/video_dynamic_records.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/statistic_helper.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

// The SSRC pair and stream id below are what the fixture's helpers put into messages. They recur
// as literals in expected texts, such as "ssrc=502" and "stream3", so changing one means changing
// those strings too.
constexpr uint32_t kAudioSsrc = 501;
constexpr uint32_t kVideoSsrc = 502;
constexpr int32_t kStreamId = 3;
// Carries a query so that tests can check both that URLs are compared without it and that it stays
// out of the logs.
const char kUrl[] = "lumo://media.example:7000/live/room1?token=secret-token";

// One stream update as the engine received it. `pub` tells which of the two vectors was filled;
// the other stays empty. The records are copies, so they can be read after the bridge's own array
// is gone.
struct StreamCall {
  bool pub;
  int32_t op;
  std::vector<zamo_pub_stream_t> pub_records;
  std::vector<zamo_sub_stream_t> sub_records;
};

// A flat copy of one notification. Only the fields that belong to `kind` are filled and the rest
// keep their defaults, so a check on an unrelated field proves nothing.
struct NotifyCall {
  int32_t kind;
  bool null_array = false;
  uint32_t count = 0;
  int32_t type = 0;
  std::vector<std::string> msids;
  std::vector<uint8_t> reserved;
};

// What the stand-in engine saw, and the callbacks the bridge registered.
struct Engine {
  // One short name per registration, in call order, so the sequence itself can be compared.
  std::vector<std::string> registrations;
  uint32_t switches = 0;
  GrayConfig gray;
  std::vector<StreamCall> streams;
  std::vector<NotifyCall> notifies;
  zamo_qos_event_cb qos_event = nullptr;
  zamo_send_rtp_cb send_rtp = nullptr;
  zamo_audio_decode_cb decode = nullptr;
  zamo_net_change_cb net_change = nullptr;
  zamo_notify_cb notify = nullptr;
  // Kept from the QoS event registration alone. The tests hand this same pointer to the decode,
  // send-RTP and notify callbacks, which relies on the bridge registering one user pointer for
  // them all.
  void* user = nullptr;
  // How many frames pull_audio_frame still hands out before it starts to return null.
  int audio_frames_left = 0;
};

// The table's functions capture nothing, so they reach the current test's Engine through this
// pointer. It must be set before a bridge is built, because construction already calls into the
// table.
Engine* g_engine = nullptr;
// Lends its address as a non-null engine handle. The functions below ignore the handle they get,
// so it is never read as a zamo_handle_s.
char g_handle;

// Builds the function table passed to the bridge. Each entry either records its arguments in
// g_engine or returns a fixed result.
ZamoApiTable StandIns() {
  ZamoApiTable t;
  t.create = []() { return reinterpret_cast<zamo_handle_s*>(&g_handle); };
  t.destroy = [](zamo_handle_s*) {};
  t.update_gray_config = [](zamo_handle_s*, uint32_t switches, const GrayConfig& record) {
    g_engine->switches = switches;
    g_engine->gray = record;
  };
  t.set_audio_strategy_callback = [](zamo_handle_s*, zamo_audio_strategy_cb, void*) {
    g_engine->registrations.push_back("audio");
  };
  t.set_video_status_strategy_callback = [](zamo_handle_s*, zamo_video_status_strategy_cb, void*) {
    g_engine->registrations.push_back("status");
  };
  t.set_video_event_strategy_callback = [](zamo_handle_s*, zamo_video_event_strategy_cb, void*) {
    g_engine->registrations.push_back("event");
  };
  t.set_qos_event_callback = [](zamo_handle_s*, zamo_qos_event_cb fn, void* user) {
    g_engine->registrations.push_back("qos");
    g_engine->qos_event = fn;
    g_engine->user = user;
  };
  t.set_notify_callback = [](zamo_handle_s*, zamo_notify_cb fn, void*) {
    g_engine->registrations.push_back("notify");
    g_engine->notify = fn;
  };
  t.set_send_rtp_callback = [](zamo_handle_s*, zamo_send_rtp_cb fn, void*) {
    g_engine->registrations.push_back("rtp");
    g_engine->send_rtp = fn;
  };
  t.set_send_rtcp_callback = [](zamo_handle_s*, zamo_send_rtcp_cb, void*) {
    g_engine->registrations.push_back("rtcp");
  };
  t.set_audio_decode_callback = [](zamo_handle_s*, zamo_audio_decode_cb fn, void*) {
    g_engine->registrations.push_back("decode");
    g_engine->decode = fn;
  };
  t.set_net_change_callback = [](zamo_handle_s*, zamo_net_change_cb fn, void*) {
    g_engine->registrations.push_back("net");
    g_engine->net_change = fn;
  };
  // The iterator pair copies `count` records, including all-zero ones, so an index in the copy
  // equals the index in the array the bridge passed.
  t.update_pub_streams = [](zamo_handle_s*, zamo_pub_stream_t* list, int16_t count, int32_t op) {
    g_engine->streams.push_back({true, op, {list, list + count}, {}});
  };
  t.update_sub_streams = [](zamo_handle_s*, zamo_sub_stream_t* list, int16_t count, int32_t op) {
    g_engine->streams.push_back({false, op, {}, {list, list + count}});
  };
  // The type behind `record` depends on `kind`, so each branch casts to its own struct. Everything
  // needed is copied here, since the pointers inside the record need not outlive the call.
  t.on_notify = [](zamo_handle_s*, int32_t kind, const void* record) {
    NotifyCall call;
    call.kind = kind;
    if (kind == kNotifyEventUpstream) {
      auto* up = static_cast<const zamo_notify_upstream*>(record);
      // The pointer is noted apart from the count so that a test can tell a null array from an
      // empty but allocated one.
      call.null_array = up->streams == nullptr;
      call.count = up->stream_count;
      call.reserved.assign(up->reserved, up->reserved + sizeof(up->reserved));
    } else if (kind == kNotifyEventModifyCodec) {
      call.type = static_cast<const zamo_notify_modify_codec*>(record)->type;
    } else if (kind == kNotifyEventVideoSub) {
      auto* sub = static_cast<const zamo_notify_video_sub*>(record);
      call.null_array = sub->msids == nullptr;
      call.count = static_cast<uint32_t>(sub->count);
      // Every entry below `count` must be a non-null C string, because std::string cannot be built
      // from a null pointer.
      for (int i = 0; i < sub->count; ++i) call.msids.push_back(sub->msids[i]);
    }
    g_engine->notifies.push_back(call);
  };
  t.print_status = [](zamo_handle_s*, zamo_status_t* status) { *status = zamo_status_t{}; };
  // Hands out one frame for each unit of audio_frames_left, then null. A frame is 480 samples for
  // each of 2 channels at 2 bytes, so 480 * 2 * 2 = 1920 bytes. The puller gives it back through
  // audio_frame_out_free.
  t.pull_audio_frame = [](zamo_handle_s*, uint32_t ssrc) -> zamo_audio_frame_out_t* {
    if (g_engine->audio_frames_left == 0) return nullptr;
    --g_engine->audio_frames_left;
    auto* frame = new zamo_audio_frame_out_t{ssrc, 48000, 2, 480, 0, 0, nullptr};
    frame->buffer = avbase::NewBuffer(static_cast<uint8_t*>(std::malloc(1920)), 1920);
    return frame;
  };
  t.audio_frame_out_free = [](zamo_audio_frame_out_t* frame) {
    // The buffer goes first, as its pointer lives in the frame. Code that wants the samples for
    // longer must hold its own reference to the buffer.
    frame->buffer->Release();
    delete frame;
  };
  t.pull_video_frame = [](zamo_handle_s*, uint32_t) -> zamo_video_frame_out_t* { return nullptr; };
  return t;
}

// Collects what the bridge sends to its owner. Every method returns 0, so no test here sees the
// bridge handle a failing callback.
class RecordingCallback : public QosCallback {
 public:
  int OnAudioStrategy(std::unique_ptr<AudioEncodingStrategy>) override { return 0; }
  int OnVideoStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy>) override { return 0; }
  int OnVideoEventStrategy(std::unique_ptr<VideoEncodingEventStrategy>) override { return 0; }
  int OnSendAudioPacket(avbase::ReferCountedObject<AudioPacket>*, uint32_t, int32_t,
                        const std::string&) override {
    return 0;
  }
  int OnSendVideoPacket(avbase::ReferCountedObject<VideoPacket>*, uint32_t, int32_t,
                        const std::string&) override {
    return 0;
  }
  int OnSendRtcpPacket(avbase::ReferCountedObject<avbase::Buffer>*) override { return 0; }
  int OnSendRtpPacket(avbase::ReferCountedObject<avbase::Buffer>*) override {
    ++rtp_sent;
    return 0;
  }
  int OnMediaStreamEvent(std::unique_ptr<AVFirstEvent> event) override {
    // Keeps the event code alone; the event object dies with the unique_ptr on return.
    first_events.push_back(event->evt);
    return 0;
  }
  int OnNotifySend(QosMsgParamBase* record) override {
    // The extra reference keeps the record alive after the bridge drops its own, so tests can
    // inspect it later. The destructor gives it back.
    record->AddRef();
    sent.push_back(record);
    return 0;
  }
  int OnMediaStats(std::unique_ptr<NetStats> event) override {
    // Takes over the whole report, so its tracks can still be examined after Process() has
    // returned.
    stats.push_back(std::move(event));
    return 0;
  }
  int OnNetChange(int32_t mode) override {
    net_changes.push_back(mode);
    return 0;
  }
  ~RecordingCallback() override {
    for (QosMsgParamBase* record : sent) record->Release();
  }

  // A plain int is enough because each test that sends RTP does so from a single thread.
  int rtp_sent = 0;
  std::vector<int32_t> first_events;
  std::vector<QosMsgParamBase*> sent;
  std::vector<std::unique_ptr<NetStats>> stats;
  std::vector<int32_t> net_changes;
};

// Decodes every frame into `size` bytes of silence.
class SilenceDecoder : public AudioDecoder {
 public:
  int Decode(AudioPacket*, AudioPacket* output, int) override {
    // Sets the size without writing samples. The output buffer must have room for 1920 bytes,
    // which the fixture's 4096-byte array has. As 16-bit stereo that makes 1920 / 4 = 480 samples
    // per channel.
    output->buffer->set_size(1920);
    return 0;
  }
};

// Gives a new decoder for any arguments and keeps no pointer to it, so the caller has to delete
// it.
class SilenceFactory : public AudioDecoderFactory {
 public:
  AudioDecoder* CreateDecoder(int32_t, int32_t, int32_t, int32_t) override {
    return new SilenceDecoder();
  }
};

// Builds an SSRC with exactly one payload entry. The entry stores the kind before the payload
// type, the reverse of the parameter order here.
SsrcParam Ssrc(uint32_t ssrc, uint8_t pt, int32_t kind) {
  SsrcParam param(ssrc);
  param.payloads[0] = {kind, pt};
  param.payload_count = 1;
  return param;
}

// Appends at the current track count and then raises it. An `ssrc` of 0 leaves the track's SSRC
// list empty, which is how tests describe a track that has no SSRC yet.
void AddAudio(StreamParam* param, uint32_t ssrc, const std::string& label) {
  AudioTrackParam& track = param->audio_tracks[param->audio_track_count++];
  track.track_label = label;
  track.codec = kCodecOpus;
  track.sample_rate = 48000;
  track.channels = 2;
  if (ssrc != 0) track.ssrcs.push_back(Ssrc(ssrc, 111, 3));
}

// Leaves width, height, frame rate and bitrate untouched; a test that needs them sets them on the
// track afterwards.
void AddVideo(StreamParam* param, uint32_t ssrc, const std::string& label) {
  VideoTrackParam& track = param->video_tracks[param->video_track_count++];
  track.track_label = label;
  track.codec = kCodecH264;
  if (ssrc != 0) track.ssrcs.push_back(Ssrc(ssrc, 96, 4));
}

class QivrtcQosTest : public ::testing::Test {
 protected:
  QivrtcQosTest() { g_engine = &engine_; }
  ~QivrtcQosTest() override {
    // The bridge is destroyed while g_engine is still set, so table functions called during its
    // teardown can still reach the Engine. Clearing the pointer first would leave them with null.
    qos_.reset();
    g_engine = nullptr;
  }

  QivrtcQos& Make(const OptionMap& gray = {}) {
    // On a second call the new bridge is built, and registers its callbacks, before the assignment
    // destroys the old one. References returned earlier are dangling from then on.
    qos_ = std::make_unique<QivrtcQos>(gray, 0, StandIns());
    // Set after construction, so anything the engine reported from within the constructor would
    // find no callback yet.
    qos_->callback = &callback_;
    qos_->SetAudioDecoderFactory(&factory_);
    return *qos_;
  }

  // A subscribed (or published) stream of one audio and one video track.
  template <class Msg>
  std::unique_ptr<Msg> Stream(const std::string& url, bool audio = true, bool video = true) {
    // Msg can be any message whose `param` is a StreamParam, so add and update messages share this
    // helper. Switching a flag off gives the same stream without that track, which the update
    // tests use to drop one.
    auto msg = std::make_unique<Msg>();
    msg->param.url = url;
    msg->param.stream_id = kStreamId;
    if (audio) AddAudio(&msg->param, kAudioSsrc, "audio-0");
    if (video) AddVideo(&msg->param, kVideoSsrc, "video-0");
    return msg;
  }

  // Plays the engine's part by calling the registered decode callback with a 10-byte payload, and
  // returns its result. The samples-per-channel count lands in decoded_samples_.
  int Decode(uint32_t ssrc) {
    uint8_t payload[10] = {1};
    uint8_t samples[4096];
    zamo_audio_decode_input input{0, ssrc, payload, sizeof(payload)};
    // Wraps the array on the stack, so the samples must not be used once this function returns.
    auto* buffer =
        new avbase::ReferCountedObject<avbase::Buffer>(samples, 0, sizeof(samples), false, false);
    buffer->AddRef();
    // Value-initialised, so the sample count reads 0 if the callback fails before writing one.
    zamo_audio_decode_output output{};
    output.buffer = buffer;
    int result = engine_.decode(engine_.user, ssrc, &input, &output);
    decoded_samples_ = output.samples_per_channel;
    output.buffer->Release();
    return result;
  }

  Engine engine_;
  RecordingCallback callback_;
  SilenceFactory factory_;
  std::unique_ptr<QivrtcQos> qos_;
  uint32_t decoded_samples_ = 0;
};

TEST_F(QivrtcQosTest, ReadsTheGrayConfigurationAndRegistersTheCallbacksInOrder) {
  struct Case {
    OptionMap gray;
    uint32_t switches;
    int32_t audiojb;
  };
  // Both "True" and "1" for enable_new_gcc clear the low byte of the switches (0x010101 to
  // 0x010100), while "TRUE" does not, so the match depends on case. Turning enable_gcc_padding off
  // clears the third byte, giving 0x000101. The non-numeric "abc" reads as 0, and "7" as 7.
  const Case cases[] = {
      {{}, 0x010101, 0},
      {{{"enable_new_gcc", "True"}, {"enable_audiojb_optimize", "abc"}}, 0x010100, 0},
      {{{"enable_new_gcc", "1"}, {"enable_audiojb_optimize", "7"}}, 0x010100, 7},
      {{{"enable_new_gcc", "TRUE"}, {"enable_gcc_padding", "false"}}, 0x000101, 0},
  };
  for (const Case& c : cases) {
    // Empties the recorded registrations for each case, so the order check after the loop sees the
    // nine names of the last bridge alone. The object keeps its address, so g_engine stays valid.
    engine_ = Engine();
    Make(c.gray);
    EXPECT_EQ(engine_.switches, c.switches);
    EXPECT_EQ(engine_.gray.enable_audiojb_optimize, c.audiojb);
    EXPECT_EQ(engine_.gray.enable_avsync_opt, 1);
    EXPECT_EQ(engine_.gray.enable_audio_bw_adpt, 1);
    EXPECT_EQ(engine_.gray.enable_audio_arq_lag_opt, 1);
    EXPECT_EQ(engine_.gray.enable_bw_alloc_adjust, 0);
  }
  const std::vector<std::string> order = {"audio", "status", "event",  "qos", "notify",
                                          "rtp",   "rtcp",   "decode", "net"};
  EXPECT_EQ(engine_.registrations, order);
}

TEST_F(QivrtcQosTest, AnInvalidQosConfigRestoresAllFourDefaults) {
  QivrtcQos& qos = Make();
  // Valid values are applied first, so the later checks can tell a return to the defaults from
  // simply keeping the previous configuration.
  qos.SetQosConfig({500, 300, 200, 0});
  EXPECT_EQ(qos.qos_config().rtpBufSize, 500);
  EXPECT_EQ(qos.qos_config().enable_netchange, 0);
  // All four fields must come back as defaults together: 2000, 1000, 1000 and 1, with neither the
  // rejected values nor the earlier 500 and 0 left over.
  qos.SetQosConfig({0, 5000, 3000, 2000});
  EXPECT_EQ(qos.qos_config().rtpBufSize, 2000);
  EXPECT_EQ(qos.qos_config().rtpBufTime, 1000);
  EXPECT_EQ(qos.qos_config().stats_interval, 1000);
  EXPECT_EQ(qos.qos_config().enable_netchange, 1);
}

TEST_F(QivrtcQosTest, QosEventsOfKnownTypesBecomeFirstFrameEvents) {
  QivrtcQos& qos = Make();
  qos.AddSendStream(*Stream<StreamPubMsg>(kUrl), "t");
  // Capturing starts after the stream is added, so the lines logged by that step do not spoil the
  // check for an empty log.
  NetsdkLogCaptureForTest log;
  auto* event = new avbase::ReferCountedObject<network_event_t>();
  // The test holds its own reference across both calls, which lets it change the type and send the
  // same object again.
  event->AddRef();
  // A type with no first-frame counterpart is dropped without an event and without a log line.
  event->type = kZamoEvent9;
  engine_.qos_event(engine_.user, kVideoSsrc, event);
  EXPECT_TRUE(callback_.first_events.empty());
  EXPECT_TRUE(log.lines().empty());
  event->type = kZamoEventFirstFramePubVideo;
  engine_.qos_event(engine_.user, kVideoSsrc, event);
  event->Release();
  EXPECT_EQ(callback_.first_events, std::vector<int32_t>{kNetEventFirstVideoFramePub});
}

TEST_F(QivrtcQosTest, NetworkChangeModesOutsideTheRangeReachNobody) {
  QivrtcQos& qos = Make();
  // Mode 5 returns 0 and yet is not delivered, whereas -1 and a null bridge return -1. The list
  // checked below holds the 2 alone, so the return value does not tell whether a mode was passed
  // on.
  EXPECT_EQ(QivrtcQos::OnNetChangeCb(&qos, 5), 0);
  EXPECT_EQ(QivrtcQos::OnNetChangeCb(&qos, -1), -1);
  EXPECT_EQ(QivrtcQos::OnNetChangeCb(nullptr, 2), -1);
  EXPECT_EQ(QivrtcQos::OnNetChangeCb(&qos, 2), 0);
  EXPECT_EQ(callback_.net_changes, std::vector<int32_t>{2});
  // With enable_netchange at 0, mode 2, which was accepted a moment ago, is refused.
  qos.SetQosConfig({2000, 1000, 1000, 0});
  EXPECT_EQ(QivrtcQos::OnNetChangeCb(&qos, 2), -1);
  ASSERT_NE(engine_.net_change, nullptr);
}

TEST_F(QivrtcQosTest, AWrappingRtpSequenceLogsOneRevertAndIsCounted) {
  QivrtcQos& qos = Make();
  qos.AddSendStream(*Stream<StreamPubMsg>(kUrl), "t");
  NetsdkLogCaptureForTest log;
  // An RTP header start: version 2 in the first byte, payload type 96 in the second, zeros after.
  // The sequence number in these bytes never changes, so the one that matters comes from `info`.
  const uint8_t bytes[20] = {0x80, 96};
  // The step from 65535 to 0 is the one place where the number falls, hence one revert line. The
  // timestamp stays at 9000 throughout, and an equal value does not count as a revert.
  for (uint16_t seq : {65534, 65535, 0, 1}) {
    zamo_rtp_info info{};
    info.payload_type = 96;
    info.sequence_number = seq;
    info.timestamp = 9000;
    info.ssrc = kVideoSsrc;
    engine_.send_rtp(engine_.user, bytes, sizeof(bytes), &info, 0);
  }
  EXPECT_EQ(log.Count("revert on rtp sn"), 1);
  EXPECT_EQ(log.Count("revert on rtp timestamp"), 0);
  EXPECT_EQ(callback_.rtp_sent, 4);
  QosTrack track;
  ASSERT_TRUE(qos.GetTrack(kVideoSsrc, &track));
  EXPECT_EQ(track.rtp_sent_packets.Get(), 4);
  // Four packets of 20 bytes each.
  EXPECT_EQ(track.rtp_sent_bytes.Get(), 80);
}

TEST_F(QivrtcQosTest, DecodedAudioNeedsAKnownTrackWithADecoder) {
  QivrtcQos& qos = Make();
  qos.AddReceiveStream(*Stream<StreamSubMsg>(kUrl), "t");
  EXPECT_EQ(Decode(kAudioSsrc), 0);
  EXPECT_EQ(decoded_samples_, 480u);  // 1920 bytes of 16-bit stereo

  NetsdkLogCaptureForTest log;
  // The video track is known but has no audio decoder, so this fails with a different message than
  // the unknown SSRC does after Reset().
  EXPECT_EQ(Decode(kVideoSsrc), -1);
  EXPECT_TRUE(log.Contains("Without audio decoder, ssrc=502"));
  qos.Reset();
  EXPECT_EQ(qos.TrackCount(), 0u);
  EXPECT_EQ(Decode(kAudioSsrc), -1);
  EXPECT_TRUE(log.Contains("Invalid ssrc! ssrc is 501."));
}

TEST_F(QivrtcQosTest, TracksWithoutSsrcLeaveAZeroRecordAndStayOutOfTheMaps) {
  QivrtcQos& qos = Make();
  StreamSubMsg msg;
  msg.param.url = kUrl;
  msg.param.stream_id = kStreamId;
  // The 0 gives the audio track no SSRC. The engine still receives two records, so the video
  // record stays at index 1 instead of moving up.
  AddAudio(&msg.param, 0, "audio-0");
  AddVideo(&msg.param, kVideoSsrc, "video-0");
  qos.AddReceiveStream(msg, "t");
  ASSERT_EQ(engine_.streams.size(), 1u);
  const StreamCall& call = engine_.streams[0];
  EXPECT_EQ(call.op, kZamoStreamOpAdd);
  ASSERT_EQ(call.sub_records.size(), 2u);
  const zamo_sub_stream_t zero{};
  // Comparing the raw bytes covers every field of the record, including those this test does not
  // name.
  EXPECT_EQ(std::memcmp(&call.sub_records[0], &zero, sizeof(zero)), 0);
  EXPECT_EQ(call.sub_records[1].ssrc, kVideoSsrc);
  EXPECT_EQ(call.sub_records[1].pt, 96);
  // The message sets payload type 96 and nothing else, so 98 does not come from the test's input.
  // The cname below is "stream" followed by the stream id, 3.
  EXPECT_EQ(call.sub_records[1].red_pt, 98);
  EXPECT_STREQ(call.sub_records[1].cname, "stream3");
  EXPECT_STREQ(call.sub_records[1].codec, "H264");
  EXPECT_EQ(qos.TrackCount(), 1u);
  QosTrack track;
  EXPECT_TRUE(qos.GetTrackByLabel(kStreamId, "video-0", &track));
}

// Publish and subscription records come from one builder: audio tracks first, a track without
// an SSRC leaves its record zero, and each direction logs its own texts.
TEST_F(QivrtcQosTest, PublishAndSubscriptionProfilesPlaceAndLogTheirTracksAlike) {
  QivrtcQos& qos = Make();
  NetsdkLogCaptureForTest log;
  StreamPubMsg pub;
  pub.param.url = kUrl;
  pub.param.stream_id = kStreamId;
  AddAudio(&pub.param, 0, "audio-0");
  AddVideo(&pub.param, kVideoSsrc, "video-0");
  // The picture size, rate and bitrate are set here because they must appear in the publish log
  // line checked below.
  VideoTrackParam& video = pub.param.video_tracks[0];
  video.width = 640;
  video.height = 360;
  video.fps = 15;
  video.bitrate = 800000;
  qos.AddSendStream(pub, "t");
  StreamSubMsg sub;
  sub.param.url = "lumo://media.example:7000/live/room2";
  sub.param.stream_id = kStreamId + 1;
  AddAudio(&sub.param, kAudioSsrc, "audio-1");
  // The gap is on video this time and was on audio for the publish stream, so a zero record is
  // checked in both positions.
  AddVideo(&sub.param, 0, "video-1");
  qos.AddReceiveStream(sub, "t");

  ASSERT_EQ(engine_.streams.size(), 2u);
  const zamo_pub_stream_t zero_pub{};
  const std::vector<zamo_pub_stream_t>& pub_records = engine_.streams[0].pub_records;
  ASSERT_EQ(pub_records.size(), 2u);
  EXPECT_EQ(std::memcmp(&pub_records[0], &zero_pub, sizeof(zero_pub)), 0);
  EXPECT_EQ(pub_records[1].ssrc, kVideoSsrc);
  EXPECT_STREQ(pub_records[1].msid, "video-0");
  const zamo_sub_stream_t zero_sub{};
  const std::vector<zamo_sub_stream_t>& sub_records = engine_.streams[1].sub_records;
  ASSERT_EQ(sub_records.size(), 2u);
  EXPECT_EQ(sub_records[0].ssrc, kAudioSsrc);
  EXPECT_EQ(sub_records[0].is_audio, 1);
  EXPECT_EQ(sub_records[0].red_pt, 127);
  EXPECT_EQ(std::memcmp(&sub_records[1], &zero_sub, sizeof(zero_sub)), 0);
  // One track from each stream; the two without an SSRC are not counted.
  EXPECT_EQ(qos.TrackCount(), 2u);

  for (const char* text : {
           "Qos gen pub profile, StreamParam={",
           "audio send track, empty ssrc, i=0, msid=audio-0",
           "qos pub video, ssrc=502, msid=video-0, codec_name=H264, w=640, h=360, fps=15, bps=800000, "
           "ext size=0, ltr=0, scc=0, rcc=0",
           "Qos gen sub profile, StreamParam={",
           "qos sub audio, ssrc=501, msid=audio-1, codecname=opus, sample rate=48000, "
           "channels=2, ext size=0",
           "video receive track, empty ssrc, j=0, msid=video-1",
       }) {
    EXPECT_TRUE(log.Contains(text)) << text;
  }
}

TEST_F(QivrtcQosTest, ResubscribeComparesUrlsWithoutTheirQuery) {
  QivrtcQos& qos = Make();
  qos.AddReceiveStream(*Stream<StreamSubMsg>(kUrl), "t");
  // Discards the add call, so what follows shows the update's calls alone.
  engine_.streams.clear();
  qos.UpdateReceiveStream(
      *Stream<StreamSubUpdateMsg>("lumo://media.example:7000/live/room1?token=other"), "t");
  // The URLs differ in their query alone and the tracks are the same, so the engine hears nothing
  // and both tracks stay.
  EXPECT_TRUE(engine_.streams.empty());
  EXPECT_EQ(qos.TrackCount(), 2u);

  // Dropping the video track deletes it from the engine and the maps.
  qos.UpdateReceiveStream(*Stream<StreamSubUpdateMsg>(kUrl, true, false), "t");
  ASSERT_EQ(engine_.streams.size(), 1u);
  EXPECT_EQ(engine_.streams[0].op, kZamoStreamOpDel);
  EXPECT_EQ(engine_.streams[0].sub_records[0].ssrc, kVideoSsrc);
  QosTrack track;
  EXPECT_FALSE(qos.GetTrackByLabel(kStreamId, "video-0", &track));
}

TEST_F(QivrtcQosTest, RepublishSuspendsUpdatesAndResumesTracks) {
  QivrtcQos& qos = Make();
  qos.AddSendStream(*Stream<StreamPubMsg>(kUrl), "t");
  engine_.streams.clear();
  // Republishing without the video track suspends it instead of deleting it: the record stays
  // findable with `active` at 0, unlike a dropped subscription track. The suspend call comes
  // before the update of the audio track.
  qos.UpdateSendStream(*Stream<StreamPubUpdateMsg>(kUrl, true, false), "t");
  ASSERT_EQ(engine_.streams.size(), 2u);
  EXPECT_EQ(engine_.streams[0].op, kZamoStreamOpSuspend);
  EXPECT_EQ(engine_.streams[0].pub_records[0].ssrc, kVideoSsrc);
  EXPECT_EQ(engine_.streams[1].op, kZamoStreamOpUpdate);
  EXPECT_EQ(engine_.streams[1].pub_records[0].ssrc, kAudioSsrc);
  QosTrack track;
  ASSERT_TRUE(qos.GetTrackByLabel(kStreamId, "video-0", &track));
  EXPECT_EQ(track.active, 0);

  engine_.streams.clear();
  qos.UpdateSendStream(*Stream<StreamPubUpdateMsg>(kUrl), "t");
  ASSERT_EQ(engine_.streams.size(), 2u);
  // The returning video track is resumed, not added again, and becomes active under its old SSRC.
  EXPECT_EQ(engine_.streams[1].op, kZamoStreamOpResume);
  EXPECT_EQ(engine_.streams[1].pub_records[0].ssrc, kVideoSsrc);
  ASSERT_TRUE(qos.GetTrack(kVideoSsrc, &track));
  EXPECT_EQ(track.active, 1);

  // Removal deletes every publish track of the stream, from the engine and both maps.
  engine_.streams.clear();
  qos.RemoveSendStream(kUrl, "t");
  // Two calls, as each track is removed by its own.
  EXPECT_EQ(engine_.streams.size(), 2u);
  EXPECT_EQ(qos.TrackCount(), 0u);
}

TEST_F(QivrtcQosTest, LongLabelsAndExtensionListsAreCut) {
  QivrtcQos& qos = Make();
  auto msg = Stream<StreamPubMsg>(kUrl, false, true);
  msg->param.video_tracks[0].track_label = std::string(200, 'v');
  for (uint8_t id = 1; id <= 9; ++id)
    msg->video_exts.push_back({id, "urn:ext:" + std::to_string(id)});
  NetsdkLogCaptureForTest log;
  qos.AddSendStream(*msg, "t");
  ASSERT_EQ(engine_.streams.size(), 1u);
  const zamo_pub_stream_t& record = engine_.streams[0].pub_records[0];
  // The 200-character label keeps 127 characters, followed by the terminating zero.
  EXPECT_EQ(std::strlen(record.msid), 127u);
  // Extensions fill the record from the front, so index 7 holds id 8. The log line still gives the
  // length of the incoming list, 9.
  EXPECT_EQ(record.ext[7].ext_id, 8u);
  EXPECT_EQ(record.ext[7].enabled, 1);
  EXPECT_STREQ(record.ext[7].url, "urn:ext:8");
  EXPECT_TRUE(log.Contains("ext size=9"));
}

TEST_F(QivrtcQosTest, LogLinesMaskStreamUrls) {
  QivrtcQos& qos = Make();
  NetsdkLogCaptureForTest log;
  qos.AddReceiveStream(*Stream<StreamSubMsg>(kUrl), "t");
  // Adding, updating and removing the stream each get a turn here, and the last check covers every
  // captured line, not just the two looked for by text.
  qos.UpdateReceiveStream(*Stream<StreamSubUpdateMsg>(kUrl, true, false), "t");
  qos.RemoveReceiveStream(kUrl, "t");
  EXPECT_TRUE(log.Contains("resub delete track"));
  EXPECT_TRUE(log.Contains("remove recv stream, url=lumo://media.example:7000/live"));
  EXPECT_EQ(log.Count("secret-token"), 0);
}

TEST_F(QivrtcQosTest, ServerNotificationsReachTheEngine) {
  QivrtcQos& qos = Make();
  auto* up = new avbase::ReferCountedObject<QosMsgParamUpStream>();
  up->AddRef();
  qos.OnReceivedNotify(up);
  up->Release();

  auto* sub = new avbase::ReferCountedObject<QosMsgParamSubInfo>();
  sub->AddRef();
  // The list ends at its first empty name, so "third" is not passed on and the engine gets a count
  // of 1.
  sub->video_tracks = {"first", "", "third"};
  qos.OnReceivedNotify(sub);
  sub->Release();

  auto* codec = new avbase::ReferCountedObject<QosMsgParamModifyCodec>();
  codec->AddRef();
  codec->type = 5;
  qos.OnReceivedNotify(codec);  // no msid: nothing
  codec->msid = "video-0";
  qos.OnReceivedNotify(codec);
  codec->Release();

  // Four notifications went in and three came out, because the codec message without a msid was
  // dropped.
  ASSERT_EQ(engine_.notifies.size(), 3u);
  EXPECT_EQ(engine_.notifies[0].kind, kNotifyEventUpstream);
  EXPECT_TRUE(engine_.notifies[0].null_array);
  EXPECT_EQ(engine_.notifies[0].count, 0u);
  EXPECT_EQ(engine_.notifies[1].kind, kNotifyEventVideoSub);
  EXPECT_EQ(engine_.notifies[1].msids, std::vector<std::string>{"first"});
  EXPECT_EQ(engine_.notifies[2].kind, kNotifyEventModifyCodec);
  // A codec type of 5 reaches the engine as 0.
  EXPECT_EQ(engine_.notifies[2].type, 0);
}

TEST_F(QivrtcQosTest, EngineNotificationsBecomeServerRecords) {
  Make();
  zamo_outgoing_notify notify{};
  notify.type = kZamoNotifySccRcc;
  notify.ssrc = kVideoSsrc;
  notify.need_ack = 1;
  std::strcpy(notify.record.scc_rcc.msid, "video-0");
  notify.record.scc_rcc.scc = 1;
  engine_.notify(engine_.user, &notify);

  // Starts again from zeros so that nothing of the first notification is left in the second.
  notify = zamo_outgoing_notify{};
  notify.type = kZamoNotifyRealSn;
  // Two entries share SSRC 7, with frame rates 10 and 20, and one has SSRC 8. The result is a map
  // of two streams in which 7 keeps the rate 10.
  zamo_notify_stream_info entries[3] = {};
  entries[0].ssrc = 7;
  entries[0].fps = 10;
  entries[1].ssrc = 7;
  entries[1].fps = 20;
  entries[2].ssrc = 8;
  notify.record.upstream.streams = entries;
  notify.record.upstream.stream_count = 3;
  for (int i = 0; i < 16; ++i) notify.record.upstream.reserved[i] = static_cast<uint8_t>(0xA0 + i);
  engine_.notify(engine_.user, &notify);

  ASSERT_EQ(callback_.sent.size(), 2u);
  // The casts rely on the order of the two engine calls: the codec record was sent first, the
  // upstream record second.
  auto* codec = static_cast<QosMsgParamModifyCodec*>(callback_.sent[0]);
  EXPECT_EQ(codec->kind, kQosMsgKindModifyCodec);
  EXPECT_EQ(codec->msid, "video-0");
  EXPECT_EQ(codec->type, 1);
  EXPECT_EQ(codec->remove_ns, 0);
  EXPECT_EQ(codec->ssrc, kVideoSsrc);
  EXPECT_EQ(codec->need_ack, 1);
  auto* upstream = static_cast<QosMsgParamUpStream*>(callback_.sent[1]);
  ASSERT_EQ(upstream->streams.size(), 2u);
  EXPECT_EQ(upstream->streams.at(7).fps, 10);  // the first entry of an SSRC stays
  for (int i = 0; i < 16; ++i) EXPECT_EQ(upstream->reserved[i], 0xA0 + i) << i;

  // The same record coming back as a server notification reaches the engine with the reserved
  // bytes cleared and its streams intact.
  qos_->OnReceivedNotify(upstream);
  ASSERT_EQ(engine_.notifies.size(), 1u);
  EXPECT_EQ(engine_.notifies[0].count, 2u);
  // The 0xA0 to 0xAF pattern set above makes the clearing visible; bytes that began as zero would
  // prove nothing.
  EXPECT_EQ(engine_.notifies[0].reserved, std::vector<uint8_t>(16, 0));
}

TEST_F(QivrtcQosTest, StatisticsShowTheGrowthSinceTheLastReport) {
  // Installed before the bridge is built, so times the bridge takes during construction already
  // come from the fake clock.
  platform::ScopedFakeMonotonicClock clock;
  QivrtcQos& qos = Make();
  qos.SetMediaReadMode(1, 1);
  qos.AddReceiveStream(*Stream<StreamSubMsg>(kUrl, true, false), "t");
  // Fifty pulls succeed and three more return null, which the first report shows as okFrm=50 and
  // nullFrm=3.
  engine_.audio_frames_left = 50;
  for (int i = 0; i < 50; ++i) {
    avbase::ReferCountedObject<AudioPacket>* packet = qos.PullAudioPacket(kAudioSsrc);
    ASSERT_NE(packet, nullptr);
    // The caller owns a reference to each packet it pulls and must release it.
    packet->Release();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qos.PullAudioPacket(kAudioSsrc), nullptr);
  NetsdkLogCaptureForTest log;
  // Each step of 1001 ms brings one report. Nothing is pulled between the two, so the second shows
  // zeros where a running total would repeat 50 and 3.
  clock.AdvanceMillis(1001);
  qos.Process();
  clock.AdvanceMillis(1001);
  qos.Process();
  const std::vector<std::string> lines = log.Matching("netsdk_stats:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("{sub=audio-0 ssrc=501 rp=0 rb=0 okFrm=50 nullFrm=3 rp1=0 rb1=0},"),
            std::string::npos);
  EXPECT_NE(lines[1].find("okFrm=0 nullFrm=0"), std::string::npos);
  ASSERT_EQ(callback_.stats.size(), 2u);
  ASSERT_EQ(callback_.stats[0]->tracks.size(), 1u);
  EXPECT_EQ(callback_.stats[0]->tracks[0].empty_pulls, 3);
  EXPECT_EQ(callback_.stats[0]->evt, kNetEventStats);
}

// The engine calls decode and send-RTP on its own threads while the plugin thread adds and
// removes the tracks they look up.
TEST_F(QivrtcQosTest, EngineCallbacksRaceNoStreamChange) {
  NetsdkLogCaptureForTest quiet(kNetsdkLogOff);
  QivrtcQos& qos = Make();
  // Holds back the stream changes until the engine thread has finished one round of callbacks.
  // Without it, all 50 rounds could be over before the two threads overlap.
  std::atomic<bool> started{false};
  std::thread engine_thread([&] {
    const uint8_t bytes[20] = {0x80, 96};
    for (int i = 0; i < 2000; ++i) {
      // The result is ignored because the track comes and goes meanwhile, so both 0 and -1 are
      // valid here.
      Decode(kAudioSsrc);
      zamo_rtp_info info{};
      info.sequence_number = static_cast<uint16_t>(i);
      info.ssrc = kAudioSsrc;
      engine_.send_rtp(engine_.user, bytes, sizeof(bytes), &info, 0);
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    qos.AddReceiveStream(*Stream<StreamSubMsg>(kUrl), "t");
    qos.RemoveReceiveStream(kUrl, "t");
  }
  // The thread uses this test's locals and the fixture by reference, so it must end before they
  // go. The last round finishes with a removal, which leaves no tracks.
  engine_thread.join();
  EXPECT_EQ(qos.TrackCount(), 0u);
}

// The line is written when a TimeCost goes out of scope, hence the inner blocks. The elapsed time
// must exceed the threshold: 100 ms against 100 stays silent and 101 is logged. A threshold of 0
// logs even when 0 ms have passed.
TEST(TimeCostTest, LogsOnlyPastItsThreshold) {
  platform::ScopedFakeMonotonicClock clock;
  NetsdkLogCaptureForTest log;
  {
    TimeCost cost("at threshold", 100);
    clock.AdvanceMillis(100);
  }
  {
    TimeCost cost("past threshold", 100);
    clock.AdvanceMillis(101);
  }
  { TimeCost cost("always", 0); }
  EXPECT_FALSE(log.Contains("at threshold"));
  EXPECT_TRUE(log.Contains("past threshold=101"));
  EXPECT_TRUE(log.Contains("always=0"));
}

}  // namespace
}  // namespace qivnet
