/*
 * Adds ordered, acknowledged delivery to signaling carried in RTCP APP packets. On the way out a
 * packet gets a sequence number, a copy in the unacknowledged ring and a resend timer, or waits in
 * unsent_ while the ring is full. On the way in, packets are delivered in number order, early ones
 * are held in stored_, and an acknowledgement reports what arrived and what is missing.
 * Acknowledgements from the peer free ring slots, cancel timers and let a waiting packet out. No
 * lock is taken, so calls must be serialised by the caller, while the callback may re-enter the
 * layer during a send.
 */
#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"

#include <cstring>
#include <utility>

#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "rtcp_app_signal_reliable.cc";
constexpr char kCheckLine[] = "==================RTC_CHECK===================";
constexpr char kFinalResponseName[] = "finalresp";

constexpr uint8_t kRtcpAppType = 204;
// An acknowledgement is told from data by the low five bits of the first byte, where RTCP APP
// keeps its subtype.
constexpr uint8_t kAckSubType = 30;
// An RTCP APP packet has 12 bytes of header, sender id and name, so the version is the first
// payload byte. In version 3 the flags, a zero byte and the two-byte number follow it, which makes
// bytes 13 to 16 the four that are inserted and removed.
constexpr size_t kVersionOffset = 12;
constexpr size_t kFlagsOffset = 13;
constexpr size_t kSnOffset = 15;
constexpr size_t kMinPacket = 16;
// Version 3 carries the sequence number in bytes 15-16: shorter packets cannot be read.
constexpr size_t kMinReliablePacket = 17;
constexpr size_t kHeaderBytes = 4;
constexpr uint8_t kVersion2 = 2;
constexpr uint8_t kVersion3 = 3;
constexpr uint8_t kReliableFlag = 0x10;
constexpr uint8_t kSackFlag = 0x80;
constexpr uint8_t kNackFlag = 0x40;
constexpr size_t kSackItemSize = 3;
constexpr size_t kNackItemSize = 4;
// The sack mask has 8 bits and bit 0 stands for start + 1, so the farthest number it can name is
// start + 8.
constexpr int kMaxSackDistance = 8;
// A nack item names its start and up to 16 followers. The sending side here asks for at most 16
// numbers in all, which is the start and 15 mask bits.
constexpr int kMaxNackRun = 16;
constexpr uint16_t kMaxAhead = 1000;
constexpr uint16_t kAckMessageId = 0xFFFF;
constexpr int64_t kFirstDelayMs = 50;
// Indexed by the resend count after it was raised, so the first resend reads index 1 and the
// initial wait comes from kFirstDelayMs. Waits then run 50, 100, 200, 400 ms and so on up to 3200.
constexpr int64_t kResendDelaysMs[] = {50, 100, 200, 400, 800, 1600, 3200, 3200, 3200, 3200};
// The oldest unacknowledged packet holds up delivery of the later ones at the peer, so its wait is
// capped at index 2, which is 200 ms.
constexpr int kHeadMaxDelayIndex = 2;
constexpr int kMaxDelayIndex = 9;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// RTCP gives the length in 32-bit words minus one: a packet of 24 bytes carries 5.
void SetRtcpLength(uint8_t* packet, size_t words_minus_one) {
  WriteU16(packet + 2, static_cast<uint16_t>(words_minus_one));
}

}  // namespace

// The reference taken here belongs to the caller, who must release it or store it in a ring entry
// that will.
ReliableSignalingTimeoutMsg* ReliableSignalingTimeoutMsg::Create(uint16_t sn, uint16_t message_id) {
  auto* msg = new avbase::ReferCountedObject<ReliableSignalingTimeoutMsg>(sn, message_id);
  msg->AddRef();
  return msg;
}

// The unacknowledged ring.

RtcpAppSignalUnackedMsgList::RtcpAppSignalUnackedMsgList() : entries_(kSlots) {}

RtcpAppSignalUnackedMsgList::~RtcpAppSignalUnackedMsgList() { Reset(); }

// head_ is the empty slot before the oldest packet and tail_ the empty slot after the newest. Both
// stay unused, so a ring of 10 slots holds 8 packets: with head_ at 0 and tail_ at 9 the next tail
// would be 0, and the ring counts as full. Returns the old tail as the slot to fill.
int RtcpAppSignalUnackedMsgList::AllocNewIndex() {
  const int next = (tail_ + 1) % kSlots;
  if (next == head_) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "[n_sig][relsig]AddSignalMsg is fail, buffer is full");
    return -1;
  }
  const int taken = tail_;
  tail_ = next;
  if (entries_[static_cast<size_t>(tail_)].used) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
  }
  return taken;
}

// Copies the packet, because it must outlive the caller's buffer until it is acknowledged. The
// timer is left for the caller to set. Returns -1, with nothing added, when the ring is at its
// limit or the packet is null.
int RtcpAppSignalUnackedMsgList::AddSignalMsg(const uint8_t* packet, size_t length, uint16_t sn,
                                              uint16_t message_id, const std::string& name) {
  if (size_ >= kMaxUnacked || packet == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
    return -1;
  }
  const int index = AllocNewIndex();
  if (index < 0) return -1;
  Entry& entry = at(index);
  entry.used = true;
  entry.sacked = false;
  entry.sn = sn;
  entry.packet.SetData(packet, length);
  entry.resend_count = 0;
  entry.message_id = message_id;
  entry.create_time = QivnetNowMillis();
  entry.name = name;
  ++size_;
  return index;
}

int RtcpAppSignalUnackedMsgList::FindIndexBySn(uint16_t sn) const {
  const int first = (head_ + 1) % kSlots;
  if (size_ == 0 || !entries_[static_cast<size_t>(first)].used) return -1;
  // Numbers normally sit in consecutive slots, so the distance from the oldest gives the slot
  // directly, also across the wrap: with 65534 in slot 3, number 1 is 3 further on and is looked
  // for in slot 6. The guess counts only if the slot really holds sn; otherwise the whole ring is
  // scanned.
  const uint16_t offset = static_cast<uint16_t>(sn - entries_[static_cast<size_t>(first)].sn);
  const int guess = (first + offset) % kSlots;
  if (entries_[static_cast<size_t>(guess)].used && entries_[static_cast<size_t>(guess)].sn == sn) {
    return guess;
  }
  int found = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (i == head_ || i == tail_) continue;
    if (entries_[static_cast<size_t>(i)].used && entries_[static_cast<size_t>(i)].sn == sn) {
      found = i;
    }
  }
  return found;
}

bool RtcpAppSignalUnackedMsgList::CheckIsUackQueueHeader(uint16_t sn) const {
  const int first = (head_ + 1) % kSlots;
  const Entry& entry = entries_[static_cast<size_t>(first)];
  if (entry.used && entry.sn == sn) return true;
  NETSDK_LOG(kSource, kNetsdkLogError, "",
             "[n_sig][relsig] check header fail, sn=%u new_head=%d tail=%d new_head_used=%d", sn,
             first, tail_, entry.used ? 1 : 0);
  return false;
}

// Frees a slot and makes it the new head_, so index must be the slot right after the current
// head_; another one would leave used slots outside the ring. A timer still in the entry is
// released here, so callers that want to keep it must take it out first.
void RtcpAppSignalUnackedMsgList::Pop(int index) {
  Entry& entry = at(index);
  const int64_t now = QivnetNowMillis();
  const uint32_t took = static_cast<uint32_t>(now - entry.create_time);
  ++acked_count_;
  total_ack_time_ms_ += took;
  if (took > max_ack_time_ms_) max_ack_time_ms_ = took;
  if (entry.timer != nullptr) entry.timer->Release();
  entry = Entry();
  --size_;
  head_ = index;
}

// A selectively acknowledged packet stays in its slot until those before it are gone. With 5, 6
// and 7 in the ring and 6 and 7 already marked, removing 5 lets this loop free the other two.
void RtcpAppSignalUnackedMsgList::PopSackedFromHead() {
  for (;;) {
    const int first = (head_ + 1) % kSlots;
    if (first == tail_ || !at(first).used || !at(first).sacked) return;
    Pop(first);
  }
}

// The acknowledgement is cumulative: it frees the packet sn and whatever was sent before it.
// References to timers still running move into timers, and the caller must cancel and release
// them. An unknown sn, such as that of a repeated acknowledgement, returns -1 and changes nothing.
// The returned slot is already empty, so only its sign is useful.
int RtcpAppSignalUnackedMsgList::RecvAckTransportSn(
    uint16_t sn, std::vector<ReliableSignalingTimeoutMsg*>* timers) {
  const int index = FindIndexBySn(sn);
  if (index < 0) return -1;
  for (int popped = 0; popped < kSlots - 1; ++popped) {
    const int slot = (head_ + 1) % kSlots;
    if (slot == tail_) break;
    Entry& entry = at(slot);
    if (!entry.sacked && entry.timer != nullptr) {
      timers->push_back(entry.timer);
      entry.timer = nullptr;
    }
    if (entry.name != kFinalResponseName) {
      const int64_t now = QivnetNowMillis();
      const uint32_t took = static_cast<uint32_t>(now - entry.create_time);
      NETSDK_LOG(kSource, kNetsdkLogInfo, entry.name.c_str(),
                 "[n_sig][relsig][inv:%s] send_use_time_ms %u , create time: %lld "
                 "max_send_use_time_ms %u pkt_msg_id_ %d",
                 entry.name.c_str(), took, static_cast<long long>(entry.create_time),
                 took > max_ack_time_ms_ ? took : max_ack_time_ms_, entry.message_id);
    }
    Pop(slot);
    if (slot == index) break;
  }
  PopSackedFromHead();
  return index;
}

// Marks one packet as received without freeing those before it, so it goes on taking up room in
// the ring until the head reaches it. The timer reference passes to the caller; a second report
// for the same packet hands back null, which tells the caller that it was dealt with before.
int RtcpAppSignalUnackedMsgList::RecvSAckTransportSn(uint16_t sn,
                                                     ReliableSignalingTimeoutMsg** timer) {
  const int index = FindIndexBySn(sn);
  if (index < 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] Reliable: FindIndexBySn is return fail index : %d , sn is %d",
               index, sn);
    return -1;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "[n_sig][relsig] recv sack sn : %d index is %d", sn,
             index);
  Entry& entry = at(index);
  entry.sacked = true;
  *timer = entry.timer;
  entry.timer = nullptr;
  // The timer was taken out above because this may pop the entry, which would release it.
  PopSackedFromHead();
  return index;
}

void RtcpAppSignalUnackedMsgList::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "[n_sig][relsig] unack msg list, reset, size=%d, head=%d, tail=%d, total msg cnt=%u, "
             "total msg time=%u",
             size_, head_, tail_, acked_count_, total_ack_time_ms_);
  // The log line above needs the old counters, so it comes before the clearing.
  for (Entry& entry : entries_) {
    if (entry.timer != nullptr) entry.timer->Release();
    entry = Entry();
  }
  // These two values mean an empty ring: the oldest slot, head_ + 1, is then also the tail.
  head_ = 0;
  tail_ = 1;
  size_ = 0;
  max_ack_time_ms_ = 0;
  acked_count_ = 0;
  total_ack_time_ms_ = 0;
}

// The layer.

RtcpAppSignalReliable::~RtcpAppSignalReliable() = default;

void RtcpAppSignalReliable::ReleaseTimer(ReliableSignalingTimeoutMsg* timer) {
  if (timer != nullptr) timer->Release();
}

int RtcpAppSignalReliable::SendDataByCallback(const uint8_t* data, size_t length, int param,
                                              const std::string& name, uint16_t message_id) {
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] reliable: Internal dtls_transport not created in "
               "OnymaSignalReliable::SendDataCallback");
    return -1;
  }
  return callback_->SendDataForSignalReliable(data, length, param, name, message_id);
}

void RtcpAppSignalReliable::RecvOnDataCallback(const uint8_t* data, size_t length) {
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] reliable: Internal dtls_transport not created in "
               "OnymaSignalReliable::SendDataCallback");
    return;
  }
  callback_->OnRecvData(data, length);
}

void RtcpAppSignalReliable::MsgAckedCallback(uint16_t sn) {
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] reliable: Internal dtls_transport not created in "
               "OnymaSignalReliable::MsgAckedCallback");
    return;
  }
  callback_->OnMsgAcked(sn);
}

// Packets of version 2, and those too short to have a version byte to test, go out unchanged.
// Others get four zero bytes after the version byte, which SendOneMessage then fills in: 24 bytes
// become 28 and the length field becomes 28 / 4 - 1 = 6. The packet size should be a multiple of 4
// for that field to be exact.
int RtcpAppSignalReliable::SendMsgForReliable(const uint8_t* packet, size_t length,
                                              uint8_t reliable, int param, const std::string& name,
                                              uint16_t message_id, bool quiet) {
  if (packet == nullptr) return -1;
  if (length < kMinPacket || packet[kVersionOffset] == kVersion2) {
    if (length >= kMinPacket) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, name.c_str(),
                 "[n_sig][relsig][inv:%s][send] version2 msg msgid %d data len %d", name.c_str(),
                 message_id, static_cast<int>(length));
    }
    return SendDataByCallback(packet, length, param, name, message_id);
  }
  rtc::BufferT<uint8_t> framed(size_t{0}, length + kHeaderBytes);
  framed.AppendData(packet, kVersionOffset + 1);
  static const uint8_t kZeros[kHeaderBytes] = {0, 0, 0, 0};
  framed.AppendData(kZeros, kHeaderBytes);
  framed.AppendData(packet + kVersionOffset + 1, length - kVersionOffset - 1);
  SetRtcpLength(framed.data(), framed.size() / 4 - 1);
  return SendOneMessage(std::move(framed), reliable, param, name, message_id, quiet);
}

// With reliable 0 the packet is sent once and forgotten, and its number stays 0. A value of 1 sets
// 0x10, the bit the receiver tests. A reliable packet returns 0 even if it was only queued, and
// param is not passed on for it.
int RtcpAppSignalReliable::SendOneMessage(rtc::BufferT<uint8_t> packet, uint8_t reliable, int param,
                                          const std::string& name, uint16_t message_id,
                                          bool quiet) {
  uint8_t* p = packet.data();
  p[kFlagsOffset] |= static_cast<uint8_t>(reliable << 4);
  p[kFlagsOffset + 1] = 0;
  if (reliable == 0) {
    if (!quiet) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, name.c_str(),
                 "[n_sig][relsig][inv:%s][send][firsd] send unreliable msgid %d ", name.c_str(),
                 message_id);
    }
    return SendDataByCallback(p, packet.size(), param, name, message_id);
  }
  const uint32_t unacked = static_cast<uint32_t>(unacked_.size());
  if (unacked > counters_.max_unacked) counters_.max_unacked = unacked;
  ++counters_.sent;
  // The number is taken before it is known whether there is room, so a queued packet keeps its
  // place in the order the peer delivers. It wraps from 65535 to 0.
  const uint16_t sn = next_sn_++;
  WriteU16(p + kSnOffset, sn);
  if (unacked_.size() < RtcpAppSignalUnackedMsgList::kMaxUnacked) {
    if (SendAndTrack(packet, sn, message_id, name, quiet)) return 0;
    NETSDK_LOG(kSource, kNetsdkLogInfo, name.c_str(),
               "[n_sig][relsig][send] failed, cache it. msgid %d sn %d", message_id, sn);
  } else {
    NETSDK_LOG(kSource, kNetsdkLogInfo, name.c_str(),
               "[n_sig][relsig][inv:%s][send] cache sig msgid %d sn %d", name.c_str(), message_id,
               sn);
  }
  Unsent unsent;
  unsent.packet = std::move(packet);
  unsent.sn = sn;
  unsent.time = QivnetNowMillis();
  unsent.name = name;
  unsent.message_id = message_id;
  unsent_.push_back(std::move(unsent));
  return 0;
}

bool RtcpAppSignalReliable::SendAndTrack(const rtc::BufferT<uint8_t>& packet, uint16_t sn,
                                         uint16_t message_id, const std::string& name, bool quiet) {
  const int index = unacked_.AddSignalMsg(packet.data(), packet.size(), sn, message_id, name);
  if (index < 0) return false;
  if (!quiet) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, name.c_str(),
               "[n_sig][relsig][inv:%s][send][firsd] send msgid %d sn %d", name.c_str(), message_id,
               sn);
  }
  // The timer is in place before the send, which may re-enter the layer.
  ReliableSignalingTimeoutMsg* timer = ReliableSignalingTimeoutMsg::Create(sn, message_id);
  RtcpAppSignalUnackedMsgList::Entry& entry = unacked_.at(index);
  entry.timer = timer;
  // Without a handler the packet is still tracked, but nothing triggers a resend.
  if (handler_ != nullptr) handler_->SendMsgDelayedMs(timer, kFirstDelayMs);
  // The result is ignored on purpose of the design here: a failed send looks like a lost packet
  // and is repeated by the timer.
  SendDataByCallback(packet.data(), packet.size(), 0, name, message_id);
  return true;
}

// Sends the packet again and arms a fresh timer in place of the old one. There is no limit on the
// number of resends: they go on until an acknowledgement or a Reset removes the entry. If the
// packet has already gone, the new timer is released and nothing is sent.
void RtcpAppSignalReliable::TransactionTimeout(uint16_t sn, uint16_t message_id) {
  ReliableSignalingTimeoutMsg* timer = ReliableSignalingTimeoutMsg::Create(sn, message_id);
  const bool is_header = unacked_.CheckIsUackQueueHeader(sn);
  const int index = unacked_.FindIndexBySn(sn);
  if (index < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig][inv:%s][send][resend] find msg failed msgid %d sn %d", "",
               message_id, sn);
    timer->Release();
    return;
  }
  RtcpAppSignalUnackedMsgList::Entry& entry = unacked_.at(index);
  ++entry.resend_count;
  ReleaseTimer(entry.timer);
  entry.timer = timer;
  const int32_t resend_count = entry.resend_count;
  NETSDK_LOG(kSource, kNetsdkLogInfo, entry.name.c_str(),
             "[n_sig][relsig][inv:%s][send][resend] msgid %d sn %d is_header %d resend count %d "
             "delay time %lld",
             entry.name.c_str(), entry.message_id, sn, is_header ? 1 : 0, resend_count,
             static_cast<long long>(QivnetNowMillis() - entry.create_time));
  ++counters_.resent;
  if (static_cast<uint32_t>(resend_count) > counters_.max_resend_count) {
    counters_.max_resend_count = static_cast<uint32_t>(resend_count);
  }
  if (handler_ != nullptr) {
    // The head gets 100, 200, 200 ms for its first resends, others 100, 200, 400 and on up to
    // 3200.
    const int limit = is_header ? kHeadMaxDelayIndex : kMaxDelayIndex;
    handler_->SendMsgDelayedMs(timer, kResendDelaysMs[resend_count < limit ? resend_count : limit]);
  }
  // Copied and sent last: the send may re-enter the layer and move the ring.
  const rtc::BufferT<uint8_t> packet(entry.packet.data(), entry.packet.size());
  const std::string name = entry.name;
  SendDataByCallback(packet.data(), packet.size(), 0, name, entry.message_id);
}

// Sorts incoming packets: acknowledgements go to the sending side, packets without the version-3
// header pass through untouched, and numbered ones are delivered, stored or dropped. A numbered
// packet is answered with an acknowledgement even when it is dropped, since the peer would
// otherwise keep resending it.
void RtcpAppSignalReliable::OnReceiveData(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length == 0) return;
  if (length >= 2 && packet[1] == kRtcpAppType && (packet[0] & 0x1F) == kAckSubType) {
    AckMsgProcess(packet, length);
    return;
  }
  if (length < 2 || packet[1] != kRtcpAppType || length < kMinPacket ||
      packet[kVersionOffset] == kVersion2) {
    RecvOnDataCallback(packet, length);
    return;
  }
  const uint8_t version = packet[kVersionOffset];
  if (version != kVersion3 || length < kMinReliablePacket) {
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] this is not support version,version=%d", version);
    return;
  }
  if ((packet[kFlagsOffset] & kReliableFlag) == 0) {
    RecvDeleteReliableHeadThenCallback(packet, length, false, 0);
    return;
  }
  ++counters_.received;
  const uint16_t sn = ReadU16(packet + kSnOffset);
  // Whatever happens to the packet next, it has arrived and no longer counts as missing.
  nacks_.remove_if([sn](const Nack& nack) { return nack.sn == sn; });
  AckItems items;
  uint16_t ack_sn = sn;
  if (sn == expected_sn_) {
    RecvDeleteReliableHeadThenCallback(packet, length, true, sn);
    ++expected_sn_;
    // The packet may have closed a gap. With 5 expected and 6 and 7 stored, the arrival of 5
    // delivers all three and 8 is expected next. The acknowledgement still names 5, which suffices
    // because 6 and 7 were selectively acknowledged when they were stored.
    while (!stored_.empty() && stored_.front().sn == expected_sn_) {
      Stored next = std::move(stored_.front());
      stored_.pop_front();
      const uint32_t waited = static_cast<uint32_t>(QivnetNowMillis() - next.time);
      if (waited > counters_.max_store_wait_ms) counters_.max_store_wait_ms = waited;
      RecvDeleteReliableHeadThenCallback(next.packet.data(), next.packet.size(), true, next.sn);
      ++expected_sn_;
    }
  } else if (static_cast<uint16_t>(sn - expected_sn_) > kMaxAhead) {
    // Covers packets too far ahead and also old ones, since the distance is unsigned: with 10
    // expected, a repeated 9 is 65535 away. Answering with the last number delivered lets the
    // sender drop its copy.
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] reliable recv msg sn is not match: %d, expect is %d", sn,
               expected_sn_);
    SendAckMsg(static_cast<uint16_t>(expected_sn_ - 1), AckItems());
    ++counters_.dropped;
    return;
  } else {
    RecvUnConsecutiveSnMsg(packet, length, sn, &items);
    // The cumulative part must stop before the gap; the early packet is reported by the sack item
    // alone.
    ack_sn = static_cast<uint16_t>(expected_sn_ - 1);
  }
  // Set after the out-of-order handling, which measures the gap from the previous arrival.
  last_received_sn_ = sn;
  SendAckMsg(ack_sn, items);
}

// Undoes the framing of SendMsgForReliable by leaving out bytes 13 to 16. A packet of 28 bytes
// becomes 24, and its length field 28 / 4 - 2 = 5. The length must be at least 17, which
// OnReceiveData checks, or the subtraction would wrap.
void RtcpAppSignalReliable::RecvDeleteReliableHeadThenCallback(const uint8_t* packet, size_t length,
                                                               bool reliable, uint16_t sn) {
  rtc::BufferT<uint8_t> plain(size_t{0}, length);
  plain.AppendData(packet, kVersionOffset + 1);
  plain.AppendData(packet + kVersionOffset + 1 + kHeaderBytes,
                   length - kVersionOffset - 1 - kHeaderBytes);
  SetRtcpLength(plain.data(), length / 4 - 2);
  if (reliable) {
    NETSDK_LOG(kSource, kNetsdkLogDebug, "",
               "[n_sig][relsig] recv reliable msg, sn is %d, len is %d", sn,
               static_cast<int>(length));
  }
  RecvOnDataCallback(plain.data(), plain.size());
}

// Keeps an early packet in stored_, which stays sorted by number, and fills items with what the
// acknowledgement should say. A repeat is not stored twice but is reported again, in case the
// earlier acknowledgement was lost.
void RtcpAppSignalReliable::RecvUnConsecutiveSnMsg(const uint8_t* packet, size_t length,
                                                   uint16_t sn, AckItems* items) {
  std::vector<uint16_t> sack_before;
  bool placed = false;
  for (auto it = stored_.begin(); it != stored_.end(); ++it) {
    if (it->sn == sn) {
      ++counters_.dropped;
      placed = true;
      break;
    }
    // The signed difference keeps the order right across the wrap: a stored 2 comes after 65535
    // because the difference is 3. At exactly 0x8000 both directions are equally far, so the plain
    // values decide.
    const uint16_t diff = static_cast<uint16_t>(it->sn - sn);
    const bool after = diff == 0x8000 ? it->sn > sn : static_cast<int16_t>(diff) >= 0;
    if (after) {
      Stored stored;
      stored.packet.SetData(packet, length);
      stored.sn = sn;
      stored.time = QivnetNowMillis();
      stored_.insert(it, std::move(stored));
      placed = true;
      break;
    }
    // Packets more than 8 below sn are left out, which keeps the bit computed further down within
    // 0 to 7.
    if (static_cast<uint16_t>(sn - it->sn) <= kMaxSackDistance) sack_before.push_back(it->sn);
  }
  if (!placed) {
    Stored stored;
    stored.packet.SetData(packet, length);
    stored.sn = sn;
    stored.time = QivnetNowMillis();
    stored_.push_back(std::move(stored));
  }
  if (stored_.size() > counters_.max_stored) {
    counters_.max_stored = static_cast<uint32_t>(stored_.size());
  }

  sack_before.push_back(sn);
  items->has_sack = true;
  items->sack_start = sack_before.front();
  items->sack_mask = 0;
  for (size_t i = 1; i < sack_before.size(); ++i) {
    // With 5 and 6 stored and 8 arriving, the start is 5, 6 sets bit 0 and 8 sets bit 2, so the
    // mask is 5.
    const int bit = static_cast<uint16_t>(sack_before[i] - items->sack_start) - 1;
    items->sack_mask = static_cast<uint8_t>(items->sack_mask | (1u << bit));
  }

  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "[n_sig][relsig] RtcpAppSignalReliable create nack, last recv sn is : %d ,now "
             "trans_sn: %d",
             last_received_sn_, sn);
  // Counts the numbers skipped since the last arrival. After 4, the arrival of 8 leaves 3 missing,
  // so the nack starts at 5 with mask 3 for 6 and 7. A single gap is not requested and is left to
  // the sender's timer. A packet from before the last arrival wraps to a large count and requests
  // nothing.
  const int missing = static_cast<uint16_t>(sn - last_received_sn_ - 1);
  if (missing >= 2 && missing <= kMaxNackRun) {
    const int64_t now = QivnetNowMillis();
    for (int i = 0; i < missing; ++i) {
      nacks_.push_back(Nack{static_cast<uint16_t>(last_received_sn_ + 1 + i), 1, now});
    }
    items->has_nack = true;
    items->nack_start = static_cast<uint16_t>(last_received_sn_ + 1);
    items->nack_mask = 0;
    for (int i = 1; i < missing; ++i) {
      items->nack_mask = static_cast<uint16_t>(items->nack_mask | (1u << (i - 1)));
    }
  }
}

// Builds the packet on the stack: 16 fixed bytes, an optional 3-byte sack, a nack count of 0 or 1
// and an optional 4-byte nack. With both items that is 24 bytes, exactly the buffer; with neither,
// 17 bytes padded to 20, the padding being 0xFF. It is neither numbered nor tracked: if it is
// lost, the peer resends and is answered again.
void RtcpAppSignalReliable::SendAckMsg(uint16_t ack_sn, const AckItems& items) {
  uint8_t ack[24];
  memset(ack, 0xFF, sizeof(ack));
  ack[0] = 0x80 | kAckSubType;
  ack[1] = kRtcpAppType;
  memset(ack + 4, 0, 4);
  memcpy(ack + 8, "ACK", 4);
  ack[12] = kVersion3;
  ack[13] =
      static_cast<uint8_t>((items.has_sack ? kSackFlag : 0) | (items.has_nack ? kNackFlag : 0));
  WriteU16(ack + 14, ack_sn);
  size_t size = 16;
  if (items.has_sack) {
    WriteU16(ack + size, items.sack_start);
    ack[size + 2] = items.sack_mask;
    size += kSackItemSize;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] RtcpAppSignalReliable create ACK have_sack: start: %d, bitmask: %d",
               items.sack_start, items.sack_mask);
  }
  if (items.has_nack) {
    ack[size] = 1;
    WriteU16(ack + size + 1, items.nack_start);
    WriteU16(ack + size + 3, items.nack_mask);
    size += 1 + kNackItemSize;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] RtcpAppSignalReliable create ACK have_nack: start: %d , bitmask: "
               "%d",
               items.nack_start, items.nack_mask);
  } else {
    ack[size] = 0;
    size += 1;
  }
  const size_t padded = (size + 3) / 4 * 4;
  SetRtcpLength(ack, padded / 4 - 1);
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "[n_sig][relsig][send] ack ack_sn:%d have_sack:%d sack_start_sn:%d sack_bitmask: %d "
             "have_nack:%d nack_start_sn:%d nack_bitmask:%d",
             ack_sn, items.has_sack ? 1 : 0, items.sack_start, items.sack_mask,
             items.has_nack ? 1 : 0, items.nack_start, items.nack_mask);
  SendDataByCallback(ack, padded, 0, "", kAckMessageId);
}

// Handles the cumulative number first, then the sack and nack items, so that packets freed by one
// part are not looked at again by the next. An unknown cumulative number is no reason to stop,
// because the items can still carry news.
void RtcpAppSignalReliable::AckMsgProcess(const uint8_t* packet, size_t length) {
  if (length < kMinPacket) {
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] OnymaSignalReliable::AckMsgProcess: recv error msg: len[%d] is "
               "smaller than %d",
               static_cast<int>(length), static_cast<int>(kMinPacket));
    return;
  }
  const uint8_t flags = packet[kFlagsOffset];
  const uint16_t ack_sn = ReadU16(packet + 14);
  std::vector<ReliableSignalingTimeoutMsg*> timers;
  const int index = unacked_.RecvAckTransportSn(ack_sn, &timers);
  if (index < 0) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] reliable recv ack sn: %d RecvAckTransportSn ret: %d", ack_sn,
               index);
  } else {
    // The callback gets just this number, although lower ones may have been freed with it.
    MsgAckedCallback(ack_sn);
    if (callback_ != nullptr) callback_->OnAckTransportSn(ack_sn);
    for (ReliableSignalingTimeoutMsg* timer : timers) {
      // Cancelled before the release, while the pointer is still sure to be valid.
      if (handler_ != nullptr) handler_->RemoveMsg(timer);
      timer->Release();
    }
  }
  size_t sack_size = 0;
  if ((flags & kSackFlag) != 0 && length > 18) {
    sack_size = kSackItemSize;
    SackSnProcess(packet + 16, kSackItemSize);
  }
  // The items need 16 fixed bytes, the sack if present, the count byte and one 4-byte item, hence
  // 21 without a sack and 24 with one.
  if ((flags & kNackFlag) != 0 && length >= 21 + sack_size) {
    NackSnProcess(packet + 16 + sack_size, length - 16 - sack_size);
  }
  CheckUnSendMsgsWhenRecvAck();
}

void RtcpAppSignalReliable::SackSnProcess(const uint8_t* item, size_t length) {
  if (length != kSackItemSize) {
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] RtcpAppSignalReliable::SackSnProcess recv Sack , len is err : %d",
               static_cast<int>(length));
    return;
  }
  const uint16_t start = ReadU16(item);
  const uint8_t mask = item[2];
  // The pass with i at -1 stands for the start itself, which has no mask bit. Start 5 with mask 5
  // gives 5, 6 and 8.
  for (int i = -1; i < 8; ++i) {
    if (i >= 0 && (mask & (1u << i)) == 0) continue;
    const uint16_t sn = static_cast<uint16_t>(start + 1 + i);
    if (i >= 0) ++counters_.sacked;
    ReliableSignalingTimeoutMsg* timer = nullptr;
    if (unacked_.RecvSAckTransportSn(sn, &timer) < 0) continue;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "",
               "[n_sig][relsig] RtcpAppSignalReliable::SackSnProcess recv Sack sn is : %d", sn);
    // A null timer means the packet was reported before, so the callback is not told a second
    // time.
    if (timer != nullptr) {
      if (handler_ != nullptr) handler_->RemoveMsg(timer);
      MsgAckedCallback(sn);
      timer->Release();
    }
  }
}

// Sends the requested packets at once instead of waiting for their timers. The timers and resend
// counts are left as they are, so the normal schedule goes on beside this. Start 5 with mask 3
// asks for 5, 6 and 7; numbers no longer in the ring are logged and skipped.
void RtcpAppSignalReliable::NackSnProcess(const uint8_t* items, size_t length) {
  if (length < 1 + kNackItemSize) {
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] reliable NackSnProcess input len is err: %d",
               static_cast<int>(length));
    return;
  }
  const size_t count = items[0];
  // The count comes from the peer: items are read only as far as the packet goes.
  for (size_t k = 0; k < count && 1 + kNackItemSize * (k + 1) <= length; ++k) {
    const uint8_t* item = items + 1 + kNackItemSize * k;
    const uint16_t start = ReadU16(item);
    const uint16_t mask = ReadU16(item + 2);
    for (int i = -1; i < 16; ++i) {
      if (i >= 0 && (mask & (1u << i)) == 0) continue;
      const uint16_t sn = static_cast<uint16_t>(start + 1 + i);
      ++counters_.nacked;
      if (i < 0) {
        NETSDK_LOG(kSource, kNetsdkLogInfo, "",
                   "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack start sn is : "
                   "lp_start_sn %d",
                   sn);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogInfo, "",
                   "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack sn is : %d", sn);
      }
      const int index = unacked_.FindIndexBySn(sn);
      if (index < 0) {
        if (i < 0) {
          NETSDK_LOG(kSource, kNetsdkLogWarn, "",
                     "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack start sn is "
                     "%d,can not find msg.",
                     sn);
        } else {
          NETSDK_LOG(kSource, kNetsdkLogWarn, "",
                     "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack sn is : %d, "
                     "can not find msg.",
                     sn);
        }
        continue;
      }
      const RtcpAppSignalUnackedMsgList::Entry& entry = unacked_.at(index);
      // Copied because the send may re-enter the layer and free or move the entry.
      const rtc::BufferT<uint8_t> packet(entry.packet.data(), entry.packet.size());
      SendDataByCallback(packet.data(), packet.size(), 0, "", entry.message_id);
      ++counters_.resent;
    }
  }
}

// Lets out one waiting packet per acknowledgement received; its own acknowledgement then lets out
// the next. It is taken off the queue before the send, which may come back here, and put back at
// the front if the ring refuses it, so the order is kept.
void RtcpAppSignalReliable::CheckUnSendMsgsWhenRecvAck() {
  if (unacked_.size() >= RtcpAppSignalUnackedMsgList::kMaxUnacked || unsent_.empty()) return;
  Unsent next = std::move(unsent_.front());
  unsent_.pop_front();
  if (!SendAndTrack(next.packet, next.sn, next.message_id, next.name, true)) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "%s", kCheckLine);
    NETSDK_LOG(kSource, kNetsdkLogError, "",
               "[n_sig][relsig] reliable: unack msgs add msg is fail.");
    unsent_.push_front(std::move(next));
  }
}

// Both sides must restart together. If the peer still expects 500, a new packet 0 looks 65036
// ahead and is dropped. The callback and the handler stay set, so the layer can be used again at
// once.
void RtcpAppSignalReliable::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "[n_sig][relsig] reliable signal reset, trans sn=%u, recv sn=[%u, %u], unsend "
             "size=%zu, recv stor size=%zu, recv nack size=%zu",
             next_sn_, last_received_sn_, expected_sn_, unsent_.size(), stored_.size(),
             nacks_.size());
  unacked_.Reset();
  unsent_.clear();
  stored_.clear();
  nacks_.clear();
  counters_ = Counters();
  next_sn_ = 0;
  expected_sn_ = 0;
  last_received_sn_ = 0;
}

}  // namespace qivnet
