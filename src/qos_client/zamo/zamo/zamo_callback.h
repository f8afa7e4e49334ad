// The objects through which the real-time stack talks back to the QoS engine. Each holds a
// back-pointer to the handle (which outlives it) and, where the bridge is the final receiver, a
// plain-function callback with the bridge's user pointer.
//
// Delivery to the bridge (post-or-call): on the call's worker queue the callback runs at once;
// from any other thread it is posted there as a task owning copies of its arguments while the
// call is started, and dropped otherwise. The send callbacks are the exception: they run on the
// sending threads (RTP on the pacer, RTCP on the RTP/RTCP module's thread).
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_CALLBACK_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_CALLBACK_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/common_types/notify_callback.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/video/encoded_frame_observer.h"
#include "qos_client/zamo/zamo/zamo_handle.h"

namespace zamo_qos {

// The post-or-call rule: `deliver` runs at once on the call's worker queue, is posted there
// while the call is started, and is dropped (destroyed unrun) otherwise.
template <typename Deliver>
void PostOrCall(zamo_handle_s* handle, Deliver&& deliver) {
  rtcore_qos::Call* call = handle ? handle->call.get() : nullptr;
  if (!call) return;
  rtc::TaskQueue* queue = call->worker_queue();
  if (queue->IsCurrent()) {
    deliver();
  } else if (call->started()) {
    queue->PostTask(std::forward<Deliver>(deliver));
  }
}

// Outgoing RTP and RTCP. One user pointer serves both callbacks.
class TransportImp : public rtcore_qos::Transport {
 public:
  explicit TransportImp(zamo_handle_s* handle) : handle_(handle) {}
  ~TransportImp() override = default;

  // Hands the packet to the RTP callback, then reports it sent to the call. Always true.
  bool SendRtp(const uint8_t* packet, size_t length,
               const rtcore_qos::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  void SetRtpCallback(zamo_send_rtp_cb fn, void* user);
  void SetRtcpCallback(zamo_send_rtcp_cb fn, void* user);

 private:
  zamo_handle_s* const handle_;
  std::mutex mutex_;  // the three below
  void* user_ = nullptr;
  zamo_send_rtp_cb rtp_callback_ = nullptr;
  zamo_send_rtcp_cb rtcp_callback_ = nullptr;
};

// scc, rcc and real-sn notifications of the stack, delivered to the bridge's notify callback.
class NotifyCallbackImpl : public rtcore_qos::NotifyCallback {
 public:
  explicit NotifyCallbackImpl(zamo_handle_s* handle) : handle_(handle) {}
  ~NotifyCallbackImpl() override = default;

  void NotifyCallbackScc(const std::string& text, uint8_t need_ack, uint32_t ssrc) override;
  void NotifyCallbackRcc(const std::string& text, uint8_t need_ack, uint32_t ssrc) override;
  void NotifyCallbackRealSn(const std::string& text, uint8_t need_ack, uint32_t ssrc,
                            const std::vector<rtcore_qos::RealSnElement>& elements) override;

  void SetCallback(zamo_notify_cb fn, void* user) { callback_.Set(fn, user); }

 private:
  void DeliverSccRcc(const std::string& text, uint8_t need_ack, uint32_t ssrc, bool scc);
  // `streams` is the real-sn entry array the notification points to (empty otherwise); it
  // lives until the callback ran or the notification was dropped.
  void DoCallback(const zamo_outgoing_notify& notify, std::vector<zamo_notify_stream_info> streams,
                  const char* name);

  zamo_handle_s* const handle_;
  CallbackPair<zamo_notify_cb> callback_;
};

// First-packet and first-frame events, delivered to the bridge's QoS event callback as
// reference-counted network_event_t records. The reference-count part does nothing: the object
// lives as long as the handle's pointer to it.
class StatEventCallbackImpl : public StatEventCallback, public avbase::ReferCountInterface {
 public:
  explicit StatEventCallbackImpl(zamo_handle_s* handle) : handle_(handle) {}
  ~StatEventCallbackImpl() override = default;

  void OnPubVideoFirstPacket(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstPacketSubVideo(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                             uint32_t ssrc);
  void OnFirstKeyPacketSubVideo(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                                uint32_t ssrc);
  void OnPubVideoFirstFrame(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnSubVideoFirstFrame(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnPubAudioFirstPacket(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnSubAudioFirstFrame(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnPubAudioFirstFrame(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnSubAudioFirstPacket(int64_t time_cost_ms, int64_t time_ms, uint32_t ssrc) override;
  void OnStatEvent9(int32_t value, uint32_t ssrc);
  void OnStatEvent10(int32_t value, uint32_t ssrc);

  void AddRef() override {}
  int Release() override { return 0; }

  void SetCallback(zamo_qos_event_cb fn, void* user) { callback_.Set(fn, user); }
  // Delivers `event` by the post-or-call rule; a posted delivery holds its own reference.
  void OnCallBack(network_event_t* event);

 private:
  void Raise(uint32_t ssrc, int32_t type, int64_t time_cost_ms, int64_t time_ms,
             int64_t key_time_ms, int32_t value);

  zamo_handle_s* const handle_;
  CallbackPair<zamo_qos_event_cb> callback_;
};

// Strategy results and bandwidth triggers of the video dynamic control.
class VideoDynamicObserverImpl : public rtcore_qos::VideoDynamicObserver {
 public:
  explicit VideoDynamicObserverImpl(zamo_handle_s* handle) : handle_(handle) {}
  ~VideoDynamicObserverImpl() override = default;

  void OnVideoStatusStrategy(uint32_t ssrc, const rtcore_qos::UpdateStatusResult& status) override;
  void OnVideoEventStrategy(uint32_t ssrc, const rtcore_qos::UpdateEventResult& event) override;
  // Runs the distribution pass on the worker queue.
  void OnTriggerBWStragtegy(uint32_t ssrc) override;

 private:
  zamo_handle_s* const handle_;
};

// First received video packet and key packet of a subscribed stream, passed on as events.
class VideoPacketCallbackImp : public VideoPacketCallback {
 public:
  explicit VideoPacketCallbackImp(zamo_handle_s* handle) : handle_(handle) {}
  ~VideoPacketCallbackImp() override = default;

  void OnFirstPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) override;
  void OnFirstKeyPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) override;

  void SetEventSink(StatEventCallbackImpl* sink) { event_sink_ = sink; }

 private:
  zamo_handle_s* const handle_;
  StatEventCallbackImpl* event_sink_ = nullptr;
};

// Observer of the encoded frames every video receive stream hands out for decoding, passed on
// to the host's frame callback at once on the pulling thread (not posted: the record refers to
// the frame's payload only for the call's length). Silent while no callback is registered.
class VideoEncodedFrameCallbackImp : public rtcore_qos::EncodedFrameObserver {
 public:
  explicit VideoEncodedFrameCallbackImp(zamo_handle_s* handle) : handle_(handle) {}
  ~VideoEncodedFrameCallbackImp() override = default;

  void OnEncodedFrameReady(uint32_t ssrc, const rtcore_qos::PulledVideoFrame& frame) override;

  void SetCallback(zamo_encoded_frame_cb fn, void* user) { callback_.Set(fn, user); }

 private:
  zamo_handle_s* const handle_;
  CallbackPair<zamo_encoded_frame_cb> callback_;
};

// The congestion controller's estimates (on the worker queue), handed to the engine.
class NetworkObserver : public rtcore_qos::SendSideCongestionControllerObserver {
 public:
  explicit NetworkObserver(zamo_handle_s* handle) : handle_(handle) {}
  ~NetworkObserver() override = default;

  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t fraction_loss,
                        uint8_t second_fraction_loss, bool probing, int64_t rtt_ms,
                        int64_t value) override;

 private:
  zamo_handle_s* const handle_;
};

}  // namespace zamo_qos

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_CALLBACK_H_
