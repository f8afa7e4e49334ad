// What the QoS plugin sees of its QoS handler, and what the handler hands back to the plugin.
// The plugin owns one QosInterface, calls it only on its own thread, and sets `callback`
// right after construction. The handler calls the QosCallback from the plugin thread and from
// the QoS engine's threads; every callback only builds a message and posts it (0, or -1 when
// the post was refused).
#ifndef NETSDK_QOS_QIVRTC_QOS_QOS_INTERFACE_H_
#define NETSDK_QOS_QIVRTC_QOS_QOS_INTERFACE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_records.h"

namespace qivnet {

class AVFirstEvent;
class AudioEncodingStrategy;
class AudioPacket;
class NetEventBase;
class NetStats;
class RtpPacket;
class StreamRequestMsg;
class StreamUpdateMsg;
class VideoEncodingEventStrategy;
class VideoEncodingStatusStrategy;
class VideoPacket;

// What the external video decoder reports for a pulled frame; ownership passes to the handler.
struct VideoDecodedResult {
  int32_t result = 0;
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi = 0;
  uint8_t send_rpsi = 0;
  uint8_t hardware_decoding = 0;
  int32_t decode_cost_ms = 0;
  uint16_t picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t value = 0;
  uint8_t complete = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
};

// Implemented by the QoS plugin. Events pass with ownership; buffers, packets and records are
// borrowed for the call (the callee adds its own reference to keep one).
class QosCallback {
 public:
  virtual ~QosCallback() = default;
  virtual int OnAudioStrategy(std::unique_ptr<AudioEncodingStrategy> event) = 0;
  virtual int OnVideoStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> event) = 0;
  virtual int OnVideoEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) = 0;
  // A received, decoded or passed-through media packet of a subscribed track.
  virtual int OnSendAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc,
                                int32_t stream_id, const std::string& track_label) = 0;
  virtual int OnSendVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc,
                                int32_t stream_id, const std::string& track_label) = 0;
  // One outgoing RTCP or RTP packet for the transport.
  virtual int OnSendRtcpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) = 0;
  virtual int OnSendRtpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) = 0;
  virtual int OnMediaStreamEvent(std::unique_ptr<AVFirstEvent> event) = 0;
  // A notification for the server.
  virtual int OnNotifySend(QosMsgParamBase* record) = 0;
  virtual int OnMediaStats(std::unique_ptr<NetStats> event) = 0;
  // Network-change mode 0 to 4.
  virtual int OnNetChange(int32_t mode) = 0;
  // An event about the connection for the engine's host (a publish stream's server that
  // stopped reporting on it).
  virtual int OnConnectionEvent(std::unique_ptr<NetEventBase> event);
};

// The QoS handler. Every operation runs on the QoS plugin's thread.
class QosInterface {
 public:
  virtual ~QosInterface() = default;

  // The factory that makes the decoder of every receive audio track added later; null allowed.
  virtual void SetAudioDecoderFactory(AudioDecoderFactory* factory) = 0;

  // Streams: the tracks of the message's stream parameters with the message's header
  // extensions; `tag` is the log tag of every line the operation writes.
  virtual void AddReceiveStream(const StreamRequestMsg& msg, const std::string& tag) = 0;
  virtual void AddSendStream(const StreamRequestMsg& msg, const std::string& tag) = 0;
  virtual void UpdateReceiveStream(const StreamUpdateMsg& msg, const std::string& tag) = 0;
  virtual void UpdateSendStream(const StreamUpdateMsg& msg, const std::string& tag) = 0;
  virtual void RemoveReceiveStream(const std::string& url, const std::string& tag) = 0;
  virtual void RemoveSendStream(const std::string& url, const std::string& tag) = 0;

  // Encoded frames to publish, by the track's SSRC or by stream id and track label. A null
  // packet is dropped.
  virtual void AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc) = 0;
  virtual void AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc) = 0;
  virtual void AddVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, int32_t stream_id,
                              const std::string& track_label) = 0;
  virtual void AddAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, int32_t stream_id,
                              const std::string& track_label) = 0;

  // Received RTP and RTCP.
  virtual void AddRtp(avbase::ReferCountedObject<RtpPacket>* packet) = 0;
  // A server notification (Upstream, DownStream, ModifyCodec or SubInfo record).
  virtual void OnReceivedNotify(QosMsgParamBase* param) = 0;
  virtual void AddRtcp(avbase::ReferCountedObject<avbase::Buffer>* buffer) = 0;

  // Called on every timer tick: pulls received media, reports statistics, ages the cache.
  virtual void Process() = 0;

  // No extension: always null.
  virtual void* GetExtension() { return nullptr; }

  // Decoded media of a receive track; null when the engine has none. The caller holds the one
  // reference of the result.
  virtual avbase::ReferCountedObject<AudioPacket>* PullAudioPacket(uint32_t ssrc) = 0;
  virtual avbase::ReferCountedObject<VideoPacket>* PullVideoPacket(uint32_t ssrc) = 0;
  virtual void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) = 0;

  virtual void SetQosConfig(const QosConfig& config) = 0;
  virtual void SetUserConfig(UserConfig config) = 0;
  // `value`: the engine's API-event payload (see zamo_on_api_event).
  virtual void OnUserEvent(uint32_t type, void* value) = 0;
  virtual void SetPerfConfig(uint64_t value) = 0;

  // Removes every stream from the engine and forgets them; handle, configuration, callbacks
  // and factory stay.
  virtual void Reset() = 0;

  // A flag of 1 means the host pulls that medium itself, so Process leaves it alone.
  void SetMediaReadMode(uint8_t audio_read, uint8_t video_read);

  // Set by the plugin right after construction; read by the engine's threads.
  std::atomic<QosCallback*> callback{nullptr};

 protected:
  AudioDecoderFactory* audio_decoder_factory_ = nullptr;  // not owned
  uint8_t audio_read_ = 0;
  uint8_t video_read_ = 0;
};

}  // namespace qivnet

#endif  // NETSDK_QOS_QIVRTC_QOS_QOS_INTERFACE_H_
