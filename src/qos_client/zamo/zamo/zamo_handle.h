// The QoS engine handle: what zamo_create builds and zamo_destroy frees. Shared by the engine's
// source files only; the bridge sees the handle as opaque (zamo_api.h).
//
// Locks: `pub_mutex` guards the send maps and every operation on send streams, `sub_mutex` the
// receive maps and receive streams (both recursive: the distribution pass takes `pub_mutex`
// again inside a publish-list update; when both are needed `pub_mutex` is released before
// `sub_mutex` is taken). `net_mutex` guards `net_estimate` and is held only to copy it. The
// track table of `call_config` has its own mutex, taken inside `pub_mutex`. The callback pairs
// are swapped under their slot's own lock, so registering never races a delivery.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_HANDLE_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qos_client/zamo/components/congestion_control/qos_bandwidth_allocator.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/zamo/zamo_api.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {
class AudioReceiveStream;
class AudioSendStream;
class CalulateNetWorkIsOK;
class Call;
class CallThreads;
class RtpTransportControllerSend;
class VideoReceiveStream;
class VideoSendStream;
}  // namespace rtcore_qos

namespace zamo_qos {
class NetworkObserver;
class NotifyCallbackImpl;
class StatEventCallbackImpl;
class TransportImp;
class VideoDynamicObserverImpl;
class VideoEncodedFrameCallbackImp;
class VideoPacketCallbackImp;

// A plain-function callback and its user pointer, replaced as a pair.
template <typename Fn>
class CallbackPair {
 public:
  void Set(Fn fn, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = fn;
    user_ = user;
  }
  std::pair<Fn, void*> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {fn_, user_};
  }

 private:
  mutable std::mutex mutex_;
  Fn fn_ = nullptr;
  void* user_ = nullptr;
};
}  // namespace zamo_qos

// Source names of the engine's log lines.
constexpr char kZamoSource[] = "qos_client/zamo/zamo";
constexpr char kZamoCallbackSource[] = "qos_client/zamo/zamo_callback";

#define ZAMO_API_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kZamoSource, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix
#define ZAMO_CALLBACK_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kZamoCallbackSource, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

// Stream types of track labels.
enum zamo_stream_type : int32_t {
  kZamoStreamAudio = 0,
  kZamoStreamSmall = 1,
  kZamoStreamLarge = 2,
  kZamoStreamSuper = 3,
  kZamoStreamScreen = 4,
};

constexpr int kZamoAllocResults = 5;  // one audio and four video streams

struct zamo_handle_s {
  zamo_handle_s();
  ~zamo_handle_s();
  zamo_handle_s(const zamo_handle_s&) = delete;
  zamo_handle_s& operator=(const zamo_handle_s&) = delete;

  rtcore::Clock* clock = nullptr;
  rtcore_qos::EngineConfig call_config;
  std::shared_ptr<zamo_qos::TransportImp> transport;
  std::shared_ptr<zamo_qos::NotifyCallbackImpl> notify_callback;
  std::shared_ptr<zamo_qos::StatEventCallbackImpl> stat_event_callback;
  std::shared_ptr<rtcore_qos::RtpTransportControllerSend> transport_controller;
  std::shared_ptr<zamo_qos::VideoPacketCallbackImp> video_packet_callback;
  std::shared_ptr<zamo_qos::VideoEncodedFrameCallbackImp> encoded_frame_callback;
  std::unique_ptr<rtcore_qos::Call> call;

  std::map<uint32_t, rtcore_qos::VideoSendStream*> send_video_map;
  std::map<uint32_t, rtcore_qos::AudioSendStream*> send_audio_map;  // at most one entry
  std::map<uint32_t, rtcore_qos::VideoReceiveStream*> recv_video_map;
  std::map<uint32_t, rtcore_qos::AudioReceiveStream*> recv_audio_map;
  std::recursive_mutex pub_mutex;
  std::recursive_mutex sub_mutex;

  zamo_qos::CallbackPair<zamo_video_status_strategy_cb> video_status_strategy;
  zamo_qos::CallbackPair<zamo_video_event_strategy_cb> video_event_strategy;
  zamo_qos::CallbackPair<zamo_net_change_cb> net_change;
  zamo_qos::CallbackPair<zamo_audio_strategy_cb> audio_strategy;
  // The host's audio decode callback, lent to the audio receive streams as their decode handle.
  zamo_audio_decode_slot audio_decode;

  qos_bandwidth_allocator* bw_allocator = nullptr;
  std::shared_ptr<zamo_qos::NetworkObserver> network_observer;
  std::mutex net_mutex;
  zamo_net_estimate_t net_estimate{0, 0.0f, 0};  // guarded by net_mutex
  bw_alloc_result alloc_result[kZamoAllocResults];
  uint32_t alloc_count = 0;
  uint32_t last_total_bps = 0;
  uint32_t last_sum_bps = 0;
  int32_t audio_red_cnt = 1;
  int32_t audio_red_bps = 60000;
  std::atomic<int64_t> last_status_log_ms{0};
  std::atomic<int64_t> last_net_change_ms{0};
  std::atomic<int64_t> last_loss_check_ms{0};
  std::shared_ptr<zamo_qos::VideoDynamicObserverImpl> vdc_observer;
  std::atomic<uint16_t> participant_number{0};
  std::atomic<int64_t> participant_change_ms{0};
  std::atomic<int32_t> playout_delay_ms{-1};  // -1: unknown
  std::atomic<int32_t> record_delay_ms{-1};
  std::map<int, std::shared_ptr<rtcore_qos::CalulateNetWorkIsOK>> net_checkers;
  std::shared_ptr<rtcore_qos::CalulateNetWorkIsOK> downlink_checker;
};

// zamo_create on another clock (tests), its call taking its queue and threads from `threads`
// (real ones when null); both outlive the handle.
zamo_handle_s* zamo_create_with_clock(rtcore::Clock* clock,
                                      rtcore_qos::CallThreads* threads = nullptr);

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_HANDLE_H_
