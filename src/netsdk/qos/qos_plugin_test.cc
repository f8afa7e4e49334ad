// The QoS plugin with the real bridge: message routing, handler life, configuration before a
// handler exists, and where each callback's message goes.
#include "netsdk/qos/qos_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"
#include "netsdk/qos/qos_plugin_test_support.h"

namespace qivnet {
namespace {

using Sink = RecordingSinkForTest;

// Wires one plugin to three recording sinks, which stand in for the engine, the transport plugin
// and the signaling plugin. The tests look at sinks and logs straight after a Post without
// waiting, so they rely on the synchronous registration. The plugin is declared last and is
// therefore destroyed first, while the sinks and the log capture still exist.
class QosPluginTest : public ::testing::Test {
 protected:
  // The engine sink gets two roles, events and received media, so tests tell those messages apart
  // by id and not by sink.
  QosPluginTest() : plugin_(OptionMap(), 0) {
    Dispatcher::Instance().RegPlugin(&plugin_, "", kPluginTypeSync, 0);
    plugin_.SetEventAddr(engine_.GetAddr());
    plugin_.SetMediaDataProcessor(engine_.GetAddr());
    plugin_.SetBufferDataProcessor(transport_.GetAddr());
    plugin_.SetSignalingProcessor(signaling_.GetAddr());
  }
  ~QosPluginTest() override {
    // Stops the handler while the plugin is still registered and the sinks can still take whatever
    // its deletion sends.
    Post(new QosHandlerLifeMsg(0, nullptr, 1, 1));
    Dispatcher::Instance().UnregPlugin(&plugin_);
  }

  void Post(Msg* msg) { plugin_.PostMsg(msg); }
  // The first message argument chooses the action: 1 creates a handler, 0 deletes it. By default
  // audio is read and video is not.
  void Start(uint8_t audio_read = 1, uint8_t video_read = 0) {
    Post(new QosHandlerLifeMsg(1, nullptr, audio_read, video_read));
  }

  NetsdkLogCaptureForTest logs_;
  Sink engine_{"Engine"};
  Sink transport_{"TransportPlugin"};
  Sink signaling_{"SignalPlugin"};
  QosPlugin plugin_;
};

#if !defined(NDEBUG)
// A plugin on a plugin thread owns its handler there: a message or tick handled on any other
// thread stops the process instead of racing the thread over the handler.
TEST(QosPluginDeathTest, MessagesAndTicksOffThePluginThreadFire) {
  // The threadsafe style runs the death test in a freshly started process, which matters because a
  // plugin thread is already running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QosPlugin plugin(OptionMap(), 0);
  Dispatcher::Instance().RegPlugin(&plugin, "qos_owner_test", kPluginTypeThreaded, 20);
  // The test's own thread makes the call, and that is not the "qos_owner_test" thread the plugin
  // was registered on.
  EXPECT_DEATH(plugin.OnTime(), "called off the thread or queue that owns it");
  EXPECT_DEATH(plugin.OnProcessMsg(nullptr), "called off the thread or queue that owns it");
  plugin.WaitMsgsProcessed();
  // The plugin is a local, so it has to be unregistered before it goes out of scope.
  Dispatcher::Instance().UnregPlugin(&plugin);
}
#endif

TEST_F(QosPluginTest, NameCarriesThePrefix) {
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the name begins with the prefix. The next check wants more than those 9 characters, so
  // something must follow it.
  EXPECT_EQ(plugin_.GetAddr().name.rfind("QosPlugin", 0), 0u);
  EXPECT_GT(plugin_.GetAddr().name.size(), strlen("QosPlugin"));
}

TEST_F(QosPluginTest, VideoPacketsRouteBySsrcOrByStreamAndLabel) {
  Start();
  // SSRC 0 takes the path by stream id and label, 7 the path by SSRC. The new handler knows
  // neither stream, so each path fails with its own log line, and those two lines show which way
  // each packet went.
  for (int32_t ssrc : {0, 7}) {
    auto* msg = new VideoPacketMsg(new avbase::ReferCountedObject<VideoPacket>(10));
    msg->stream_id = 5;
    msg->track_label = "cam";
    msg->value1 = ssrc;
    Post(msg);
  }
  EXPECT_EQ(logs_.Count("video packet error, stream=5, track_label=cam"), 1);
  EXPECT_EQ(logs_.Count("Invalid ssrc! ssrc is 7, AddVideoPacket failed"), 1);
}

TEST_F(QosPluginTest, StartReplacesTheHandlerAndStopDeletesIt) {
  Post(new QosHandlerLifeMsg(0, nullptr, 1, 1));  // stop without a handler: only the line
  EXPECT_EQ(plugin_.handler(), nullptr);
  EXPECT_EQ(logs_.Count("qos handler, prev qos="), 1);

  // The two starts use different read modes, so the mode lines in the log can be told apart: 0/0
  // for the first handler, 1/0 for the second, 1/1 for the handler being replaced.
  Start(0, 0);
  ASSERT_NE(plugin_.handler(), nullptr);
  // The comparison converts the plugin's address to its QosCallback base, which is the pointer the
  // bridge holds.
  EXPECT_EQ(static_cast<QivrtcQos*>(plugin_.handler())->callback.load(), &plugin_);
  Start(1, 0);
  ASSERT_NE(plugin_.handler(), nullptr);
  EXPECT_EQ(logs_.Count("qos handler, cur qos="), 2);
  // The first handler was told to leave the media alone before it went.
  EXPECT_EQ(logs_.Count("audio_read=1 video_read=1"), 1);
  // Matching lines are taken in log order. The last must be the second handler's 1/0, which shows
  // that the old handler's 1/1 came before the new one was set up.
  const std::vector<std::string> modes = logs_.Matching("audio_read=");
  ASSERT_FALSE(modes.empty());
  EXPECT_NE(modes.back().find("audio_read=1 video_read=0"), std::string::npos);

  Post(new QosHandlerLifeMsg(0, nullptr, 1, 1));
  EXPECT_EQ(plugin_.handler(), nullptr);
}

TEST_F(QosPluginTest, ConfigurationWithoutHandlerIsLost) {
  QosConfig config;
  // Both values differ from what a new bridge reports, so the checks below can tell a kept
  // configuration from a lost one.
  config.rtpBufSize = 500;
  config.rtpBufTime = 300;
  Post(new QosConfigMsg(config));
  Post(new QosUserConfigMsg(UserConfig()));
  EXPECT_EQ(logs_.Count("qos config ignored, rtp size=500, time=300"), 1);
  EXPECT_EQ(logs_.Count("qos audio user config ignored"), 1);

  Start();
  auto* bridge = static_cast<QivrtcQos*>(plugin_.handler());
  // The size is 2000 and not the 500 posted earlier: configuration sent before a handler exists is
  // not stored for the next one, so the sender has to post it again after the start.
  EXPECT_EQ(bridge->qos_config().rtpBufSize, 2000);
  Post(new QosConfigMsg(config));
  EXPECT_EQ(bridge->qos_config().rtpBufSize, 500);
  EXPECT_EQ(bridge->qos_config().rtpBufTime, 300);
}

TEST_F(QosPluginTest, MessagesWithoutHandlerOrOfOtherIdsDoNothing) {
  auto* rtp_bytes = static_cast<uint8_t*>(calloc(20, 1));
  // 0x80 sets the RTP version to 2 with no padding, extension or contributing sources; the zeroed
  // rest completes the 12-byte header, with 8 payload bytes after it.
  rtp_bytes[0] = 0x80;
  Post(new RtpMsg(new avbase::ReferCountedObject<RtpPacket>(rtp_bytes, 20)));
  free(rtp_bytes);
  auto* rtcp = avbase::NewBuffer(static_cast<uint8_t*>(calloc(8, 1)), 8);
  Post(new RtcpMsg(rtcp));
  rtcp->Release();
  Post(new StreamUnsubMsg());
  Post(new PluginResetMsg());
  // Messages above met no handler; those below meet a live one and test ids or null pointers it
  // must not act on.
  Start();
  auto* bytes = avbase::NewBuffer(static_cast<uint8_t*>(calloc(4, 1)), 4);
  Post(new ByteDataMsg(bytes));
  bytes->Release();
  Post(nullptr);
  plugin_.OnProcessMsg(nullptr);
  // Null goes in twice, once through Post and once directly, yet just one line is expected, so
  // only one of the two ways may log it.
  EXPECT_EQ(logs_.Count("invalid msg"), 1);
  // The reset was posted before Start, so the handler was null; "(nil)" is how glibc prints a null
  // pointer.
  EXPECT_EQ(logs_.Count("qos plugin reset, handler=(nil)"), 1);
  // Raw byte data is what the plugin sends to the transport. Receiving it must not make the plugin
  // pass it on.
  EXPECT_TRUE(transport_.Of(kMsgIdByteData).empty());
}

TEST_F(QosPluginTest, CallbacksPostToTheirPartners) {
  // One 12-byte buffer, the size of a bare RTP header, serves both send callbacks.
  auto* buffer = avbase::NewBuffer(static_cast<uint8_t*>(calloc(12, 1)), 12);
  buffer->Payload()[0] = 0x80;
  EXPECT_EQ(plugin_.OnSendRtpPacket(buffer), 0);
  EXPECT_EQ(plugin_.OnSendRtcpPacket(buffer), 0);
  buffer->Release();
  // RTP and RTCP arrive under the same byte data id, hence two messages.
  ASSERT_EQ(transport_.Of(kMsgIdByteData).size(), 2u);
  EXPECT_EQ(transport_.Of(kMsgIdByteData)[0].bytes.size(), 12u);

  auto* video = new avbase::ReferCountedObject<VideoPacket>(10);
  // The test takes a reference of its own, so it can still use the packet until the matching
  // Release.
  video->AddRef();
  video->codec = kCodecH264;
  EXPECT_EQ(plugin_.OnSendVideoPacket(video, 9, 3, "cam"), 0);
  video->Release();
  auto* audio = new avbase::ReferCountedObject<AudioPacket>(10);
  audio->AddRef();
  audio->codec = kCodecPcm;
  EXPECT_EQ(plugin_.OnSendAudioPacket(audio, 8, 3, "mic"), 0);
  audio->Release();
  ASSERT_EQ(engine_.Of(kMsgIdVideoPacket).size(), 1u);
  EXPECT_EQ(engine_.Of(kMsgIdVideoPacket)[0].ssrc, 9);
  EXPECT_EQ(engine_.Of(kMsgIdVideoPacket)[0].stream_id, 3);
  EXPECT_EQ(engine_.Of(kMsgIdVideoPacket)[0].label, "cam");
  ASSERT_EQ(engine_.Of(kMsgIdAudioPacket).size(), 1u);
  EXPECT_EQ(engine_.Of(kMsgIdAudioPacket)[0].codec, kCodecPcm);

  auto strategy = std::make_unique<AudioEncodingStrategy>();
  // The type is set by hand so that the first of the three codec events below can be recognised as
  // the audio one.
  strategy->evt = kNetEventAudioStrategy;
  plugin_.OnAudioStrategy(std::move(strategy));
  plugin_.OnVideoStatusStrategy(std::make_unique<VideoEncodingStatusStrategy>());
  plugin_.OnVideoEventStrategy(std::make_unique<VideoEncodingEventStrategy>());
  plugin_.OnMediaStreamEvent(std::make_unique<AVFirstEvent>());
  plugin_.OnMediaStats(std::make_unique<NetStats>());
  plugin_.OnNetChange(3);
  // All three strategy callbacks share one message id, and the sink keeps arrival order, so index
  // 0 is the audio strategy.
  EXPECT_EQ(engine_.Of(kMsgIdMediaCodecEvent).size(), 3u);
  EXPECT_EQ(engine_.Of(kMsgIdMediaCodecEvent)[0].event_type, kNetEventAudioStrategy);
  EXPECT_EQ(engine_.Of(kMsgIdMediaStreamEvent).size(), 1u);
  ASSERT_EQ(engine_.Of(kMsgIdMediaStatsEvent).size(), 1u);
  // The test never sets this type, so it has to come from NetStats itself or from the plugin.
  EXPECT_EQ(engine_.Of(kMsgIdMediaStatsEvent)[0].event_type, kNetEventStats);
  ASSERT_EQ(engine_.Of(kMsgIdQosNetChange).size(), 1u);
  EXPECT_EQ(engine_.Of(kMsgIdQosNetChange)[0].mode, 3);

  auto* record = new avbase::ReferCountedObject<QosMsgParamModifyCodec>();
  record->AddRef();
  EXPECT_EQ(plugin_.OnNotifySend(record), 0);
  record->Release();
  EXPECT_EQ(signaling_.Of(kMsgIdNotifySend).size(), 1u);
}

}  // namespace
}  // namespace qivnet
