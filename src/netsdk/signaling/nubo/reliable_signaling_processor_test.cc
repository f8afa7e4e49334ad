/*
 * Drives the signaling processor against an in-process server on a fake clock, so that timeouts,
 * resends, mobility refreshes and resets can be checked without a network. What the processor
 * sends goes straight into the server's reliable layer, which queues its acknowledgements in a
 * deque shared with the scripted answers. Pump empties that deque, so replies reach the processor
 * after its send has returned and not from inside it. Tests step time with Run, then read the
 * recorded outcomes, the packets the server saw and the captured log.
 */
#include "netsdk/signaling/nubo/reliable_signaling_processor.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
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

constexpr char kUrl[] = "lumo://media.example/live/secretkey";
constexpr char kOtherUrl[] = "lumo://media.example/live/otherkey";

// The server: its own reliable layer takes the headers off (and acknowledges), what remains is
// inspected; answers go back as version-2 packets.
class Server : public RtcpAppSignalReliableCallback {
 public:
  explicit Server(std::deque<Bytes>* to_client) : to_client_(to_client) { layer.SetCallback(this); }
  // Reached when the layer acknowledges a packet. The bytes are copied because the acknowledgement
  // is built in a buffer on the layer's stack.
  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&,
                                uint16_t) override {
    to_client_->emplace_back(data, data + length);
    return 0;
  }
  // Reliable packets arrive here in order and without repeats. Unreliable ones carry no number to
  // compare, so a repeated copy is recorded again.
  bool OnRecvData(const uint8_t* data, size_t length) override {
    seen.push_back(nubo::Inspect(Bytes(data, data + length)));
    if (on_packet) on_packet(seen.back());
    return true;
  }
  void OnMsgAcked(uint16_t) override {}
  void OnAckTransportSn(uint16_t) override {}
  // Goes around the layer: a version-2 packet has no sequence number, so the server neither tracks
  // nor resends it.
  void Answer(const Bytes& packet) { to_client_->push_back(packet); }
  size_t Count(uint32_t type, uint8_t kind) const {
    size_t n = 0;
    for (const Seen& s : seen) n += s.type == type && s.kind == kind;
    return n;
  }

  RtcpAppSignalReliable layer;
  std::vector<Seen> seen;
  std::function<void(const Seen&)> on_packet;
  nubo::ServerPackets packets;

 private:
  std::deque<Bytes>* to_client_;
};

class ReliableSignalingProcessorTest : public ::testing::Test {
 protected:
  ReliableSignalingProcessorTest() : clock_(100000ull * 1000000ull), processor_(0) {
    processor_.set_callback(&callback_);
    // Runs inside the processor's send, so by the time that returns the server has recorded the
    // packet and queued its reply.
    callback_.on_send = [this](const Bytes& packet, bool connect) {
      connects_.push_back(connect);
      server_.layer.OnReceiveData(packet.data(), packet.size());
    };
  }
  // callback_ is declared after processor_ and is therefore destroyed first; clearing the pointer
  // keeps the processor from calling a dead object while it is torn down.
  ~ReliableSignalingProcessorTest() override { processor_.set_callback(nullptr); }

  // Delivers the server's packets until none is left.
  void Pump() {
    // Handling a packet can make the processor send, which queues further acknowledgements. The
    // packet is therefore copied and taken out first, and the deque is tested again after each
    // delivery.
    while (!to_client_.empty()) {
      const Bytes packet = to_client_.front();
      to_client_.pop_front();
      auto* block = static_cast<uint8_t*>(malloc(packet.size()));
      memcpy(block, packet.data(), packet.size());
      auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(packet.size()));
      ByteDataMsg msg(buffer);
      buffer->Release();
      msg.signaling = true;
      processor_.OnReceiveRtcpMsg(&msg);
    }
  }
  // Steps the clock and the timer, delivering answers after each step.
  void Run(int64_t ms, int64_t step = 100) {
    // Time moves in whole steps, so a span that is no multiple of the step is rounded up: Run(250)
    // advances 300 ms.
    for (int64_t t = 0; t < ms; t += step) {
      clock_.AdvanceMillis(step);
      processor_.OnTimer();
      Pump();
    }
  }
  void Subscribe(const std::string& url, const std::string& tag) {
    processor_.SendSignaling(nubo::kSignalSub, url, new nubo::SubscribeParam(), nubo::kNuboSub, tag,
                             1, true);
    Pump();
  }
  // The server answers every request of `type` with `code`.
  void AnswerAll(uint32_t type, uint16_t code) {
    // Replaces the previous rule, so one request type is answered at a time. The answer repeats
    // the id of the request it belongs to.
    server_.on_packet = [this, type, code](const Seen& s) {
      if (s.type == type && s.kind == nubo::kNuboRequest) {
        server_.Answer(server_.packets.Final(type, s.id, code));
      }
    };
  }
  // Clears the answering rule afterwards, so later requests stay unanswered until a test sets a
  // new one. The server's seen list is kept, which is why tests compare it with an earlier size.
  void Connect() {
    AnswerAll(nubo::kNuboSub, 200);
    Subscribe(kOtherUrl, "connect");
    ASSERT_EQ(kSignalStateConnected, processor_.state());
    server_.on_packet = nullptr;
    callback_.outcomes.clear();
  }

  // The order of these members matters: the fake clock must be in place before the processor is
  // built, and to_client_ must exist before the server that keeps a pointer to it.
  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
  std::deque<Bytes> to_client_;
  Server server_{&to_client_};
  ReliableSignalingProcessor processor_;
  nubo::RecordingCallback callback_;
  std::vector<bool> connects_;
};

TEST_F(ReliableSignalingProcessorTest, OnlyTheFirstSubscribeCarriesTheConnectFlagsAndTimeout) {
  // Different limits make the two reports distinguishable: the first subscribe ends after 10 s
  // with result 8, the second after 10 + 20 = 30 s with result 6.
  callback_.config.sfu_connect_timeout = 10000;
  callback_.config.signal_response_timeout = 30000;
  processor_.set_server_type(0);  // as the signaling object sets it: nothing is held
  Subscribe(kUrl, "first");
  Subscribe(kOtherUrl, "second");
  ASSERT_EQ(2u, connects_.size());
  EXPECT_TRUE(connects_[0]);
  EXPECT_FALSE(connects_[1]);

  Run(10000);
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ("sub", callback_.outcomes[0].what);
  EXPECT_EQ(8, callback_.outcomes[0].result);
  EXPECT_EQ(kUrl, callback_.outcomes[0].url);
  // The server heard every resend of the subscribe, and it was stopped at the server.
  size_t first_sends = 0;
  // The id is needed as well as the type, because the second subscribe has the same type under
  // another id.
  for (const Seen& s : server_.seen) first_sends += s.type == nubo::kNuboSub && s.id == 100;
  EXPECT_EQ(first_sends, callback_.outcomes[0].status.stc);
  EXPECT_EQ(1u, server_.Count(nubo::kNuboStop, nubo::kNuboRequest));

  Run(20000);
  ASSERT_EQ(2u, callback_.outcomes.size());
  EXPECT_EQ(6, callback_.outcomes[1].result);
  EXPECT_EQ("second", callback_.outcomes[1].tag);
  Run(5000);
  EXPECT_EQ(2u, callback_.outcomes.size());  // each reported once
  EXPECT_EQ(0, log_.Count("secretkey"));
}

TEST_F(ReliableSignalingProcessorTest, AnUnansweredPublishUpdateIsReportedOnceAfterTheTimeout) {
  Connect();
  processor_.SendSignaling(nubo::kSignalPubUpdate, kUrl, new nubo::UpdateParam(), nubo::kNuboPubU,
                           "upd", 1, true);
  const int64_t issued = QivnetNowMillis();
  int64_t reported = 0;
  // With steps of 1000 ms the report is due on the thirtieth pass; the bound of 40 ends the test
  // if it does not come.
  for (int i = 0; i < 40 && callback_.outcomes.empty(); ++i) {
    Run(1000, 1000);
    if (!callback_.outcomes.empty()) reported = QivnetNowMillis() - issued;
  }
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ("pubu", callback_.outcomes[0].what);
  EXPECT_EQ(6, callback_.outcomes[0].result);
  EXPECT_EQ(30000, reported);
  EXPECT_EQ(0u, server_.Count(nubo::kNuboStop, nubo::kNuboRequest));  // updates are not stopped

  // A late answer is acknowledged but not reported.
  server_.Answer(server_.packets.Final(nubo::kNuboPubU, 101, 200));
  Pump();
  Run(5000);
  EXPECT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ(1u, server_.Count(nubo::kNuboPubU, nubo::kNuboFinalResponseAck));
}

TEST_F(ReliableSignalingProcessorTest, AcknowledgedPacketsAreNoLongerResent) {
  Connect();
  AnswerAll(nubo::kNuboPub, 200);
  processor_.SendSignaling(nubo::kSignalPub, kUrl, new nubo::PublishParam(), nubo::kNuboPub, "p", 1,
                           true);
  Pump();
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ(1u, callback_.outcomes[0].status.stc);
  // The first resend would be due after 50 ms, so two seconds would expose a timer that outlived
  // its acknowledgement.
  Run(2000);
  // Everything the server acknowledged has left the timers and the sent records.
  EXPECT_EQ(0u, processor_.timer_count());
  EXPECT_EQ(0u, processor_.sent_record_count());
  EXPECT_EQ(1u, server_.Count(nubo::kNuboPub, nubo::kNuboRequest));
}

TEST_F(ReliableSignalingProcessorTest, NetworkRefreshAfterAMobilityNotice) {
  Connect();
  // While connected, an empty nonce loses the connection and sends nothing.
  const size_t before = server_.seen.size();
  processor_.OnMobility("");
  EXPECT_EQ(std::vector<int>{kSignalErrMobility}, callback_.errors);
  EXPECT_EQ(before, server_.seen.size());

  Connect();
  JoinInfo join;
  join.app_id = "app";
  join.channel_id = "chan";
  join.user_id = "user";
  join.nonce = "joinnonce";
  join.timestamp = 1700000000;
  join.session_id = "sess-secret";
  // The query is there to be cut off: the outcome below carries the url only up to the question
  // mark.
  join.url = "lumo://media.example/live/secretkey?x=1";
  join.slb_address = "10.0.0.1";
  join.version = "2";
  processor_.ReceiveJoinInfo(join);
  AnswerAll(nubo::kNuboNwrf, 200);
  processor_.OnMobility("abcd");
  Pump();
  EXPECT_EQ(3u, server_.Count(nubo::kNuboNwrf, nubo::kNuboRequest));  // unreliable, three times
  EXPECT_EQ(std::vector<int>{kSignalMsgMobilityStarted}, callback_.messages);
  // The server answers each of the three copies, yet one outcome is expected, and its stc counts
  // the burst as a single send.
  ASSERT_EQ(1u, callback_.outcomes.size());
  EXPECT_EQ("mobility", callback_.outcomes[0].what);
  EXPECT_EQ("lumo://media.example/live/secretkey", callback_.outcomes[0].url);  // the domain
  EXPECT_EQ(1u, callback_.outcomes[0].status.stc);
  // The refresh credentials never reach the log.
  for (const char* secret : {"sess-secret", "joinnonce", "token=", "secretkey"}) {
    EXPECT_EQ(0, log_.Count(secret)) << secret;
  }
  EXPECT_TRUE(log_.Contains("Send mobility refresh rtcpapp, url=lumo://media.example/live/"));
}

TEST_F(ReliableSignalingProcessorTest, ARefreshWithoutJoinInformationIsNotSent) {
  Connect();
  const size_t before = server_.seen.size();
  processor_.OnMobility("abcd");
  Pump();
  EXPECT_EQ(before, server_.seen.size());
  EXPECT_TRUE(
      log_.Contains("Send mobility refresh failed, url=, slb_ip=, "
                    "sessionid=, nonce=***, timestamp=0"));
}

TEST_F(ReliableSignalingProcessorTest, ResetStartsNumberingAndTimersAfresh) {
  // Replacing the hook cuts the server off, so the subscribe's timer is still pending when Reset
  // is called.
  callback_.on_send = [](const Bytes&, bool) {};  // nothing arrives, nothing is acknowledged
  Subscribe(kUrl, "a");
  EXPECT_GT(processor_.timer_count(), 0u);
  processor_.Reset();
  EXPECT_EQ(0u, processor_.timer_count());
  EXPECT_EQ(0u, processor_.sent_record_count());
  EXPECT_EQ(0u, processor_.pending_count());
  EXPECT_EQ(kSignalStateNotConnected, processor_.state());
  Run(1000);
  EXPECT_TRUE(callback_.outcomes.empty());
}

}  // namespace
}  // namespace qivnet
