// Makes signaling packets travel reliably and in order over the lossy media transport. Outgoing
// version-3 packets get a 4-byte reliability header with a 16-bit transport sequence number;
// reliable ones are kept (at most 256 unacknowledged, the rest wait in order) and resent on a
// timer that starts at 50 ms and doubles to 3200 ms (200 ms for the oldest packet) until an
// acknowledgement arrives. Incoming reliable packets are acknowledged (cumulative, SACK and
// NACK items), delivered in sequence order, early ones stored and duplicates dropped.
//
// Works on raw packet bytes only. Not thread-safe: every call comes from the owner's thread.
// Timers are the owner's: the layer asks for them through MsgHandler and the owner calls
// TransactionTimeout when one falls due.
#ifndef NETSDK_SIGNALING_NUBO_RTCP_APP_SIGNAL_RELIABLE_H_
#define NETSDK_SIGNALING_NUBO_RTCP_APP_SIGNAL_RELIABLE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"

namespace qivnet {

// The timer token of one resend; made as avbase::ReferCountedObject (see Create).
class ReliableSignalingTimeoutMsg : public Msg, public avbase::ReferCountInterface {
 public:
  // Schedules and cancels timer messages; implemented by the layer's owner.
  class MsgHandler {
   public:
    // Keeps its own reference until the message falls due or is removed.
    virtual void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) = 0;
    virtual void RemoveMsg(ReliableSignalingTimeoutMsg* msg) = 0;

   protected:
    ~MsgHandler() = default;
  };

  // A new message holding one reference for the caller.
  static ReliableSignalingTimeoutMsg* Create(uint16_t sn, uint16_t message_id);

  int64_t due_time = 0;
  uint16_t sn = 0;
  uint16_t message_id = 0;

 protected:
  ReliableSignalingTimeoutMsg(uint16_t sn_value, uint16_t id)
      : Msg(-1), sn(sn_value), message_id(id) {}
  ~ReliableSignalingTimeoutMsg() override = default;
};

class RtcpAppSignalReliableCallback {
 public:
  virtual ~RtcpAppSignalReliableCallback() = default;
  // Sends one packet; 0 on success.
  virtual int SendDataForSignalReliable(const uint8_t* data, size_t length, int param,
                                        const std::string& name, uint16_t message_id) = 0;
  // An in-order packet without the reliability header, for the container.
  virtual bool OnRecvData(const uint8_t* data, size_t length) = 0;
  virtual void OnMsgAcked(uint16_t sn) = 0;
  virtual void OnAckTransportSn(uint16_t sn) = 0;
};

// The ring of sent, unacknowledged reliable packets: the used slots lie strictly between head
// and tail, so 256 of the 258 are usable.
class RtcpAppSignalUnackedMsgList {
 public:
  static constexpr int kSlots = 258;
  static constexpr int kMaxUnacked = 256;

  struct Entry {
    bool used = false;
    bool sacked = false;
    uint16_t sn = 0;
    rtc::BufferT<uint8_t> packet;
    int32_t resend_count = 0;
    ReliableSignalingTimeoutMsg* timer = nullptr;  // one reference, or null
    uint16_t message_id = 0;
    int64_t create_time = 0;
    std::string name;
  };

  RtcpAppSignalUnackedMsgList();
  virtual ~RtcpAppSignalUnackedMsgList();
  RtcpAppSignalUnackedMsgList(const RtcpAppSignalUnackedMsgList&) = delete;
  RtcpAppSignalUnackedMsgList& operator=(const RtcpAppSignalUnackedMsgList&) = delete;

  // The slot taken, or -1 when full.
  int AllocNewIndex();
  // Stores a copy of the packet; the slot's index, or -1.
  int AddSignalMsg(const uint8_t* packet, size_t length, uint16_t sn, uint16_t message_id,
                   const std::string& name);
  // The used slot holding `sn`, or -1.
  int FindIndexBySn(uint16_t sn) const;
  // Pops every slot up to and including the one of `sn`, then the SACK-acknowledged ones that
  // follow. Timers of the popped slots are appended to `timers` (the caller releases them).
  // The slot index found, or -1.
  int RecvAckTransportSn(uint16_t sn, std::vector<ReliableSignalingTimeoutMsg*>* timers);
  // Marks the slot of `sn` acknowledged and pops acknowledged slots from the head. Its timer,
  // if any, goes to `timer` (the caller releases it). The slot index, or -1.
  int RecvSAckTransportSn(uint16_t sn, ReliableSignalingTimeoutMsg** timer);
  // True when the oldest packet is `sn`.
  bool CheckIsUackQueueHeader(uint16_t sn) const;
  // Empties every slot, releasing packets and timer references.
  void Reset();

  Entry& at(int index) { return entries_[static_cast<size_t>(index)]; }
  int size() const { return size_; }
  int head() const { return head_; }
  int tail() const { return tail_; }

 private:
  void Pop(int index);
  void PopSackedFromHead();

  std::vector<Entry> entries_;
  int head_ = 0;
  int tail_ = 1;
  int size_ = 0;
  uint32_t max_ack_time_ms_ = 0;
  uint32_t acked_count_ = 0;
  uint32_t total_ack_time_ms_ = 0;
};

class RtcpAppSignalReliable {
 public:
  // Statistics of the layer; zeroed by Reset.
  struct Counters {
    uint32_t received = 0;
    uint32_t dropped = 0;
    uint32_t max_stored = 0;
    uint32_t max_store_wait_ms = 0;
    uint32_t max_unacked = 0;
    uint32_t sent = 0;
    uint32_t resent = 0;
    uint32_t max_resend_count = 0;
    uint32_t sacked = 0;
    uint32_t nacked = 0;
  };

  RtcpAppSignalReliable() = default;
  virtual ~RtcpAppSignalReliable();
  RtcpAppSignalReliable(const RtcpAppSignalReliable&) = delete;
  RtcpAppSignalReliable& operator=(const RtcpAppSignalReliable&) = delete;

  void SetCallback(RtcpAppSignalReliableCallback* callback) { callback_ = callback; }
  void SetTimerHandler(ReliableSignalingTimeoutMsg::MsgHandler* handler) { handler_ = handler; }

  // Sends a container packet: version 2 unchanged, version 3 with the reliability header and,
  // when reliable, kept until acknowledged. The send's result, 0 when kept or queued.
  int SendMsgForReliable(const uint8_t* packet, size_t length, uint8_t reliable, int param,
                         const std::string& name, uint16_t message_id, bool quiet);
  // Every received signaling packet.
  void OnReceiveData(const uint8_t* packet, size_t length);
  // A resend timer of `sn` fell due.
  void TransactionTimeout(uint16_t sn, uint16_t message_id);
  void Reset();

  const Counters& counters() const { return counters_; }
  int unacked_size() const { return unacked_.size(); }
  size_t unsent_size() const { return unsent_.size(); }
  size_t stored_size() const { return stored_.size(); }

 private:
  struct Unsent {
    rtc::BufferT<uint8_t> packet;
    uint16_t sn = 0;
    int64_t time = 0;
    std::string name;
    uint16_t message_id = 0;
  };
  struct Stored {
    rtc::BufferT<uint8_t> packet;
    uint16_t sn = 0;
    int64_t time = 0;
  };
  struct Nack {
    uint16_t sn = 0;
    uint16_t count = 1;
    int64_t time = 0;
  };
  struct AckItems {
    bool has_sack = false;
    uint16_t sack_start = 0;
    uint8_t sack_mask = 0;
    bool has_nack = false;
    uint16_t nack_start = 0;
    uint16_t nack_mask = 0;
  };

  int SendOneMessage(rtc::BufferT<uint8_t> packet, uint8_t reliable, int param,
                     const std::string& name, uint16_t message_id, bool quiet);
  // Stores the packet in the ring, sends it and starts its timer; false when the ring is full.
  bool SendAndTrack(const rtc::BufferT<uint8_t>& packet, uint16_t sn, uint16_t message_id,
                    const std::string& name, bool quiet);
  int SendDataByCallback(const uint8_t* data, size_t length, int param, const std::string& name,
                         uint16_t message_id);
  void RecvOnDataCallback(const uint8_t* data, size_t length);
  void MsgAckedCallback(uint16_t sn);
  void AckMsgProcess(const uint8_t* packet, size_t length);
  void SackSnProcess(const uint8_t* item, size_t length);
  void NackSnProcess(const uint8_t* items, size_t length);
  void CheckUnSendMsgsWhenRecvAck();
  void RecvDeleteReliableHeadThenCallback(const uint8_t* packet, size_t length, bool reliable,
                                          uint16_t sn);
  void RecvUnConsecutiveSnMsg(const uint8_t* packet, size_t length, uint16_t sn, AckItems* items);
  void SendAckMsg(uint16_t ack_sn, const AckItems& items);
  void ReleaseTimer(ReliableSignalingTimeoutMsg* timer);

  ReliableSignalingTimeoutMsg::MsgHandler* handler_ = nullptr;  // not owned
  std::list<Unsent> unsent_;
  RtcpAppSignalUnackedMsgList unacked_;
  std::list<Stored> stored_;  // ascending by sequence number
  std::list<Nack> nacks_;
  uint16_t expected_sn_ = 0;
  uint16_t last_received_sn_ = 0;
  RtcpAppSignalReliableCallback* callback_ = nullptr;  // not owned
  uint16_t next_sn_ = 0;
  Counters counters_;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_RTCP_APP_SIGNAL_RELIABLE_H_
