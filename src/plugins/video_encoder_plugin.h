// The video encoder plugin (id 5): takes the rendered raw frames (I420 blocks, platform pixel
// buffers, textures), hands each to the generic encoder over the dynamic encoder, and sends
// every encoded access unit, with 4-byte length prefixes and its parameter sets split off key
// frames, as a VideoPacket down its link to the pusher. It keeps the encoder statistics,
// reports queue-full and drained states, missing-encoder errors and encoder failures to the
// engine, and tells its message destination which image format to deliver.
//
// Requests and frames run on the plugin's queue ("video_encoder5_tid"); Flush,
// SetMsgDestId, GetEncoderRealtimeInfo, NotifyRealCodecEncoderUpdate and ReportEncoderError may
// come from any thread. Encoded frames and encoder events arrive on the encoder's delivery
// thread (the queue, or the platform encoder's output thread); the callback holds the plugin
// weakly and the statistics and pts records under their own mutexes. The encoder chain is torn
// down (the platform encoder's output thread joined) before its callbacks go.
#ifndef PLUGINS_VIDEO_ENCODER_PLUGIN_H_
#define PLUGINS_VIDEO_ENCODER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/pusher_records/video_encoder_records.h"
#include "common/video/video_encoder/video_encoder.h"
#include "core/plugin_interface.h"

namespace avbase {
class DynamicVideoEncoderFactory;
class GenericEncoder;
class GenericVideoEncoderCallback;
}  // namespace avbase

namespace vyx {
class VideoFrame;
}  // namespace vyx

namespace avcore {

class ImageFilter;
class SerialTaskQueue;

constexpr int32_t kVideoEncoderPluginId = 5;

// Plugin states.
constexpr int32_t MORVO_VENCODER_INITED = 0;
constexpr int32_t MORVO_VENCODER_RESET = 1;

// Image formats of the frames the plugin takes.
constexpr int32_t kEncoderInputPixelBuffer = 3;
constexpr int32_t kEncoderInputI420 = 5;
constexpr int32_t kEncoderInputTexture = 13;

// Event ids the plugin sends to its message destination.
constexpr uint64_t kEncoderEventSurfaceWindow = 3;
constexpr uint64_t kEncoderEventImplementation = 4;
// Event ids the plugin takes in MsgProcess.
constexpr uint64_t kEncoderEventForceIdr = 1;
constexpr uint64_t kEncoderEventBitrate = 2;

// Seconds between key frames for an interval given in frames: (frames + fps - 2) / fps, 0 when
// that is negative. `frame_rate` must be positive.
uint32_t KeyFrameIntervalSeconds(int32_t key_frame_interval, int32_t frame_rate);

// Statistics shared by the plugin and its callback; every access holds `mutex`.
struct EncoderStatistics {
  std::mutex mutex;
  EncoderRealtimeInfo info;
  int64_t last_refresh_ms = 0;  // wall clock; 0 not yet
};

// Refreshes the measured rate and bitrate once more than a second has passed since the last
// refresh (emptying the window counters) and returns a copy of the record.
EncoderRealtimeInfo RefreshEncoderStatistics(EncoderStatistics* statistics, int64_t now_ms);

// Enqueue times of the pictures inside the encoder, matched to the outputs by pts.
struct PtsDelayList {
  struct Record {
    int64_t enqueue_ms;
    int64_t pts_us;
  };
  // Pictures the encoder never returns would stay for ever: the oldest records go past this.
  static constexpr size_t kMaxRecords = 256;

  void Add(int64_t enqueue_ms, int64_t pts_us);
  // The enqueue time of the oldest record with this pts (removed), or -1.
  int64_t Take(int64_t pts_us, size_t* size_before);
  size_t Size();

  std::mutex mutex;
  std::deque<Record> records;
};

class VideoEncoderPlugin;

class VYXVideoEncoderCallback : public avbase::VideoEncoderCallback {
 public:
  VYXVideoEncoderCallback(const std::shared_ptr<VideoEncoderPlugin>& plugin,
                          const std::shared_ptr<SerialTaskQueue>& queue,
                          std::shared_ptr<EncoderStatistics> statistics,
                          std::shared_ptr<PtsDelayList> pts_list);

  // Wraps the frame into a VideoPacket, sends it on the link and counts it. -1 for null.
  int32_t OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override;
  void OnEncoderEvent(std::shared_ptr<avbase::VideoEncoderEventBase> event) override;

  void SetLink(std::shared_ptr<PluginLinkInfo> link);

 private:
  std::weak_ptr<VideoEncoderPlugin> plugin_;
  std::weak_ptr<SerialTaskQueue> queue_;
  std::shared_ptr<EncoderStatistics> statistics_;
  std::shared_ptr<PtsDelayList> pts_list_;
  std::mutex link_mutex_;  // the link is set on the queue and read on the delivery thread
  std::shared_ptr<PluginLinkInfo> link_;
  std::atomic<bool> param_sets_updated_{true};
  std::atomic<bool> error_reported_{false};  // a failure was sent and no frame encoded since
};

class VideoEncoderPlugin : public PluginInterface {
 public:
  // Frames pending in the queue at which the queue counts as full, and drained again.
  static constexpr int32_t kQueueFullCount = 13;
  static constexpr int32_t kQueueDrainedCount = 1;

  VideoEncoderPlugin(MicroCoreHandler* core, int32_t id);
  ~VideoEncoderPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Requests, run synchronously on the queue. 0x10003101 when the queue no longer runs.
  // 0, or 0x10003003 when no encoder can be made or the request is refused.
  int32_t InitEnc(const VideoEncoderInitReq& request);
  int32_t UnInitEnc(int32_t unused);
  // The encoder's SetRates result; 0x10003101 without an encoder; -4 for a rate below 1.
  int32_t UpdateConfigReq(int32_t bitrate_kbps, int32_t unused);
  // 1 hardware, anything else software.
  int32_t SwitchEncoderType(int32_t type);
  int32_t ForceIdr(int32_t unused);

  // Any thread.
  void Flush();
  void SetMsgDestId(int32_t id) { msg_dest_id_.store(id); }
  // While held (no transport can send), frames are dropped unencoded; the first one encoded
  // after a hold is a key frame, since the transport waits for one (as it is after a link to a
  // new destination), however soon after the encoder's last key frame.
  void SetOutputHeld(bool held);
  bool output_held() const { return output_held_.load(); }
  EncoderRealtimeInfo GetEncoderRealtimeInfo();
  void NotifyRealCodecEncoderUpdate(bool is_hard);
  // Sends event 3 with the encoder's surface window to the message destination.
  void NotifySurfaceWindow(int64_t window);
  // Sends state 0x10003006 with the encoder's error code to the engine.
  void ReportEncoderError(int32_t error);

  int32_t state() const { return state_.load(); }
  // Wall-clock milliseconds of the statistics window and the pts records.
  void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  bool has_image_filter() const { return image_filter_ != nullptr; }

 private:
  int32_t Invoke(const char* name, const std::function<int32_t()>& request);
  int32_t DoInitEnc(const VideoEncoderInitReq& request);
  int32_t DoUnInitEnc();
  int32_t DoUpdateConfigReq(int32_t bitrate_kbps);
  int32_t DoSwitchEncoderType(int32_t type);
  int32_t DoForceIdr();
  void TearDownChain();
  void CheckQueueFull();
  void SendState(int32_t code, int32_t value, int32_t value2 = 0);
  void SendEvent(uint64_t id, int32_t value1, int32_t value2, int64_t value6);
  int32_t EncoderImplementation();
  int64_t NowMs() const;
  // The encoder's picture for a rendered frame; null (after a log line) when it has none.
  std::shared_ptr<avbase::VideoFrame> ToEncoderFrame(const vyx::VideoFrame& source,
                                                     int32_t implementation);

  std::shared_ptr<PluginLinkInfo> link_;
  bool input_is_i420_ = false;
  std::atomic<int32_t> input_format_{kEncoderInputI420};  // read by the encoder's events
  std::unique_ptr<ImageFilter> image_filter_;
  std::atomic<int32_t> state_{MORVO_VENCODER_RESET};
  std::atomic<bool> queue_full_{false};
  std::atomic<int32_t> pending_data_tasks_{0};
  std::unique_ptr<avbase::DynamicVideoEncoderFactory> factory_;
  std::shared_ptr<avbase::GenericEncoder> generic_encoder_;
  std::shared_ptr<avbase::VideoEncoder> encoder_;
  std::shared_ptr<avbase::GenericVideoEncoderCallback> generic_callback_;
  std::shared_ptr<VYXVideoEncoderCallback> plugin_callback_;
  bool force_key_frame_ = false;
  std::atomic<bool> output_held_{false};
  // The next frame encoded starts the stream again with a key frame: set as a hold ends and as
  // the plugin is linked to a destination.
  std::atomic<bool> restart_stream_{false};
  std::mutex statistics_mutex_;  // guards the two members below, read from any thread
  std::shared_ptr<EncoderStatistics> statistics_;
  bool encoder_present_ = false;
  std::atomic<int32_t> msg_dest_id_{-1};
  std::shared_ptr<PtsDelayList> pts_list_ = std::make_shared<PtsDelayList>();
  std::function<int64_t()> clock_;
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_ENCODER_PLUGIN_H_
