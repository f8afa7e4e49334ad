// Connects the real-time pusher plugin to the network kit: owns one kit instance, publishes
// one stream with one audio and one video track, turns the media engine's encoded packets into
// the kit's packets, and translates the kit's callbacks into the plugin's Callback. A fixed set
// of network events also goes, as text, to the engine's event monitor.
//
// Threads: the operations run on the plugin's queue; the kit's callbacks on the kit's threads.
// The stream id is atomic and the capture-delay sums sit under their own lock, since both sides
// touch them.
#ifndef PLUGINS_NETWORK_PROXY_H_
#define PLUGINS_NETWORK_PROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/pelmor_net_api_cpp/qiv_net.h"

namespace avcore {

class AudioPacket;
class VideoPacket;

struct NetworkProxyParams {
  std::string identity;  // the invocation tag of Publish
  int32_t audio_sample_rate = 0;
  int32_t audio_channels = 0;
  int32_t audio_codec = 1006;  // AAC in the kit's numbering
  int32_t video_codec = 3;     // 3 H.264, 4 HEVC
  int32_t video_bitrate_bps = 0;
  int32_t video_fps = 0;
  int32_t video_width = 0;
  int32_t video_height = 0;
};

class NetworkProxy : public qivnet::QivNetCallBack {
 public:
  // The pusher plugin's side. Calls come on the kit's threads.
  class Callback {
   public:
    virtual void OnConnectSuccess(const std::string& trace_id) = 0;
    virtual void OnConnectFailed(int code) = 0;
    virtual void LostConnection(int event_type) = 0;
    virtual void OnDnsFailed() = 0;
    virtual void OnRecoveredConnection() = 0;
    virtual void RequestKeyFrame() = 0;
    virtual void OnQosBitrateUpdate(int bitrate_bps) = 0;
    virtual void OnGetNetworkStats(const qivnet::NetStats& stats, int capture_delay_ms) = 0;

   protected:
    ~Callback() = default;
  };

  // Installs the kit's log hook at a minimum level that follows the stream logger's.
  explicit NetworkProxy(Callback* owner);
  ~NetworkProxy() override;

  // The kit's line into the stream logger (raw), by level. Always 0.
  static long LogCallback(void* user_data, unsigned level, const char* line);

  // Creates the kit's engine in streaming mode; the Create result.
  int Init(const NetworkProxyParams& params);
  // Destroys the engine; the Destory result, -1 without kit.
  int Uninit();
  // Forgets the stream and resets the engine's connection.
  void Reset();
  // Publishes `url`; the stream id (also stored), or a negative code.
  int Publish(const std::string& url);
  int UnPublish();
  // The packet's pts is in ms; `rtp_timestamp` is its RTP time in samples, -1 for the sample
  // rate x pts / 1000. The kit's WriteFrame result, -1 without stream.
  int WriteAudioFrame(const std::shared_ptr<AudioPacket>& packet, int64_t rtp_timestamp = -1);
  // `prefix` and `lead` (may be null) go before the payload; length prefixes become start codes.
  int WriteVideoFrame(const std::shared_ptr<VideoPacket>& packet, const uint8_t* prefix,
                      int prefix_length, const uint8_t* lead, int lead_length);

  int32_t stream_id() const { return stream_id_.load(); }
  const std::string& url() const { return url_; }

  // qivnet::QivNetCallBack
  void OnPublish(const qivnet::PublishResult& result, int code) override;
  void OnUnPublish(const qivnet::UnpublishResult& result, int code) override;
  void OnMediaEvents(qivnet::NetEventBase* event) override;

  // The kit's packets for a media packet (also used by the writes). A video packet also feeds
  // the capture-delay sums.
  static rtc::scoped_refptr<qivnet::Packet> BuildAudioPacket(const AudioPacket& packet,
                                                             int64_t rtp_timestamp = -1);
  rtc::scoped_refptr<qivnet::Packet> BuildVideoPacket(const VideoPacket& packet,
                                                      const uint8_t* prefix, int prefix_length,
                                                      const uint8_t* lead, int lead_length);

  // Turns length-prefixed NAL units into start-code form in place, from `data`'s start.
  static void LengthPrefixesToStartCodes(uint8_t* data, int size);

 private:
  // An event-monitor report {"netsdk": text} under `tag`; nothing for an empty tag.
  void ReportEvent(const std::string& tag, const std::string& text);
  bool CanWrite();

  std::shared_ptr<qivnet::QivNet> net_;
  Callback* const owner_;  // not owned
  NetworkProxyParams params_;
  std::atomic<int32_t> stream_id_{-1};
  std::string url_;
  std::mutex delay_mutex_;  // the two sums below
  // Wide: a host's capture clock may differ from the encoder's wall clock by years.
  int64_t capture_delay_sum_ = 0;
  uint8_t capture_delay_count_ = 0;
};

}  // namespace avcore

#endif  // PLUGINS_NETWORK_PROXY_H_
