// The engine's adaptive-bitrate decision maker. Once per monitoring tick the engine calls Check,
// which compares what the video encoder produces with what the attached RTMP pusher manages to
// send and returns one decision: a new video bitrate in kbps, a resolution step or a network
// event code. It changes nothing outside its own counters, except that it empties the pusher's
// sent-bitrate history after some decisions. No lock: every call comes from the engine queue.
#ifndef ENGINE_PUSHER_BITRATE_MONITOR_H_
#define ENGINE_PUSHER_BITRATE_MONITOR_H_

#include <cstdint>
#include <memory>

namespace avcore {
class ExternVideoPacketInfo;
struct LivePusherConfig;
class RtmpPusherPlugin;
class LumoPusherPlugin;
class VideoEncoderPlugin;
}  // namespace avcore

namespace engine {

// Decisions of BitrateMonitor::Check besides a bitrate.
constexpr int64_t kBitrateKeep = 0;
constexpr int64_t kResolutionDown = 1;
constexpr int64_t kResolutionUp = 2;
constexpr int64_t kNetworkPoor = 0x30020301;
constexpr int64_t kBitrateUncontrollable = 0x30020302;
constexpr int64_t kNetworkRecovered = 0xf0030904;
// Lumo: the transport reports no bandwidth; the network is still poor.
constexpr int64_t kLumoNoBandwidth = 0x30020304;
constexpr int64_t kLumoStillPoor = 0x30020305;

// One row of a quality mode's resolution table; bitrates in kbps.
struct ResolutionBitrate {
  int32_t level;
  int32_t min_bitrate;
  int32_t max_bitrate;
  int32_t initial_bitrate;
  int32_t fps;
};
constexpr int32_t kResolutionLevels = 7;
// The encoding sizes of the resolution levels, short side first.
struct ResolutionLevelSize {
  int32_t short_side;
  int32_t long_side;
};
extern const ResolutionLevelSize kResolutionLevelSizes[kResolutionLevels];
extern const ResolutionBitrate kResolutionBitrateTable[2][kResolutionLevels];

class BitrateMonitor {
 public:
  // What one RTMP tick reads from the pusher and the encoder.
  struct RtmpTick {
    int64_t cache = 0;           // video frames waiting to be sent
    int64_t real = 0;            // measured encoder bitrate, bps
    int64_t dst = 0;             // encoder target, kbps
    int64_t bandwidth = 0;       // sent video bitrate over the window, bps; -1 unknown
    int32_t last_send_size = 0;  // bytes the last sends left queued in the socket
    int32_t send_buffer_size = 0;
    int32_t last_send_time = 0;  // average send duration over the pusher's window, µs
    bool dropped = false;        // the pusher dropped queued frames since the last tick
    // Video bits per second the link carried since the last tick (what it delivered less the
    // audio sent); -1 unknown. Under congestion it caps the sent bitrate, which also counts
    // what the socket only queued.
    int64_t link_video = -1;
  };

  BitrateMonitor() = default;
  virtual ~BitrateMonitor() = default;

  // Takes the limits, the cache threshold, the quality mode and the encoding size; an empty
  // pointer is ignored.
  void SetConfig(const std::shared_ptr<avcore::LivePusherConfig>& config);
  // Also empties the pusher's sent-bitrate history.
  void AttachRtmpPusher(std::shared_ptr<avcore::VideoEncoderPlugin> encoder,
                        std::shared_ptr<avcore::RtmpPusherPlugin> pusher);
  // Drops the RTMP pusher: the lumo path decides from the network's QoS bitrate.
  void AttachLumoPusher(std::shared_ptr<avcore::VideoEncoderPlugin> encoder,
                        std::shared_ptr<avcore::LumoPusherPlugin> pusher);
  void DetachPushers();
  // Statistics of host-encoded video; they replace the encoder plugin's. Empty is ignored.
  void SetExternVideoPacketInfo(std::shared_ptr<avcore::ExternVideoPacketInfo> info);

  // One monitoring tick: the RTMP decision while a pusher and an encoder are attached, else 0.
  // Virtual so that the engine's tests can script decisions.
  virtual int64_t Check();
  // The RTMP decision on values already read (Check reads them from the attached plugins).
  int64_t CheckRtmp(const RtmpTick& tick);
  // One lumo tick: encoder bitrate `real` (bps) and target `dst` (kbps), QoS bitrate `bw` (bps).
  int64_t CheckLumo(int64_t real, int64_t dst, int64_t bw);

  // The table row of the size's level, or null for a size without level or another mode.
  static const ResolutionBitrate* GetResolutionInfo(int32_t quality_mode, int32_t width,
                                                    int32_t height);
  // 0..6 for a side of 192, 240, 368, 480, 544, 720 or 1088, else -1.
  static int32_t GetResolutionLevel(int32_t width, int32_t height);
  int32_t GetCurrentLevel() const { return current_level_; }
  int32_t GetMaxLevel() const { return max_level_; }

 private:
  bool OverflowSample(int32_t last_send_size, int32_t send_buffer_size);
  bool SlowSample(int32_t last_send_time_us);
  // 0 keep, kResolutionDown or kResolutionUp for a bitrate in kbps.
  int64_t AutoResolutionCheck(int64_t kbps);
  // Network-poor codes are returned only after enough indications, and once until a recovery.
  int64_t Confirm(int64_t decision);
  void ResetPusherStatistics();

  int32_t poor_count_ = 0;
  int32_t confirm_count_ = 3;
  int32_t cache_threshold_ = 20;
  int32_t max_bitrate_ = 2000000;
  int32_t min_bitrate_ = 100000;
  int32_t initial_bitrate_ = 2000000;
  int32_t bitrate_window_ = 3000000;  // µs
  int32_t ineffective_count_ = 0;
  bool poor_reported_ = false;
  std::shared_ptr<avcore::RtmpPusherPlugin> rtmp_pusher_;
  std::shared_ptr<avcore::LumoPusherPlugin> lumo_pusher_;
  int32_t last_lumo_bitrate_ = 0;
  std::shared_ptr<avcore::VideoEncoderPlugin> video_encoder_;
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_encoder_info_;
  int32_t congestion_ticks_ = 0;
  int32_t increase_ticks_ = 0;
  int32_t overflow_count_ = 0;
  int32_t send_delay_count_ = 0;
  int32_t last_drop_operations_ = 0;  // the pusher's drop count at the last tick
  int64_t last_delivered_ = -1;       // the pusher's delivered bytes at the last tick
  int64_t last_tick_us_ = 0;
  int64_t ceiling_bps_ = 0;     // what the link carried at the last decrease
  int32_t ceiling_ticks_ = 0;   // ticks left in which raises stay near it
  int32_t quality_mode_ = 0;
  int32_t max_level_ = -1;
  int32_t current_level_ = -1;
  int32_t below_min_count_ = 0;
  bool auto_resolution_ = false;
  int32_t down_count_ = 0;
  int32_t up_count_ = 0;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_BITRATE_MONITOR_H_
