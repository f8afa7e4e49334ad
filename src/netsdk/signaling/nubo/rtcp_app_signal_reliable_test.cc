/*
 * Exercises the reliable layer in memory, with an Owner acting as both its transport and its timer
 * service. What the layer sends, delivers and cancels is recorded in the Owner's vectors, which
 * the tests then compare with expected packets and numbers. Input comes from the container
 * serializer, from another Owner's sent packets or from hand-built acknowledgements. Time is a
 * fake clock, so a resend happens only after a test advances the clock and then calls RunTimers.
 */
#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A heartbeat request as the container writes it with TLV version `version`.
Bytes ContainerPacket(uint16_t message_id, uint8_t version = 3) {
  nubo::FenkRtcpApp app;
  nubo::HeartbeatParam heartbeat;
  heartbeat.client_role = 1;
  nubo::NuboCommand command{message_id, 0, nubo::kNuboHebt, nubo::kNuboRequest, &heartbeat};
  uint8_t block[256];
  const size_t size = app.Serialize(command, block, sizeof(block), version);
  return Bytes(block, block + size);
}

// Byte 1 is the RTCP APP packet type and the low five bits of byte 0 are the subtype, 30 for
// acknowledgements. The size check covers the fixed 16 bytes only, not the items.
bool IsAck(const Bytes& p) { return p.size() >= 16 && p[1] == 204 && (p[0] & 0x1F) == 30; }
// Valid only for version-3 packets sent as reliable: the reliability header fills bytes 13 to 16,
// with the number in its last two. An acknowledgement keeps its cumulative number one byte
// earlier, at 14 and 15.
uint16_t SnOf(const Bytes& p) { return static_cast<uint16_t>((p[15] << 8) | p[16]); }

// Builds an acknowledgement as a peer would send it, with `items` placed unchecked behind the 16
// fixed bytes. That lets a test write item counts that do not match the data.
Bytes Ack(uint16_t cumulative, uint8_t flags, std::initializer_list<uint8_t> items) {
  Bytes ack = {0x9E,
               204,
               0,
               0,
               0,
               0,
               0,
               0,
               'A',
               'C',
               'K',
               0,
               3,
               flags,
               static_cast<uint8_t>(cumulative >> 8),
               static_cast<uint8_t>(cumulative)};
  ack.insert(ack.end(), items);
  while (ack.size() % 4 != 0) ack.push_back(0xFF);
  // RTCP counts the length in 32-bit words minus one. Ack(1, 0, {0}) has 17 bytes, is padded to 20
  // and gets 20 / 4 - 1 = 4. Only the low length byte is set, which is enough up to 1024 bytes.
  ack[3] = static_cast<uint8_t>(ack.size() / 4 - 1);
  return ack;
}

// What an acknowledgement says.
struct AckView {
  uint16_t cumulative = 0;
  bool sack = false;
  uint16_t sack_start = 0;
  uint8_t sack_mask = 0;
  bool nack = false;
  uint16_t nack_start = 0;
  uint16_t nack_mask = 0;
  size_t size = 0;
};

// Reads the items in wire order, SACK before NACK, and only the first NACK item. Offsets are not
// checked against the size, so pass only acknowledgements the layer itself has written.
AckView ReadAck(const Bytes& p) {
  AckView v;
  v.size = p.size();
  v.cumulative = static_cast<uint16_t>((p[14] << 8) | p[15]);
  size_t at = 16;
  if (p[13] & 0x80) {
    v.sack = true;
    v.sack_start = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
    v.sack_mask = p[at + 2];
    // A SACK item takes 3 bytes, so a NACK part moves from offset 16 to 19. Its first byte is the
    // item count, which is why its fields start at `at + 1`.
    at += 3;
  }
  if (p[13] & 0x40) {
    v.nack = true;
    v.nack_start = static_cast<uint16_t>((p[at + 1] << 8) | p[at + 2]);
    v.nack_mask = static_cast<uint16_t>((p[at + 3] << 8) | p[at + 4]);
  }
  return v;
}

// The layer's owner: records sends and deliveries and runs the timers on the fake clock.
class Owner : public RtcpAppSignalReliableCallback, public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  Owner() {
    layer.SetCallback(this);
    layer.SetTimerHandler(this);
  }
  ~Owner() override {
    for (ReliableSignalingTimeoutMsg* t : timers) t->Release();
  }

  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&,
                                uint16_t) override {
    sent.emplace_back(data, data + length);
    // The reference points into `sent`, so a link must not make this owner send again while it
    // still uses the packet: growing the vector could move it. The lossy-link test queues copies
    // for this reason.
    if (link) link(sent.back());
    return 0;
  }
  bool OnRecvData(const uint8_t* data, size_t length) override {
    delivered.emplace_back(data, data + length);
    return true;
  }
  void OnMsgAcked(uint16_t) override {}
  void OnAckTransportSn(uint16_t sn) override { acked.push_back(sn); }
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override {
    msg->due_time = QivnetNowMillis() + delay_ms;
    // This reference is given back exactly once: in RemoveMsg when the timer is cancelled, in
    // RunTimers after it has fired, or in the destructor if it is still pending.
    msg->AddRef();
    timers.push_back(msg);
  }
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override {
    auto it = std::find(timers.begin(), timers.end(), msg);
    // A timer that RunTimers has already taken out is not found here, so it is neither released
    // twice nor listed in `removed`, which holds only real cancellations.
    if (it == timers.end()) return;
    removed.push_back(msg->sn);
    timers.erase(it);
    msg->Release();
  }
  // Fires every timer that is due.
  void RunTimers() {
    // The search restarts from the beginning after each timer because TransactionTimeout may add
    // or remove timers and so invalidate iterators. A timer started again with a positive delay is
    // not yet due, so the loop ends.
    for (;;) {
      auto it = std::find_if(timers.begin(), timers.end(), [](ReliableSignalingTimeoutMsg* t) {
        return t->due_time <= QivnetNowMillis();
      });
      if (it == timers.end()) return;
      ReliableSignalingTimeoutMsg* t = *it;
      // Taken off the list before the call but released after it, so the message stays valid while
      // its fields are used.
      timers.erase(it);
      layer.TransactionTimeout(t->sn, t->message_id);
      t->Release();
    }
  }
  void Send(uint16_t message_id, uint8_t reliable = 1) {
    const Bytes p = ContainerPacket(message_id);
    layer.SendMsgForReliable(p.data(), p.size(), reliable, 0, "t", message_id, false);
  }
  void Receive(const Bytes& p) { layer.OnReceiveData(p.data(), p.size()); }
  std::vector<Bytes> Acks() const {
    std::vector<Bytes> out;
    for (const Bytes& p : sent) {
      if (IsAck(p)) out.push_back(p);
    }
    return out;
  }

  RtcpAppSignalReliable layer;
  std::vector<Bytes> sent;
  std::vector<Bytes> delivered;
  std::vector<uint16_t> acked;
  std::vector<uint16_t> removed;
  std::vector<ReliableSignalingTimeoutMsg*> timers;
  std::function<void(const Bytes&)> link;
};

class ReliableLayerTest : public ::testing::Test {
 protected:
  ReliableLayerTest() : clock_(100000ull * 1000000ull) {}

  // The framed packets of `count` reliable sends, by sequence number.
  std::map<uint16_t, Bytes> Framed(int count) {
    Owner sender;
    std::map<uint16_t, Bytes> out;
    // A new layer numbers from 0, so sequence number n carries message id 100 + n. Counts above
    // 256 would leave the rest unsent, since nothing is acknowledged here.
    for (int i = 0; i < count; ++i) sender.Send(static_cast<uint16_t>(100 + i));
    for (const Bytes& p : sender.sent) out[SnOf(p)] = p;
    return out;
  }

  platform::ScopedFakeMonotonicClock clock_;
  NetsdkLogCaptureForTest log_;
};

TEST_F(ReliableLayerTest, FramesVersion3PacketsAndPassesVersion2Unchanged) {
  Owner owner;
  const Bytes plain = ContainerPacket(100);
  owner.Send(100);
  owner.Send(101, /*reliable=*/0);
  const Bytes v2 = ContainerPacket(102, 2);
  // Asks for reliable sending, yet version 2 gets neither a header nor a slot: the unacknowledged
  // count below stays at 1.
  owner.layer.SendMsgForReliable(v2.data(), v2.size(), 1, 0, "t", 102, false);
  ASSERT_EQ(3u, owner.sent.size());
  const Bytes& framed = owner.sent[0];
  ASSERT_EQ(plain.size() + 4, framed.size());
  // The RTCP length field must count the inserted header, or a receiver would misjudge where the
  // packet ends.
  EXPECT_EQ(framed.size() / 4 - 1, static_cast<size_t>((framed[2] << 8) | framed[3]));
  EXPECT_EQ(0x10, framed[13]);  // reliable
  EXPECT_EQ(0, SnOf(framed));
  // The header goes in right after the version byte at offset 12, so the old bytes from 13 on now
  // start at 17.
  EXPECT_TRUE(std::equal(plain.begin() + 13, plain.end(), framed.begin() + 17));
  EXPECT_EQ(0x00, owner.sent[1][13]);  // unreliable: no number, no timer
  EXPECT_EQ(v2, owner.sent[2]);
  EXPECT_EQ(1, owner.layer.unacked_size());
  EXPECT_EQ(1u, owner.timers.size());

  // The receiver takes the header off again; version 2 arrives as it is.
  Owner receiver;
  receiver.Receive(owner.sent[1]);
  receiver.Receive(framed);
  receiver.Receive(v2);
  ASSERT_EQ(3u, receiver.delivered.size());
  EXPECT_EQ(ContainerPacket(101), receiver.delivered[0]);
  EXPECT_EQ(plain, receiver.delivered[1]);
  EXPECT_EQ(v2, receiver.delivered[2]);
  EXPECT_EQ(1u, receiver.Acks().size());  // only the reliable one is acknowledged

  Bytes v4 = framed;
  v4[12] = 4;
  receiver.Receive(v4);
  EXPECT_TRUE(log_.Contains("[n_sig][relsig] this is not support version,version=4"));
  EXPECT_EQ(3u, receiver.delivered.size());
}

TEST_F(ReliableLayerTest, AnAcknowledgementReleasesEverythingUpToItsNumber) {
  Owner owner;
  for (uint16_t id = 100; id < 103; ++id) owner.Send(id);
  ASSERT_EQ(3u, owner.sent.size());
  for (uint16_t sn = 0; sn < 3; ++sn) EXPECT_EQ(sn, SnOf(owner.sent[sn]));
  owner.Receive(Ack(1, 0, {0}));
  EXPECT_EQ(1, owner.layer.unacked_size());
  EXPECT_EQ(std::vector<uint16_t>({0, 1}), owner.removed);
  // The owner hears of the cumulative number once, not of each packet it releases.
  EXPECT_EQ(std::vector<uint16_t>{1}, owner.acked);
  ASSERT_EQ(1u, owner.timers.size());
  EXPECT_EQ(2, owner.timers[0]->sn);

  owner.Receive(Ack(7, 0, {0}));  // unknown: logged and ignored
  EXPECT_EQ(1, owner.layer.unacked_size());
  EXPECT_TRUE(log_.Contains("reliable recv ack sn: 7 RecvAckTransportSn ret: -1"));
}

TEST_F(ReliableLayerTest, ReceiverAcknowledgesWithSackAndNackItems) {
  const std::map<uint16_t, Bytes> framed = Framed(6);
  struct Case {
    const char* name;
    std::vector<uint16_t> arrivals;
    std::vector<int> delivered_ids;  // message ids - 100
    AckView last;
  };
  // The expected view lists cumulative, SACK flag, start and mask, NACK flag, start and mask, then
  // size. Mask bit i stands for start + 1 + i: in "three missing" NACK start 1 with mask 0x0003
  // names 1, 2 and 3, and 16 + 3 + 5 bytes make 24. In "filled" the last acknowledgement says 2
  // although 3 is delivered with it; 3 was already reported by the SACK before. In "two early" the
  // SACK names only 3, while "sack of two", where 5 arrives last, names both.
  const Case cases[] = {
      {"one missing", {0, 1, 3}, {0, 1}, {1, true, 3, 0, false, 0, 0, 20}},
      {"filled", {0, 1, 3, 2}, {0, 1, 2, 3}, {2, false, 0, 0, false, 0, 0, 20}},
      {"three missing", {0, 4}, {0}, {0, true, 4, 0, true, 1, 0x0003, 24}},
      {"two early", {0, 5, 3}, {0}, {0, true, 3, 0, false, 0, 0, 20}},
      {"sack of two", {0, 3, 5}, {0}, {0, true, 3, 0x02, false, 0, 0, 20}},
      {"repeat", {0, 1, 1}, {0, 1}, {1, false, 0, 0, false, 0, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner receiver;
    for (uint16_t sn : c.arrivals) receiver.Receive(framed.at(sn));
    std::vector<int> ids;
    // Delivered packets have lost the reliability header, so the message id is back at bytes 14
    // and 15.
    for (const Bytes& p : receiver.delivered) ids.push_back(((p[14] << 8) | p[15]) - 100);
    EXPECT_EQ(c.delivered_ids, ids);
    const AckView ack = ReadAck(receiver.Acks().back());
    EXPECT_EQ(c.last.size, ack.size);
    EXPECT_EQ(c.last.cumulative, ack.cumulative);
    EXPECT_EQ(c.last.sack, ack.sack);
    EXPECT_EQ(c.last.sack_start, ack.sack_start);
    EXPECT_EQ(c.last.sack_mask, ack.sack_mask);
    EXPECT_EQ(c.last.nack, ack.nack);
    EXPECT_EQ(c.last.nack_start, ack.nack_start);
    EXPECT_EQ(c.last.nack_mask, ack.nack_mask);
  }
}

TEST_F(ReliableLayerTest, RepeatsAndFarAheadPacketsAreOnlyAcknowledged) {
  std::map<uint16_t, Bytes> framed = Framed(1);
  // Copies packet 0 and rewrites only its number, which avoids sending a thousand packets that the
  // ring would not let out.
  framed[1001] = framed[0];
  framed[1001][15] = 1001 >> 8;
  framed[1001][16] = 1001 & 0xFF;

  Owner receiver;
  receiver.Receive(framed.at(0));
  receiver.Receive(framed.at(0));
  EXPECT_EQ(1u, receiver.delivered.size());
  EXPECT_EQ(0, ReadAck(receiver.Acks().back()).cumulative);
  receiver.Receive(framed.at(1001));  // 1000 ahead of the expected 1: stored
  EXPECT_EQ(1u, receiver.layer.stored_size());
  Owner fresh;
  fresh.Receive(framed.at(1001));  // 1001 ahead of 0: dropped
  EXPECT_EQ(0u, fresh.layer.stored_size());
  EXPECT_TRUE(fresh.delivered.empty());
  // Nothing has arrived in order, so the cumulative number is the expected 0 minus 1, which wraps
  // to 0xFFFF in 16 bits.
  EXPECT_EQ(0xFFFF, ReadAck(fresh.Acks().back()).cumulative);
  EXPECT_EQ(1u, fresh.layer.counters().dropped);
}

TEST_F(ReliableLayerTest, The257thPacketWaitsForTheNextAcknowledgement) {
  Owner owner;
  for (int i = 0; i < 257; ++i) owner.Send(static_cast<uint16_t>(i));
  EXPECT_EQ(256u, owner.sent.size());
  EXPECT_EQ(256, owner.layer.unacked_size());
  EXPECT_EQ(1u, owner.layer.unsent_size());
  // Frees one slot, which the waiting packet takes at once, so the ring is full again at 256.
  owner.Receive(Ack(0, 0, {0}));
  ASSERT_EQ(257u, owner.sent.size());
  EXPECT_EQ(256, SnOf(owner.sent.back()));
  EXPECT_EQ(0u, owner.layer.unsent_size());
  EXPECT_EQ(256, owner.layer.unacked_size());
}

TEST_F(ReliableLayerTest, ResendsOnAGrowingTimerAndTheHeadEvery200Ms) {
  Owner owner;
  owner.Send(100);  // sn 0, the head
  owner.Send(101);  // sn 1
  std::map<uint16_t, std::vector<int64_t>> times;
  const int64_t start = QivnetNowMillis();
  // Set after the first sends, so only resends are recorded, with times counted from those sends.
  owner.link = [&](const Bytes& p) { times[SnOf(p)].push_back(QivnetNowMillis() - start); };
  for (int ms = 0; ms < 13000; ++ms) {
    // Steps of 1 ms make each timer fire in the very millisecond it falls due, so the gaps are
    // exact.
    clock_.AdvanceMillis(1);
    owner.RunTimers();
  }
  auto gaps = [&](uint16_t sn, size_t n) {
    std::vector<int64_t> out;
    int64_t last = 0;
    for (size_t i = 0; i < n && i < times[sn].size(); ++i) {
      out.push_back(times[sn][i] - last);
      last = times[sn][i];
    }
    return out;
  };
  // These eight gaps add up to 9550 ms, within the 13000 ms run. Packet 1 never becomes the head
  // because packet 0 is never acknowledged, so its delay grows to the full 3200 ms.
  EXPECT_EQ(std::vector<int64_t>({50, 100, 200, 400, 800, 1600, 3200, 3200}), gaps(1, 8));
  EXPECT_EQ(std::vector<int64_t>({50, 100, 200, 200, 200}), gaps(0, 5));
  // The head is resent far more often than packet 1, so its resend total is the maximum.
  EXPECT_EQ(static_cast<uint32_t>(times[0].size()), owner.layer.counters().max_resend_count);
}

TEST_F(ReliableLayerTest, SackAndNackItemsOfAReceivedAcknowledgement) {
  Owner owner;
  for (uint16_t id = 0; id < 6; ++id) owner.Send(id);
  owner.sent.clear();
  // SACK of 2 and 4 (start 2, bit 1), NACK of 1 and 3 (start 1, bit 1); the NACK count of 5
  // claims more items than the packet holds.
  owner.Receive(Ack(0, 0xC0, {0, 2, 0x02, 5, 0, 1, 0, 0x02}));
  // 0 left by the cumulative part; 2 and 4 are acknowledged but keep their slots behind 1.
  EXPECT_EQ(5, owner.layer.unacked_size());
  // A SACK cancels the timers of 2 and 4 at once, even though their slots remain until 1 has left.
  EXPECT_EQ(std::vector<uint16_t>({0, 2, 4}), owner.removed);
  ASSERT_EQ(2u, owner.sent.size());  // NACK resends, timers untouched
  EXPECT_EQ(1, SnOf(owner.sent[0]));
  EXPECT_EQ(3, SnOf(owner.sent[1]));

  owner.Receive(Ack(1, 0, {0}));  // 1 then the SACKed 2 leave the head
  EXPECT_EQ(3, owner.layer.unacked_size());
  // The mask still counts from the start number when that packet has no slot: 4 + 1 + 0 = 5.
  owner.Receive(Ack(3, 0x80, {0, 4, 0x01}));  // 3; 4 already gone; 5 by SACK
  EXPECT_EQ(0, owner.layer.unacked_size());
  EXPECT_TRUE(owner.timers.empty());
}

// Two layers over a link that loses every third packet both ways: every packet arrives once
// and in order, and both sides end with nothing unacknowledged.
TEST_F(ReliableLayerTest, DeliversEverythingInOrderOverALossyLink) {
  Owner a;
  Owner b;
  int count = 0;
  std::vector<std::pair<Owner*, Bytes>> in_flight;
  a.link = [&](const Bytes& p) {
    // One counter serves both directions, so a lost packet may be data or an acknowledgement.
    if (++count % 3 != 0) in_flight.emplace_back(&b, p);
  };
  b.link = [&](const Bytes& p) {
    if (++count % 3 != 0) in_flight.emplace_back(&a, p);
  };
  for (uint16_t id = 0; id < 40; ++id) a.Send(id);
  for (int ms = 0; ms < 20000 && (a.layer.unacked_size() > 0 || !in_flight.empty()); ++ms) {
    std::vector<std::pair<Owner*, Bytes>> now;
    // Receive can trigger sends that append to `in_flight`, so the batch is moved out first; the
    // answers travel in the next millisecond.
    now.swap(in_flight);
    for (auto& packet : now) packet.first->Receive(packet.second);
    clock_.AdvanceMillis(1);
    // Only `a` sends reliable packets, so `b` has no resend timers to run.
    a.RunTimers();
  }
  EXPECT_EQ(0, a.layer.unacked_size());
  // An exact count also shows that resent copies were not delivered twice.
  ASSERT_EQ(40u, b.delivered.size());
  for (uint16_t id = 0; id < 40; ++id) {
    // Each container draws its own SSRC (bytes 4-7); the rest must match.
    const Bytes expected = ContainerPacket(id);
    EXPECT_TRUE(std::equal(expected.begin() + 8, expected.end(), b.delivered[id].begin() + 8,
                           b.delivered[id].end()))
        << id;
  }
}

}  // namespace
}  // namespace qivnet
