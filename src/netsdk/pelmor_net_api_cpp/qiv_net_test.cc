// The facade: misuse is refused without touching the engine it holds, a second Create leaves
// the first engine publishing, the log hook keeps or replaces the minimum level as documented,
// and an engine started again after a stop still sends media.
#include "netsdk/pelmor_net_api_cpp/qiv_net.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/end_to_end/end_to_end_support.h"
#include "netsdk/end_to_end/engine_host.h"
#include "netsdk/test_peer/test_peer.h"

namespace qivnet {
namespace {

constexpr char kNoEngine[] = "check fail, !handler || !(handler->engine)";

NetSdkConfig Config(QivNetCallBack* host) {
  NetSdkConfig config;
  config.callback = host;
  config.options = Timeouts();
  return config;
}

rtc::scoped_refptr<Packet> AudioFrame() {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  auto* packet = new avbase::ReferCountedObject<AudioPacket>(bytes, 4);
  packet->codec = kCodecAac;
  return rtc::scoped_refptr<Packet>(packet);
}

// Every forwarding operation fails with -1 and logs the condition, before Create and after
// Destory; Reset does nothing.
TEST(QivNetTest, OperationsWithoutEngineAreRefused) {
  NetsdkLogCaptureForTest log;
  QivNet net;
  StreamParam param = MakeStream(9, {});
  UserConfig user;
  user.type = 3;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before Create" : "after Destory");
    EXPECT_EQ(-1, net.Publish(param, "inv"));
    EXPECT_EQ(-1, net.UnPublish(0, "inv"));
    EXPECT_EQ(-1, net.WriteFrame(0, "vyx audio", AudioFrame()));
    EXPECT_EQ(-1, net.SetUserConfig(user));
    EXPECT_EQ(-1, net.Destory());
    net.Reset();
    // Six refusals a round (the frame check's text starts alike), one more for the empty frame.
    EXPECT_EQ(round == 0 ? 6 : 13, log.Count(kNoEngine));
    EXPECT_EQ(round == 0 ? 1 : 3,
              log.Count("check fail, !handler || !(handler->engine) || !(frame.get())"));
    if (round == 0) {
      EngineHost host;
      ASSERT_EQ(0, net.Create(Config(&host)));
      EXPECT_EQ(0, net.SetUserConfig(user));
      EXPECT_EQ(-1, net.WriteFrame(0, "vyx audio", rtc::scoped_refptr<Packet>()));
      EXPECT_EQ(0, net.Destory());
    }
  }
}

// A second Create fails and the first engine goes on; after Destory a Create builds a fresh
// engine.
TEST(QivNetTest, SecondCreateKeepsTheFirstEngine) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  TestPeer peer;
  // The hosts outlive the facade, whose engine calls them until it is destroyed.
  EngineHost host;
  EngineHost second;
  QivNet net;
  ASSERT_EQ(0, net.Create(Config(&host)));
  EXPECT_EQ(-1, net.Create(Config(&host)));
  EXPECT_TRUE(log.Contains("check fail, !handler || (handler->engine)"));
  int code = -100;
  ASSERT_GE(net.Publish(MakeStream(peer.port(), {}), "inv"), 0);
  ASSERT_TRUE(host.WaitForPublish(1, &code, kWaitMs));
  EXPECT_EQ(0, code);

  EXPECT_EQ(0, net.Destory());
  ASSERT_EQ(0, net.Create(Config(&second)));
  ASSERT_GE(net.Publish(MakeStream(peer.port(), {}), "inv"), 0);
  ASSERT_TRUE(second.WaitForPublish(1, &code, kWaitMs));
  EXPECT_EQ(0, code);
  EXPECT_EQ(1u, host.PublishCodes().size());
}

struct LogRecord {
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> lines;
};

long RecordLine(void* user, unsigned level, const char* line) {
  auto* record = static_cast<LogRecord*>(user);
  std::lock_guard<std::mutex> lock(record->mutex);
  record->lines.emplace_back(level, line);
  return 0;
}

// The hook gets the kit's lines with their level and without a time prefix; a minimum outside
// -1..4 keeps the previous one, -1 silences the kit.
TEST(QivNetTest, LogCallbackTakesLinesFromItsMinimumLevel) {
  NetsdkLogCaptureForTest restore;  // puts the logger's parameters back afterwards
  LogRecord record;
  struct Case {
    int set_level;
    size_t debug_lines;
    size_t error_lines;
  } cases[] = {{kNetsdkLogWarn, 0, 1}, {7, 0, 1}, {kNetsdkLogDebug, 1, 1}, {kNetsdkLogOff, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_level);
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      record.lines.clear();
    }
    QivNet::SetLogCallback(&record, &RecordLine, c.set_level);
    NETSDK_LOG("qiv_net_test.cc", kNetsdkLogDebug, nullptr, "a debug line");
    NETSDK_LOG("qiv_net_test.cc", kNetsdkLogError, nullptr, "an error line");
    std::lock_guard<std::mutex> lock(record.mutex);
    size_t debug = 0, error = 0;
    for (const auto& line : record.lines) {
      if (line.second.find("a debug line") != std::string::npos) {
        ++debug;
        EXPECT_EQ(1u, line.first);
      }
      if (line.second.find("an error line") != std::string::npos) {
        ++error;
        EXPECT_EQ(4u, line.first);
        EXPECT_EQ(0u, line.second.find("[ERROR]")) << line.second;
      }
    }
    EXPECT_EQ(c.debug_lines, debug);
    EXPECT_EQ(c.error_lines, error);
  }
}

// An engine stopped and started again publishes and sends media: its media gates open again.
TEST(QivNetTest, EngineStartedAfterStopSendsMedia) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  h264_test::EncodeOptions options;
  options.frames = 10;
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(10u, pictures.size()) << "libx264 missing";
  TestPeer peer;
  Session session(Timeouts(), /*communication=*/false);
  NetsdkEngine& engine = session.engine();
  EXPECT_EQ(0, engine.Stop());
  ASSERT_EQ(0, engine.Start(nullptr, &session.host(), nullptr, nullptr));
  const int id = engine.Publish(MakeStream(peer.port(), {}), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  Push(&engine, id, &peer, pictures, {Bytes(20, 0)}, kCodecOpus, 960);
  EXPECT_TRUE(TestPeer::WaitUntil([&] { return !peer.AccessUnits().empty(); }, kWaitMs));
}

}  // namespace
}  // namespace qivnet
