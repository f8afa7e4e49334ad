// Interfaces that the real-time stack's lower modules call upward and the records that travel
// through them. The streams, the call and the engine implement them in their own libraries.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STREAM_INTERFACES_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STREAM_INTERFACES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {

// What travels with one outgoing RTP packet.
struct PacketOptions {
  int32_t packet_id = -1;  // -1: none
  uint8_t marker = 0;
  uint8_t payload_type = 0;
  uint8_t padding_size = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Outgoing datagrams (implemented by the engine's transport object). Both answer true when the
// datagram was handed on to the network.
class Transport {
 public:
  virtual bool SendRtp(const uint8_t* data, size_t length, const PacketOptions& options) = 0;
  virtual bool SendRtcp(const uint8_t* data, size_t length) = 0;

 protected:
  virtual ~Transport() = default;
};

// Send settings a stream hands to its RTP/RTCP module and packet histories.
struct SendStreamSettings {
  static constexpr uint8_t kResendLimitFlag = 0x01;  // a packet answers at most two NACKs

  int32_t nack_age_limit_ms = 0;  // older packets are not resent on NACK
  uint8_t flags = 0;
};

struct FrameCounts {
  uint32_t key_frames = 0;
  uint32_t delta_frames = 0;
};

// Called by the RTP sender under its statistics lock.
class FrameCountObserver {
 public:
  virtual ~FrameCountObserver() = default;
  virtual void OnFrameCounts(const FrameCounts& counts, uint32_t ssrc) = 0;
};

// Stream counters after every sent packet (the RTP sender, under its statistics lock) or every
// received one (the receive statistics, outside their stream lock).
class StreamDataCountersCallback {
 public:
  virtual ~StreamDataCountersCallback() = default;
  virtual void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) = 0;
};

// Packets rebuilt by the FEC receivers; may be called on the FEC receiver's thread.
class RecoveredPacketReceiver {
 public:
  virtual ~RecoveredPacketReceiver() = default;
  virtual void OnRecoveredPacket(const uint8_t* packet, size_t length) = 0;
  virtual void OnRestoredPacket(const uint8_t* packet, size_t length) = 0;
};

// Send-stream observers handed in the RTP/RTCP module configuration; each may be absent.
class SendBitrateObserver {
 public:
  virtual ~SendBitrateObserver() = default;
  virtual void OnSendBitrates(uint32_t total_bps, uint32_t retransmit_bps, uint32_t ssrc) = 0;
};

class SendSideDelayObserver {
 public:
  virtual ~SendSideDelayObserver() = default;
  virtual void OnSendSideDelay(int avg_delay_ms, int max_delay_ms, uint32_t ssrc) = 0;
};

class SendPacketObserver {
 public:
  virtual ~SendPacketObserver() = default;
  virtual void OnSentPacketId(uint16_t packet_id, int64_t capture_time_ms, uint32_t ssrc) = 0;
};

class OverheadObserver {
 public:
  virtual ~OverheadObserver() = default;
  virtual void OnOverheadBytes(size_t overhead_bytes_per_packet) = 0;
};

// The send-side congestion controller's observers (its nested `Observer` and
// `PacketArrivedObserver`); the call implements both.
class SendSideCongestionControllerObserver {
 public:
  virtual void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t reserved,
                                uint8_t fraction_loss, bool probing, int64_t rtt_ms,
                                int64_t bwe_period_ms) = 0;

 protected:
  virtual ~SendSideCongestionControllerObserver() = default;
};

// One packet of a transport feedback.
struct ArrivedPacket {
  uint16_t transport_sequence_number = 0;
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
};

class PacketArrivedObserver {
 public:
  // Media SSRC -> the packets of that SSRC received in one transport feedback.
  virtual void OnPacketArrive(const std::map<uint32_t, std::vector<ArrivedPacket>>& packets) = 0;

 protected:
  virtual ~PacketArrivedObserver() = default;
};

// Results of the video dynamic control; defined with it.
struct UpdateStatusResult;
struct UpdateEventResult;

// Implemented by the engine; called by the video dynamic control.
class VideoDynamicObserver {
 public:
  virtual void OnVideoStatusStrategy(uint32_t ssrc, const UpdateStatusResult& status) = 0;
  virtual void OnVideoEventStrategy(uint32_t ssrc, const UpdateEventResult& event) = 0;
  virtual void OnTriggerBWStragtegy(uint32_t ssrc) = 0;
  virtual ~VideoDynamicObserver() = default;
};

// One side of audio/video synchronisation.
class Syncable {
 public:
  struct Info {
    int64_t latest_receive_time_ms = 0;
    uint32_t latest_received_capture_timestamp = 0;
    uint32_t capture_time_ntp_secs = 0;
    uint32_t capture_time_ntp_frac = 0;
    uint32_t capture_time_source_clock = 0;  // RTP timestamp of that sender report
    int current_delay_ms = 0;
  };

  virtual ~Syncable() = default;
  virtual int id() const = 0;
  virtual std::optional<Info> GetInfo() const = 0;
  virtual uint32_t GetPlayoutTimestamp() const = 0;
  virtual void SetMinimumPlayoutDelay(int delay_ms) = 0;
};

}  // namespace rtcore_qos

namespace zamo_qos {

// First published and received packets and frames; implemented by the engine.
class StatEventCallback {
 public:
  virtual ~StatEventCallback() = default;
  virtual void OnPubVideoFirstPacket(int64_t elapsed_ms, uint32_t ssrc) = 0;
  virtual void OnPubVideoFirstFrame(int64_t elapsed_ms, uint32_t ssrc) = 0;
  // The first received video frame.
  virtual void OnSubVideoFirstFrame(int64_t elapsed_ms, uint32_t ssrc) = 0;
  // Audio: the first published frame and packet, the first received packet and decoded frame.
  virtual void OnPubAudioFirstFrame(int64_t /*elapsed_ms*/, uint32_t /*ssrc*/) {}
  virtual void OnPubAudioFirstPacket(int64_t /*elapsed_ms*/, uint32_t /*ssrc*/) {}
  virtual void OnSubAudioFirstPacket(int64_t /*elapsed_ms*/, int64_t /*time_ms*/,
                                     uint32_t /*ssrc*/) {}
  virtual void OnSubAudioFirstFrame(int64_t /*elapsed_ms*/, uint32_t /*ssrc*/) {}
};

struct VideoFirstPacketInfo {
  uint8_t payload_type = 0;
  int32_t elapsed_ms = 0;  // since the stream was created
  int64_t first_packet_time_ms = 0;
  int64_t first_key_packet_time_ms = 0;  // 0 for the first packet
};

// First received video packet and key packet; implemented by the engine.
class VideoPacketCallback {
 public:
  virtual ~VideoPacketCallback() = default;
  virtual void OnFirstPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) = 0;
  virtual void OnFirstKeyPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) = 0;
};

}  // namespace zamo_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STREAM_INTERFACES_H_
