/*
 * Checks message and record classes from the outside: who holds a reference, which id and defaults
 * a new message carries, and what text a result prints. The first test follows one counted
 * parameter through two messages until the last is deleted. The second builds messages through a
 * table and deletes them as Msg pointers, so derived cleanup runs too. The third compares whole
 * result strings, so field order and separators count.
 */
#include "netsdk/common/netsdk_msgs.h"

#include <gtest/gtest.h>

#include "netsdk/common/packet.h"

namespace qivnet {
namespace {

// Reports its own destruction through a flag the test owns, so the flag must outlive the object.
// The counting comes from the ReferCountedObject wrapper, as AddRef and Release in the base do
// nothing.
class CountedParam : public QosMsgParamBase {
 public:
  explicit CountedParam(bool* destroyed) : destroyed_(destroyed) {}
  ~CountedParam() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(NetsdkMsgsTest, MessagesReleaseTheReferencesTheyTook) {
  bool destroyed = false;
  auto* param = new avbase::ReferCountedObject<CountedParam>(&destroyed);
  // Count is now 1 for the test; the two messages raise it to 3.
  param->AddRef();
  auto* notify = new QosNotifyMsg(param);
  auto* callback = new SignalingCallbackMsg();
  callback->SetQos(param);
  const uint8_t bytes[] = {1, 2, 3};
  callback->SetData(bytes, 3);
  // Drops the count to 2, both held by messages. Deleting notify leaves 1, and deleting callback
  // ends the parameter.
  param->Release();
  EXPECT_FALSE(destroyed);
  delete notify;
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(callback->data_length, 3);
  EXPECT_EQ(callback->data[2], 3);
  delete callback;
  EXPECT_TRUE(destroyed);
}

TEST(NetsdkMsgsTest, IdsAndDefaults) {
  // Ids are literal numbers, so renumbering a message fails here.
  const struct {
    Msg* msg;
    int32_t id;
  } cases[] = {
      {new TransportConnectMsg(), 101},
      {new TransportDisConnectMsg(), 102},
      {new TransportStatisticMsg(), 103},
      {new TransportEventMsg(), 104},
      {new TransportNotRecvDataMsg(), 106},
      {new TransportSocketChangeMsg(), 107},
      {new SignalingDisconnectMsg(), 202},
      {new JoinInfoMsg(JoinInfo()), 203},
      {new SignalingSubResult(), 221},
      {new SignalingPubResult(), 222},
      {new SignalingUnsubResult(), 223},
      {new SignalingUnpubResult(), 224},
      {new SignalingCallbackMsg(), 225},
      {new SignalingSubUpdateResult(), 226},
      {new SignalingPubUpdateResult(), 227},
      {new SignalingConfigMsg(SignalingConfig()), 228},
      {new SignalingClientRoleMsg(1), 229},
      {new SignalingMobilityResult(), 230},
      {new SignalingSlbIpChangeMsg(), 231},
      {new SignalingStatisticMsg(), 251},
      {new QosNotifyMsg(nullptr), 301},
      {new QosHandlerLifeMsg(1, nullptr, 1, 0), 303},
      {new QosConfigMsg(QosConfig()), 304},
      {new QosUserConfigMsg(UserConfig()), 305},
      {new QosNetChangeMsg(2), 309},
      {new DnsGetIpMsg("u"), 601},
      {new DnsResultMsg(), 603},
      {new StreamSubMsg(), 10101},
      {new StreamPubMsg(), 10102},
      {new StreamSubUpdateMsg(), 10103},
      {new StreamPubUpdateMsg(), 10104},
      {new StreamUnsubMsg(), 10105},
      {new StreamUnpubMsg(), 10106},
      {new MediaCodecEventMsg(new AVFirstEvent()), 10201},
      {new MediaStreamEventMsg(nullptr), 10202},
      {new MediaStatsEventMsg(new NetStats()), 10203},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg->id, c.id);
    // Printing the id names the failing row, which a bare false would not.
    EXPECT_FALSE(c.msg->discardable) << c.id;
    EXPECT_EQ(c.msg->reserved, -1);
    delete c.msg;  // events and references go with the message (ASan checks)
  }
  DnsGetIpMsg dns("lumo://h/a");
  EXPECT_EQ(dns.timeout, 2000);
  SignalingUnpubResult unpub;
  EXPECT_EQ(unpub.result, -1);
  EXPECT_EQ(unpub.status.ToString(), "sst=0&set=0&sct=0&stc=0");
}

TEST(NetsdkRecordsTest, ResultTexts) {
  PublishResult pub;
  pub.status.sst = 1;
  // ToString does not compute the cost, so sct is set by hand to 2 - 1 = 1.
  pub.status.set = 2;
  pub.status.sct = 1;
  pub.status.stc = 1;
  EXPECT_EQ(pub.ToString(0),
            "code=0&param={trace_id=, stream_id=-1, url=, stream_mode=0, audio_track_count=0, "
            "video_track_count=0}&sst=1&set=2&sct=1&stc=1");
  UnpublishResult unpub;
  unpub.stream_id = 7;
  EXPECT_EQ(unpub.ToString(-13), "code=-13&stream_id=7&sst=0&set=0&sct=0&stc=0");
}

}  // namespace
}  // namespace qivnet
