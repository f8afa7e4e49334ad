/*
 * Drives the processor on a fake clock without a network. What it sends is parsed into seen_, with
 * the send time at the same index in sent_at_, and server packets enter through Deliver. A test
 * issues commands, lets Run move clock and timer together, then compares packets, reported
 * outcomes and the number of commands still held. Time moves only in Run, so resend gaps and
 * expiry can be checked to the tick.
 */
#include "netsdk/signaling/nubo/recorder_signaling_processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/signaling_test_peer.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using nubo::Bytes;
using nubo::Seen;

// The two URLs differ only in their last part, so clearing by URL has to compare whole URLs. That
// last part must not appear in the log.
constexpr char kUrl[] = "lumo://media.example/live/secretkey";
constexpr char kOtherUrl[] = "lumo://media.example/live/otherkey";
constexpr int64_t kTickMs = 10;

class RecorderSignalingProcessorTest : public ::testing::Test {
 protected:
  RecorderSignalingProcessorTest() : clock_(100000ull * 1000000ull), processor_(1) {
    processor_.set_callback(&callback_);
    callback_.on_send = [this](const Bytes& packet, bool) {
      seen_.push_back(nubo::Inspect(packet));
      sent_at_.push_back(QivnetNowMillis());
    };
  }
  // Members die in reverse order, callback_ before processor_. Dropping the pointer here keeps the
  // processor's destructor from reaching a dead callback.
  ~RecorderSignalingProcessorTest() override { processor_.set_callback(nullptr); }

  // The packet is copied into a heap block that the buffer takes over. The local reference goes
  // before the call, so the data then lives on the one held by msg.
  void Deliver(const Bytes& packet) {
    auto* block = static_cast<uint8_t*>(malloc(packet.size()));
    memcpy(block, packet.data(), packet.size());
    auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(packet.size()));
    ByteDataMsg msg(buffer);
    buffer->Release();
    msg.signaling = true;
    processor_.OnReceiveRtcpMsg(&msg);
  }
  // Advances first, then fires the timer, so each tick sees its own time. A duration between ticks
  // is rounded up: 25 ms runs three ticks, 30 ms.
  void Run(int64_t ms) {
    for (int64_t t = 0; t < ms; t += kTickMs) {
      clock_.AdvanceMillis(kTickMs);
      processor_.OnTimer();
    }
  }
  void Issue(int32_t command_type, const std::string& url, uint8_t reliable = 1) {
    void* extra = nullptr;
    int32_t type = nubo::kNuboStop;
    switch (command_type) {
      case nubo::kSignalSub:
        extra = new nubo::SubscribeParam();
        type = nubo::kNuboSub;
        break;
      case nubo::kSignalDisc:
        extra = new nubo::CodeParam();
        type = nubo::kNuboDisc;
        break;
      default:
        extra = new nubo::StopParam();
        break;
    }
    processor_.SendSignaling(command_type, url, extra, type, "tag", reliable, false);
  }
  // Times between successive requests with this id. Acknowledgements are filtered out by kind, and
  // n sends give n - 1 gaps.
  std::vector<int64_t> Gaps(uint16_t id) const {
    std::vector<int64_t> times;
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].id == id && seen_[i].kind == nubo::kNuboRequest) times.push_back(sent_at_[i]);
    }
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    return gaps;
  }

  // Declared before processor_, so the fake time is in force for the processor's whole life.
  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  RecorderSignalingProcessor processor_;
  nubo::RecordingCallback callback_;
  nubo::ServerPackets server_;
  std::vector<Seen> seen_;
  std::vector<int64_t> sent_at_;
};

// A silent server: the command is resent after each tick past the interval and reported with
// result 6 once it is signal_response_timeout old, its send count matching the sends.
TEST_F(RecorderSignalingProcessorTest, ResendsUntilTheCommandExpires) {
  struct Case {
    const char* name;
    int32_t command_type;
    int32_t interval;
    const char* what;
    const char* log;
  };
  const Case cases[] = {
      {"subscribe", nubo::kSignalSub, 100, "sub", ""},
      {"slow subscribe", nubo::kSignalSub, 500, "sub", ""},
      {"unsubscribe", nubo::kSignalUnsub, 100, "unsub", "without unsub resp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processor_.Reset();
    processor_.set_server_type(0);
    seen_.clear();
    sent_at_.clear();
    callback_.outcomes.clear();
    callback_.config.signal_retransmission_interval = c.interval;
    Issue(c.command_type, kUrl);
    const uint16_t id = seen_.at(0).id;
    // The last tick here is at 29990 ms, still too early. The next two, at 30000 and 30010, must
    // bring the report.
    Run(29990);
    EXPECT_TRUE(callback_.outcomes.empty());
    Run(20);
    ASSERT_EQ(1u, callback_.outcomes.size());
    EXPECT_EQ(c.what, callback_.outcomes[0].what);
    EXPECT_EQ(6, callback_.outcomes[0].result);
    EXPECT_EQ(kUrl, callback_.outcomes[0].url);
    // At exactly the interval nothing is sent yet, so the resend falls on the following tick: 110
    // ms for an interval of 100, 510 for 500.
    for (int64_t gap : Gaps(id)) EXPECT_EQ(c.interval + kTickMs, gap);
    // The first send has no gap, hence the added one: at 110 ms apart, 272 resends fit before the
    // expiry and the count is 273.
    EXPECT_EQ(Gaps(id).size() + 1, callback_.outcomes[0].status.stc);
    EXPECT_EQ(0u, processor_.recorded_count());
    EXPECT_EQ(0u, processor_.pending_count());
    if (*c.log != '\0') {
      EXPECT_TRUE(log_.Contains(c.log));
    }
  }
}

TEST_F(RecorderSignalingProcessorTest, ATemporaryResponseStopsTheResendsButNotTheExpiry) {
  Issue(nubo::kSignalSub, kUrl);
  Run(300);
  const size_t sends = seen_.size();
  EXPECT_GT(sends, 1u);
  Deliver(server_.Temp(nubo::kNuboSub, seen_[0].id, "trace"));
  Run(5000);
  EXPECT_EQ(sends, seen_.size());
  EXPECT_TRUE(callback_.outcomes.empty());
  // Now 300 + 5000 + 25000 = 30300 ms after the command was issued, past its expiry.
  Run(25000);
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ(6, callback_.outcomes[0].result);
}

TEST_F(RecorderSignalingProcessorTest, AnAnswerEndsTheResendsAndIsReported) {
  Issue(nubo::kSignalSub, kUrl);
  Run(250);
  Deliver(server_.Final(nubo::kNuboSub, seen_[0].id, 200));
  const size_t sends = Gaps(seen_[0].id).size();
  // Runs beyond the response time-out, so a command still recorded would show up as a second
  // outcome.
  Run(31000);
  EXPECT_EQ(sends, Gaps(seen_[0].id).size());  // nothing resent after the answer
  size_t acks = 0;
  for (const Seen& s : seen_)
    acks += s.type == nubo::kNuboSub && s.kind == nubo::kNuboFinalResponseAck;
  EXPECT_EQ(1u, acks);
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ(0, callback_.outcomes[0].result);
  EXPECT_EQ(0u, processor_.recorded_count());
}

TEST_F(RecorderSignalingProcessorTest, UnreliableCommandsLeaveFourTimesAndAreNotRecorded) {
  processor_.set_server_type(0);
  Issue(nubo::kSignalDisc, "", /*reliable=*/0);
  ASSERT_EQ(4u, seen_.size());
  for (const Seen& s : seen_) {
    EXPECT_EQ(nubo::kNuboDisc, s.type);
    EXPECT_EQ(seen_[0].id, s.id);
  }
  EXPECT_EQ(0u, processor_.recorded_count());
  EXPECT_EQ(0u, processor_.pending_count());
  Run(1000);
  EXPECT_EQ(4u, seen_.size());
}

TEST_F(RecorderSignalingProcessorTest, ClearingByUrlLeavesTheOtherCommands) {
  processor_.set_server_type(0);
  Issue(nubo::kSignalSub, kUrl);
  Issue(nubo::kSignalSub, kOtherUrl);
  ASSERT_EQ(2u, processor_.recorded_count());
  processor_.ClearSignaling(kUrl);
  EXPECT_EQ(1u, processor_.recorded_count());
  EXPECT_EQ(1u, processor_.pending_count());
  // The first command of a new processor has id 100.
  EXPECT_TRUE(log_.Contains("clear cmd, msg id=100, type=2, url=lumo://media.example/live/"));
  // An empty URL clears the remaining commands whatever their URL.
  processor_.ClearSignaling("");
  EXPECT_EQ(0u, processor_.recorded_count());
  EXPECT_EQ(0u, processor_.pending_count());
  EXPECT_EQ(0, log_.Count("secretkey"));
}

}  // namespace
}  // namespace qivnet
