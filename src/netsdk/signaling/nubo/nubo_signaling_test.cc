#include "netsdk/signaling/nubo/nubo_signaling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/signaling/nubo/qos_notify_decoder.h"
#include "netsdk/signaling/nubo/recorder_signaling_processor.h"
#include "netsdk/signaling/nubo/reliable_signaling_processor.h"
#include "netsdk/signaling/nubo/signaling_test_peer.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace nubo {
namespace {

// Records what the signaling object reports to its plugin.
class PluginSide : public SignalingBaseCallback {
 public:
  int OnSubscribeResult(const StreamParam&, int32_t, const RtpExtensionList&,
                        const RtpExtensionList&, const std::string&,
                        const SignalCommonStatus&) override {
    return 0;
  }
  int OnSubscribeUpdate(const StreamParam&, int32_t, const std::string&,
                        const SignalCommonStatus&) override {
    return 0;
  }
  // Keeps the result next to the url, because the unsubscribe test must tell a success reported at
  // once from a timeout result.
  int OnUnsubscribe(const std::string& url, int32_t result, const std::string&,
                    const SignalCommonStatus&) override {
    unsubscribed.emplace_back(url, result);
    return 0;
  }
  int OnPublishResult(const StreamParam&, int32_t, const RtpExtensionList&, const RtpExtensionList&,
                      const std::string&, const SignalCommonStatus&) override {
    return 0;
  }
  int OnPublishUpdate(const StreamParam&, int32_t, const std::string&,
                      const SignalCommonStatus&) override {
    return 0;
  }
  int OnUnpublish(const std::string&, int32_t, const std::string&,
                  const SignalCommonStatus&) override {
    return 0;
  }
  // Keeps the code and the first parameter; the disconnect test looks for its code here.
  int OnMessage(const std::string&, int32_t code, const uint8_t*, int32_t, int64_t param1, int64_t,
                const std::string&) override {
    messages.emplace_back(code, param1);
    return 0;
  }
  // Copies the bytes out instead of keeping the pointer: the recording processor releases its
  // reference as soon as this call returns, so a stored packet could be gone when the test reads
  // it.
  int OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* packet, uint8_t) override {
    sent.emplace_back(packet->Payload(), packet->Payload() + packet->size());
    return 0;
  }
  void OnReceiveRtpRtcp() override {}
  int OnQosMessage(const std::string&, int32_t, QosMsgParamBase*) override { return 0; }
  int OnFirstTempResponse() override { return 0; }
  int OnMobilityResult(const std::string&, const std::string&, const std::string&,
                       const SignalCommonStatus&) override {
    return 0;
  }
  int OnSlbIpChange(const std::string&, uint16_t) override { return 0; }
  void OnTransportSnAcked(uint16_t) override {}
  void OnSignalingResend() override {}

  std::vector<std::pair<std::string, int32_t>> unsubscribed;
  std::vector<std::pair<int32_t, int64_t>> messages;
  std::vector<Bytes> sent;
};

// The item list a NOTI packet carries in its body (tag 21), and its notification type.
TLVReader NotifyBody(const Bytes& packet, std::string* body, uint8_t* type) {
  FenkRtcpAppReader reader;
  // An EXPECT rather than an ASSERT, since gtest's fatal checks can't be used in a function that
  // returns a value. A packet that doesn't parse is therefore noted as a failure, and reading goes
  // on.
  EXPECT_TRUE(reader.Parse(packet.data(), packet.size()));
  const rtc::Buffer& data = reader.app().data();
  const TLVReader message(data.data(), data.size(), true);
  message.GetU8(19, type);
  *body = message.GetString(21);
  // The bytes under the returned reader belong to the caller's string and not to a local, so they
  // still exist after the return. Keep that string alive and unchanged while the reader is in use.
  return TLVReader(reinterpret_cast<const uint8_t*>(body->data()), body->size(), false);
}

class NuboSignalingTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so the fake clock and the plugin exist
  // before the signaling object and are destroyed after it. Keep signaling_ last: it holds a bare
  // pointer to plugin_.
  NuboSignalingTest() : clock_(100000ull * 1000000ull), signaling_(1) {
    signaling_.set_callback(&plugin_);
  }

  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  PluginSide plugin_;
  NuboSignaling signaling_;
};

TEST_F(NuboSignalingTest, TheModeChoosesTheProcessor) {
  // Mode 0 is built here, while the fixture's object covers the other branch with mode 1. The last
  // check shows that the mode also arrives in the processor as its stream mode.
  NuboSignaling reliable(0);
  EXPECT_NE(nullptr, dynamic_cast<ReliableSignalingProcessor*>(reliable.processor()));
  EXPECT_NE(nullptr, dynamic_cast<RecorderSignalingProcessor*>(signaling_.processor()));
  EXPECT_EQ(1u, signaling_.processor()->stream_mode());
}

TEST_F(NuboSignalingTest, AConfigurationWithAnInvalidTimingIsReplacedWhole) {
  SignalingConfig config;
  config.heartbeat_response_timeout = 5000;
  // A zero here must survive registration: this interval isn't one of the five values that are
  // tested against 1.
  config.heartbeat_warn_interval = 0;  // not checked
  config.netsdk_switch_ws_support = 1;
  signaling_.RegisterConfig(config);
  EXPECT_EQ(5000, signaling_.GetSignalingConfig()->heartbeat_response_timeout);
  EXPECT_EQ(0, signaling_.GetSignalingConfig()->heartbeat_warn_interval);
  EXPECT_EQ(1, signaling_.GetSignalingConfig()->netsdk_switch_ws_support);

  // Changes a single checked value of a record that was accepted a moment ago. The checks below
  // then expect the other fields to fall back too, for instance 5000 is not kept, which shows that
  // the record is replaced as a whole and not field by field.
  config.signal_retransmission_interval = 0;
  signaling_.RegisterConfig(config);
  // Compares with a default-constructed record, so the test needs no change when a default does.
  const SignalingConfig defaults;
  const SignalingConfig* now = signaling_.GetSignalingConfig();
  EXPECT_EQ(defaults.heartbeat_response_timeout, now->heartbeat_response_timeout);
  EXPECT_EQ(defaults.heartbeat_warn_interval, now->heartbeat_warn_interval);
  EXPECT_EQ(defaults.signal_retransmission_interval, now->signal_retransmission_interval);
  EXPECT_EQ(defaults.netsdk_switch_ws_support, now->netsdk_switch_ws_support);
  EXPECT_TRUE(log_.Contains("invalid signaling config, change to default"));
}

TEST_F(NuboSignalingTest, UnknownClientRolesBecomeNone) {
  // Role 3 ends up as 0 in the processor, yet the log line still shows the 3 that was passed in.
  // Role 2 is stored as it is and logged as audience.
  signaling_.SetClientRole(3);
  EXPECT_EQ(0, signaling_.processor()->client_role());
  EXPECT_TRUE(log_.Contains("client role, original value=3, name="));
  signaling_.SetClientRole(2);
  EXPECT_EQ(2, signaling_.processor()->client_role());
  EXPECT_TRUE(log_.Contains("client role, original value=2, name=audience"));
}

TEST_F(NuboSignalingTest, UnsubscribeIsReportedBeforeAnyAnswer) {
  signaling_.processor()->set_server_type(0);
  signaling_.Unsubscribe("lumo://media.example/live/key", "t");
  // Nothing has answered the request at this point, so the entry with result 0 can only come from
  // the Unsubscribe call itself.
  ASSERT_EQ(1u, plugin_.unsubscribed.size());
  EXPECT_EQ(0, plugin_.unsubscribed[0].second);
  // One packet, in contrast to the four copies of an unreliable command: the stop request goes out
  // once and relies on later resends.
  ASSERT_EQ(1u, plugin_.sent.size());
  EXPECT_EQ(static_cast<uint32_t>(kNuboStop), Inspect(plugin_.sent[0]).type);
}

TEST_F(NuboSignalingTest, UpstreamReportsGoOutOnlyWithTheirRangesCode) {
  auto* up = new avbase::ReferCountedObject<QosMsgParamUpStream>();
  up->ssrc = 77;
  // Code 2 is refused with -1 before anything is serialized, hence the check that no packet was
  // sent. The same record is accepted below once its code is 3.
  up->msg_code = 2;
  // The streams go in as 9 and then 4, with begin values 90 and 40. The first stream read back
  // must be 4 with 40, so the order on the wire follows the ssrc and not the order of insertion.
  for (uint32_t ssrc : {9u, 4u}) {
    QosNotifyStreamInfo info;
    info.ssrc = ssrc;
    info.begin_real_sn = static_cast<uint16_t>(ssrc * 10);
    up->streams[ssrc] = info;
  }
  NotifySendMsg unsupported(up);
  EXPECT_EQ(-1, signaling_.SendRtcpNotify(unsupported));
  EXPECT_TRUE(plugin_.sent.empty());

  up->msg_code = 3;
  NotifySendMsg ranges(up);
  EXPECT_EQ(0, signaling_.SendRtcpNotify(ranges));
  ASSERT_EQ(4u, plugin_.sent.size());  // unreliable: four copies
  std::string body;
  uint8_t type = 0;
  const TLVReader items = NotifyBody(plugin_.sent[0], &body, &type);
  EXPECT_EQ(kNotifyUpStream, type);
  uint8_t code = 0;
  // The tags used from here on are the ones DecodeUpStreamBody and ReadStream read: 9 for the
  // code, 10 for each stream, and inside a stream 3 for the ssrc and 13 for the first sequence
  // number.
  items.GetU8(9, &code);
  EXPECT_EQ(3, code);
  ASSERT_EQ(2u, items.Count(10));
  const std::string first = items.GetString(10, 0);
  const TLVReader stream(reinterpret_cast<const uint8_t*>(first.data()), first.size(), false);
  uint32_t ssrc = 0;
  uint16_t begin = 0;
  stream.GetU32(3, &ssrc);
  stream.GetU16(13, &begin);
  EXPECT_EQ(4u, ssrc);
  EXPECT_EQ(40, begin);
}

TEST_F(NuboSignalingTest, CodecChangesReportWhetherNoiseSuppressionWasRemoved) {
  signaling_.processor()->set_server_type(0);  // nothing held while connecting
  for (int32_t remove_ns : {0, 1}) {
    SCOPED_TRACE(remove_ns);
    // Drops the packets of the previous round, so that index 0 is the first packet of this one.
    plugin_.sent.clear();
    auto* codec = new avbase::ReferCountedObject<QosMsgParamModifyCodec>();
    codec->msid = "cam";
    codec->remove_ns = remove_ns;
    NotifySendMsg msg(codec);
    EXPECT_EQ(0, signaling_.SendRtcpNotify(msg));
    ASSERT_FALSE(plugin_.sent.empty());
    std::string body;
    uint8_t type = 0;
    const TLVReader items = NotifyBody(plugin_.sent[0], &body, &type);
    EXPECT_EQ(kNotifyModifyCodec, type);
    EXPECT_EQ("cam", items.GetString(1));
    uint8_t value = 0;
    // The tag carries the meaning and the value is 1 in both rounds: remove_ns 1 gives tag 4,
    // remove_ns 0 gives tag 2. The other tag must be absent, because DecodeModifyCodecBody ignores
    // tag 4 as soon as tag 2 is there.
    EXPECT_EQ(kTlvFound, items.GetU8(remove_ns ? 4 : 2, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(kTlvNotFound, items.GetU8(remove_ns ? 2 : 4, &value));
  }
}

TEST_F(NuboSignalingTest, DisconnectClearsEverythingAndReportsIt) {
  signaling_.processor()->set_server_type(0);
  StreamSubMsg sub;
  sub.param.url = "lumo://media.example/live/key";
  // Leaves one unanswered command pending, so that the disconnect has something to clear.
  signaling_.Subscribe(sub, "s");
  EXPECT_EQ(1u, signaling_.processor()->pending_count());
  // Removes the subscribe packet, otherwise the count of four and the type of the first packet
  // would be off.
  plugin_.sent.clear();
  signaling_.Disconnect();
  EXPECT_EQ(0u, signaling_.processor()->pending_count());
  ASSERT_EQ(4u, plugin_.sent.size());
  EXPECT_EQ(static_cast<uint32_t>(kNuboDisc), Inspect(plugin_.sent[0]).type);
  ASSERT_EQ(1u, plugin_.messages.size());
  EXPECT_EQ(12, plugin_.messages[0].first);
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
