// Records the network kit and its host exchange: the host's callback interface, the creation
// record, the user configuration, the signaling timing and result records, the engine's join
// record, and the interfaces of the QoS notification parameters and the audio decoders.
#ifndef NETSDK_COMMON_NETSDK_RECORDS_H_
#define NETSDK_COMMON_NETSDK_RECORDS_H_

#include <cstdint>
#include <map>
#include <string>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/stream_param.h"

namespace qivnet {

class AudioPacket;
class NetEventBase;
class VideoPacket;

// Timing of one signaling exchange; all zero in requests.
class SignalCommonStatus {
 public:
  virtual ~SignalCommonStatus() = default;
  // "sst=..&set=..&sct=..&stc=..".
  std::string ToString() const;

  int64_t sst = 0;   // start, ms
  int64_t set = 0;   // end, ms
  int64_t sct = 0;   // cost: set - sst
  uint32_t stc = 0;  // times the request was sent
};

struct PublishResult {
  // "code=..&param={<stream text>}&<status text>".
  std::string ToString(int code) const;

  std::string inv;
  StreamParam param;
  SignalCommonStatus status;
};

struct UnpublishResult {
  // "code=..&stream_id=..&<status text>".
  std::string ToString(int code) const;

  std::string inv;
  int32_t stream_id = -1;
  SignalCommonStatus status;
};

struct MobilityResult {
  std::string domain;
  std::string session_id;
  std::string nonce;
  SignalCommonStatus status;
};

// Called by the engine for every received video packet.
class VideoPacketCallback {
 public:
  virtual void OnVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                             avbase::ReferCountedObject<VideoPacket>* packet) = 0;
  virtual ~VideoPacketCallback() = default;
};

// Called by the engine for every received audio packet.
class AudioPacketCallback {
 public:
  virtual void OnAudioPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                             avbase::ReferCountedObject<AudioPacket>* packet) = 0;
  virtual ~AudioPacketCallback() = default;
};

// What the engine offers for received media: hands packets on to the host's callbacks.
class StreamDelegateCallback {
 public:
  virtual ~StreamDelegateCallback() = default;
  virtual void OnStreamDelegateNotify() {}
  // 0, or -1 when refused.
  virtual int SendVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                              avbase::ReferCountedObject<VideoPacket>* packet) = 0;
  virtual int SendAudioPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                              avbase::ReferCountedObject<AudioPacket>* packet) = 0;
};

// The host's side: results, events and received media. Every method has an empty default.
class QivNetCallBack {
 public:
  virtual ~QivNetCallBack() = default;
  virtual void OnSubscribe(const PublishResult& result, int code) { (void)result, (void)code; }
  virtual void OnSubscribeUpdate(const PublishResult& result, int code) {
    (void)result, (void)code;
  }
  virtual void OnUnSubscribe(const UnpublishResult& result, int code) { (void)result, (void)code; }
  virtual void OnPublish(const PublishResult& result, int code) { (void)result, (void)code; }
  virtual void OnPublishUpdate(const PublishResult& result, int code) { (void)result, (void)code; }
  virtual void OnUnPublish(const UnpublishResult& result, int code) { (void)result, (void)code; }
  // The event lives only during the call.
  virtual void OnMediaEvents(NetEventBase* event) { (void)event; }
  virtual void OnMobility(const MobilityResult& result) { (void)result; }
  virtual void OnVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                             avbase::ReferCountedObject<VideoPacket>* packet) {
    (void)stream_id, (void)track_label, (void)ssrc, (void)packet;
  }
  virtual void OnAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet) { (void)packet; }
};

// The creation record of the network kit.
struct NetSdkConfig {
  void* user_data = nullptr;
  QivNetCallBack* callback = nullptr;  // not owned
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  int32_t int1 = 0;
  std::string text5;
  int32_t int2 = 0;
  std::string text6;
  std::map<std::string, std::string> options;
  uint8_t stream_mode = 0;  // 0 streaming (push), else communication
};

// The host's user configuration, passed by value.
struct UserConfig {
  int32_t type = 0;  // 1 client, 2 audio, 3 streaming mode, 4 compatibility flag
  int32_t profile = 0;
  int32_t client_role = 0;
  uint8_t mode = 0;
  uint8_t amd = 0;
  uint8_t dtx = 0;
  uint8_t engine_mode = 0;
  uint8_t compatibility = 0;
  int32_t stream_mode_value = 0;
};

// The engine's join record, carried to signaling whole.
struct JoinInfo {
  std::string app_id;
  std::string channel_id;
  std::string user_id;
  std::string nonce;
  uint64_t timestamp = 0;
  std::string session_id;
  std::string url;
  std::string slb_address;
  std::string version;
  // Read by the engine only: the QoS plugin's constructor value and the configuration map.
  int32_t qos_option = 0;
  std::map<std::string, std::string> options;
};

// Reference-counted parameter of a QoS notification; the kinds derive from it.
class QosMsgParamBase : public avbase::ReferCountInterface {
 public:
  void AddRef() override {}
  int Release() override { return 0; }

  // 1 upstream, 2 downstream, 3 modify codec, 4 sub info.
  int32_t kind = 0;
  // Filled only by records sent to the server.
  uint32_t ssrc = 0;
  uint8_t need_ack = 0;

 protected:
  ~QosMsgParamBase() override = default;
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Decodes `input` into `output` (payload size and its two output fields); 0 on success.
  virtual int Decode(AudioPacket* input, AudioPacket* output, int flags) = 0;
};

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;
  // A decoder for the track, or null. The caller owns it.
  virtual AudioDecoder* CreateDecoder(int32_t codec, int32_t sample_rate, int32_t value,
                                      int32_t channels) = 0;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_NETSDK_RECORDS_H_
