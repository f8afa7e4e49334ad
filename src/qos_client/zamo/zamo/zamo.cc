// The QoS engine handle's lifecycle, callback registration and device-delay getters.
#include <memory>
#include <sstream>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/components/nubo_notify_app/nubo_notify_app.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_callback.h"
#include "qos_client/zamo/zamo/zamo_handle.h"

namespace {

// These bounds go to both the transport controller and the call config in zamo_create_with_clock,
// so the two work from one range: 50 kbps floor, 1 Mbps start, 5 Mbps ceiling.
constexpr int32_t kStartBitrateBps = 1000000;
constexpr int32_t kMinBitrateBps = 50000;
constexpr int32_t kMaxBitrateBps = 5000000;
constexpr int32_t kProtocolVersion = 4;

// Network checkers of the publish stream types: (key, label, rtt, loss, bandwidth kbps).
struct CheckerSettings {
  int key;
  const char* label;
  int64_t rtt_ms;
  int64_t loss;
  int64_t bandwidth_kbps;
};
// The rows differ only in key, label and bandwidth; rtt 0 and loss 10 are common to them. The
// downlink checker is built apart from this table, with rtt 600 and bandwidth 0.
constexpr CheckerSettings kCheckers[] = {
    {kZamoStreamSmall, "remote_small", 0, 10, 100},
    {kZamoStreamLarge, "remote_large", 0, 10, 500},
    {kZamoStreamSuper, "remote_super", 0, 10, 800},
    {kZamoStreamScreen, "remote_screen", 0, 10, 500},
};

// A negative delay means unknown. For -1 this returns false and leaves `out` as it was, while 0 is
// a real delay and returns true. The atomic is loaded once, so the value tested is the value
// stored even if another thread writes in between. A null `out` just asks whether the delay is
// known.
bool ReadDelay(const std::atomic<int32_t>& delay, int* out) {
  const int32_t value = delay.load();
  if (value < 0) return false;
  if (out) *out = value;
  return true;
}

}  // namespace

zamo_handle_s::zamo_handle_s() = default;
zamo_handle_s::~zamo_handle_s() = default;

zamo_handle_s* zamo_create() { return zamo_create_with_clock(rtcore::Clock::SystemClock()); }

// Builds the parts in dependency order and starts the call last. The unique_ptr frees the
// half-built handle if a step throws. The clock is kept as a raw pointer and read later, for
// example in SendRtp, so it must outlive the handle.
zamo_handle_s* zamo_create_with_clock(rtcore::Clock* clock, rtcore_qos::CallThreads* threads) {
  auto handle = std::make_unique<zamo_handle_s>();
  ZAMO_API_LOG(kLogInfo) << "zamo_create begin";
  zamo_handle_s* h = handle.get();
  h->clock = clock;

  // A reference into the handle, not a local copy: its address goes to the transport controller
  // and the call, so it has to stay in place for as long as they exist.
  rtcore_qos::EngineConfig& config = h->call_config;
  config.engine = h;
  config.scc_forwarder = &rtcore_qos::ForwardNotifyScc;
  config.rcc_forwarder = &rtcore_qos::ForwardNotifyRcc;
  config.real_sn_forwarder = &rtcore_qos::ForwardNotifyRealSn;

  // These objects keep the raw handle and are built while `call` is still empty, so they must test
  // `call` before using it, as SendRtp and PostOrCall do.
  h->transport = std::make_shared<zamo_qos::TransportImp>(h);
  h->notify_callback = std::make_shared<zamo_qos::NotifyCallbackImpl>(h);
  h->video_packet_callback = std::make_shared<zamo_qos::VideoPacketCallbackImp>(h);
  h->encoded_frame_callback = std::make_shared<zamo_qos::VideoEncodedFrameCallbackImp>(h);
  h->stat_event_callback = std::make_shared<zamo_qos::StatEventCallbackImpl>(h);
  // The sink is a raw pointer to an object the handle owns. Replacing stat_event_callback later
  // would need a new SetEventSink.
  h->video_packet_callback->SetEventSink(h->stat_event_callback.get());

  h->transport_controller = std::make_shared<rtcore_qos::RtpTransportControllerSend>(
      h->clock, nullptr, kStartBitrateBps, kMinBitrateBps, kMaxBitrateBps, &config,
      kProtocolVersion);
  h->bw_allocator = qos_bandwidth_allocator_create();
  h->network_observer = std::make_shared<zamo_qos::NetworkObserver>(h);

  rtcore_qos::Call::Config call_config;
  call_config.min_bitrate_bps = kMinBitrateBps;
  call_config.start_bitrate_bps = kStartBitrateBps;
  call_config.max_bitrate_bps = kMaxBitrateBps;
  call_config.protocol_version = kProtocolVersion;
  call_config.engine_config = &config;
  call_config.pacer_mode = 0;
  call_config.clock = h->clock;
  call_config.threads = threads;
  // The handle takes ownership of the created call. The transport controller and network observer
  // are arguments, so both must exist by now.
  h->call.reset(
      rtcore_qos::Call::Create(call_config, h->transport_controller, h->network_observer));

  h->vdc_observer = std::make_shared<zamo_qos::VideoDynamicObserverImpl>(h);

  for (const CheckerSettings& checker : kCheckers) {
    h->net_checkers[checker.key] = std::make_shared<rtcore_qos::CalulateNetWorkIsOK>(
        checker.label, checker.rtt_ms, checker.loss, checker.bandwidth_kbps, h->clock);
  }
  h->downlink_checker =
      std::make_shared<rtcore_qos::CalulateNetWorkIsOK>("local_downlink", 600, 10, 0, h->clock);

  ZAMO_API_LOG(kLogInfo) << "zamo_create end, new handle=" << static_cast<const void*>(h);
  // Comes after the members are set, because once the call is started PostOrCall accepts
  // deliveries from other threads, and they reach the bridge through this handle.
  h->call->Start();
  // The caller owns the handle from here and gives it back through zamo_destroy.
  return handle.release();
}

// Takes the handle down in the reverse sense of its use: streams, call, allocator, then the handle
// itself. No other function may be using the handle while this runs or afterwards.
void zamo_destroy(zamo_handle_s* handle) {
  if (!handle) return;
  rtcore_qos::Call* call = handle->call.get();
  {
    // Held across both loops, so a thread that takes the same mutex cannot find a map entry whose
    // stream is already destroyed. The two mutexes are taken one after the other, never nested.
    std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
    for (auto it = handle->send_audio_map.begin(); it != handle->send_audio_map.end();) {
      call->DestroyAudioSendStream(it->second);
      // erase returns the next entry, which is why the loop header has no increment.
      it = handle->send_audio_map.erase(it);
    }
    for (auto it = handle->send_video_map.begin(); it != handle->send_video_map.end();) {
      call->DestroyVideoSendStream(it->second);
      it = handle->send_video_map.erase(it);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(handle->sub_mutex);
    for (auto it = handle->recv_audio_map.begin(); it != handle->recv_audio_map.end();) {
      call->DestroyAudioReceiveStream(it->second);
      it = handle->recv_audio_map.erase(it);
    }
    for (auto it = handle->recv_video_map.begin(); it != handle->recv_video_map.end();) {
      call->DestroyVideoReceiveStream(it->second);
      it = handle->recv_video_map.erase(it);
    }
  }
  call->Stop();
  // Deliveries queued before the stop still reach the call through the handle: let them run
  // while it is whole. Nothing posts after Stop (its threads are joined, the callback objects
  // see the call stopped).
  call->worker_queue()->Flush();
  // Released explicitly, while the config and callback objects the call was given still exist,
  // rather than at a point set by the order of the handle's members.
  handle->call.reset();
  // Counterpart of qos_bandwidth_allocator_create. It waits until queued work has run and the call
  // is gone.
  qos_bandwidth_allocator_destroy(handle->bw_allocator);
  handle->bw_allocator = nullptr;
  // The address is only printed, after the handle is gone.
  std::ostringstream address;
  // Formatted before the delete because the value of a deleted pointer may no longer be relied on,
  // even for printing.
  address << static_cast<const void*>(handle);
  delete handle;
  ZAMO_API_LOG(kLogInfo) << "zamo destroy handle=" << address.str();
}

// This setter and the four after it write pairs held in the handle itself. The later ones write
// into callback objects, hence their extra pointer test.
void zamo_set_audio_strategy_callback(zamo_handle_s* handle, zamo_audio_strategy_cb fn,
                                      void* user) {
  if (handle) handle->audio_strategy.Set(fn, user);
}

// VideoDynamicObserverImpl reads this pair at each result, and a null `fn` turns delivery off. A
// result already queued keeps the pair it was posted with, so the old user pointer must stay valid
// until the queue has passed it.
void zamo_set_video_status_strategy_callback(zamo_handle_s* handle,
                                             zamo_video_status_strategy_cb fn, void* user) {
  if (handle) handle->video_status_strategy.Set(fn, user);
}

void zamo_set_video_event_strategy_callback(zamo_handle_s* handle, zamo_video_event_strategy_cb fn,
                                            void* user) {
  if (handle) handle->video_event_strategy.Set(fn, user);
}

void zamo_set_net_change_callback(zamo_handle_s* handle, zamo_net_change_cb fn, void* user) {
  if (handle) handle->net_change.Set(fn, user);
}

void zamo_set_audio_decode_callback(zamo_handle_s* handle, zamo_audio_decode_cb fn, void* user) {
  if (handle) handle->audio_decode.Set(fn, user);
}

// Events raised before a callback is registered are dropped, not stored, so register before adding
// streams if the first-packet events matter.
void zamo_set_qos_event_callback(zamo_handle_s* handle, zamo_qos_event_cb fn, void* user) {
  if (handle && handle->stat_event_callback) handle->stat_event_callback->SetCallback(fn, user);
}

void zamo_set_notify_callback(zamo_handle_s* handle, zamo_notify_cb fn, void* user) {
  if (handle && handle->notify_callback) handle->notify_callback->SetCallback(fn, user);
}

void zamo_set_encoded_frame_callback(zamo_handle_s* handle, zamo_encoded_frame_cb fn, void* user) {
  if (handle && handle->encoded_frame_callback) {
    handle->encoded_frame_callback->SetCallback(fn, user);
  }
}

void zamo_set_send_rtp_callback(zamo_handle_s* handle, zamo_send_rtp_cb fn, void* user) {
  if (handle && handle->transport) handle->transport->SetRtpCallback(fn, user);
}

void zamo_set_send_rtcp_callback(zamo_handle_s* handle, zamo_send_rtcp_cb fn, void* user) {
  if (handle && handle->transport) handle->transport->SetRtcpCallback(fn, user);
}

// "recv" is the playout delay and "send" below is the record delay. A null handle short-circuits
// to false.
bool zamo_get_audio_recv_option(zamo_handle_s* handle, int* out) {
  return handle && ReadDelay(handle->playout_delay_ms, out);
}

bool zamo_get_audio_send_option(zamo_handle_s* handle, int* out) {
  return handle && ReadDelay(handle->record_delay_ms, out);
}

int zamo_on_audio_decode(zamo_handle_s* handle, uint32_t ssrc, const zamo_audio_decode_input* input,
                         zamo_audio_decode_output* output) {
  if (!handle) return -1;
  // Picks the overload that takes the callback pair, by the type of the first argument, so this is
  // not recursion.
  return zamo_on_audio_decode(&handle->audio_decode, ssrc, input, output);
}
