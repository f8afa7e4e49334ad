/*
 * Carries what the real-time stack produces out to the bridge's plain-function callbacks, or back
 * into the engine for bandwidth passes and estimates. Notifications, events and strategy results
 * go through PostOrCall and may run after the caller has returned, so their tasks own copies or
 * references of what they deliver. Packets and encoded frames are handed over on the calling
 * thread instead, and their buffers are not copied for a later task. A first video packet takes
 * two hops: VideoPacketCallbackImp filters it, then StatEventCallbackImpl wraps it in a counted
 * record. Callback pairs are read at delivery time, so a new registration applies to later
 * deliveries only.
 */
#include "qos_client/zamo/zamo/zamo_callback.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/rtc_records/video_dynamic_records.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"
#include "qos_client/zamo/zamo/zamo_stream_steps.h"

namespace zamo_qos {
namespace {

// The need-ack byte is written as one raw character.
char RawChar(uint8_t byte) { return static_cast<char>(byte); }

}  // namespace

// Works in two independent steps: the bridge's callback, then the sent report to the call. The
// report is made even when no callback is registered, and the result does not reflect what the
// callback did.
bool TransportImp::SendRtp(const uint8_t* packet, size_t length,
                           const rtcore_qos::PacketOptions& options) {
  if (!handle_) return true;
  zamo_send_rtp_cb callback;
  void* user;
  {
    // The pair is copied under the lock and called outside it. The mutex is not recursive, so a
    // callback that registered a new function while it was held would deadlock, and a slow one
    // would block the setters.
    std::lock_guard<std::mutex> lock(mutex_);
    callback = rtp_callback_;
    user = user_;
  }
  // Only the low 16 bits reach the bridge: an id of 65537 arrives as 1. The sent report below
  // starts from the uncut options.packet_id.
  const auto packet_id = static_cast<uint16_t>(options.packet_id);
  if (callback) {
    // Filled by position, so the order must follow the fields of zamo_rtp_info. It lives on the
    // stack, and the callback may use the pointer only until it returns.
    const zamo_rtp_info info{packet_id,
                             options.marker,
                             options.payload_type,
                             options.padding_size,
                             options.sequence_number,
                             options.timestamp,
                             options.ssrc};
    callback(user, packet, length, &info, packet_id);
  }
  // The call is empty while the handle is being built and after zamo_destroy resets it; the report
  // is then skipped.
  if (handle_->call) {
    rtcore_qos::SentPacketInfo sent;
    sent.rtp_sequence_number = options.sequence_number;
    sent.ssrc = options.ssrc;
    sent.packet_id = options.packet_id;
    // Read after the callback returns, so time spent in the callback is included in the send time.
    sent.send_time_ms = handle_->clock->NowMillis();
    handle_->call->OnSentPacket(sent);
  }
  return true;
}

// Unlike SendRtp, reports nothing to the call and needs no handle. A null packet is skipped, and
// the result is still true.
bool TransportImp::SendRtcp(const uint8_t* packet, size_t length) {
  zamo_send_rtcp_cb callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = rtcp_callback_;
    user = user_;
  }
  if (packet && callback) callback(user, packet, length);
  return true;
}

void TransportImp::SetRtpCallback(zamo_send_rtp_cb fn, void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtp_callback_ = fn;
  user_ = user;
}

// Registering RTP with user A and then RTCP with user B makes the RTP callback receive B from then
// on, so both should be given the same pointer.
void TransportImp::SetRtcpCallback(zamo_send_rtcp_cb fn, void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  rtcp_callback_ = fn;
  user_ = user;
}

void NotifyCallbackImpl::NotifyCallbackScc(const std::string& text, uint8_t need_ack,
                                           uint32_t ssrc) {
  DeliverSccRcc(text, need_ack, ssrc, true);
}

void NotifyCallbackImpl::NotifyCallbackRcc(const std::string& text, uint8_t need_ack,
                                           uint32_t ssrc) {
  DeliverSccRcc(text, need_ack, ssrc, false);
}

// Shared body of the scc and rcc notifications; `scc` selects which of the two flags is set to 1,
// and the other stays 0 from the memset.
void NotifyCallbackImpl::DeliverSccRcc(const std::string& text, uint8_t need_ack, uint32_t ssrc,
                                       bool scc) {
  // Saves building a record nobody would receive. DoCallback reads the pair again, as it may have
  // changed by then.
  if (!callback_.Get().first) return;
  zamo_outgoing_notify notify;
  std::memset(&notify, 0, sizeof(notify));
  notify.type = kZamoNotifySccRcc;
  notify.ssrc = ssrc;
  notify.need_ack = need_ack;
  // Passed as a C string, so the text ends at its first NUL character.
  zamo_copy_notify_text(notify.record.scc_rcc.msid, text.c_str());
  (scc ? notify.record.scc_rcc.scc : notify.record.scc_rcc.rcc) = 1;
  ZAMO_CALLBACK_LOG(kLogInfo) << (scc ? "notify callback scc ssrc=" : "notify callback rcc ssrc=")
                              << ssrc << " notify_need_ack=" << RawChar(need_ack);
  DoCallback(notify, {}, scc ? "NotifyCallbackScc" : "NotifyCallbackRcc");
}

// Turns each element into one stream entry carrying the same ssrc; the text is not used.
void NotifyCallbackImpl::NotifyCallbackRealSn(
    const std::string& /*text*/, uint8_t need_ack, uint32_t ssrc,
    const std::vector<rtcore_qos::RealSnElement>& elements) {
  if (!callback_.Get().first) return;
  std::vector<zamo_notify_stream_info> streams(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    zamo_notify_stream_info& entry = streams[i];
    std::memset(&entry, 0, sizeof(entry));
    entry.ssrc = ssrc;
    // One 32-bit value packs a range, first number in the high half and last in the low half:
    // 0x00640069 gives begin 100 and end 105.
    entry.begin_real_sn = static_cast<uint16_t>(elements[i].value >> 16);
    entry.end_real_sn = static_cast<uint16_t>(elements[i].value & 0xffff);
    entry.recv_real_sn_cnt = elements[i].count;
  }
  zamo_outgoing_notify notify;
  std::memset(&notify, 0, sizeof(notify));
  notify.type = kZamoNotifyRealSn;
  notify.ssrc = ssrc;
  notify.need_ack = need_ack;
  // The entry pointer and count are left zero here, since `streams` is about to be moved.
  // DoCallback sets them when the delivery runs.
  notify.record.upstream.msg_code = 3;
  ZAMO_CALLBACK_LOG(kLogVerbose) << "notify callback real sn ssrc=" << ssrc
                                 << " notify_need_ack=" << RawChar(need_ack);
  DoCallback(notify, std::move(streams), "NotifyCallbackRealSn realsn");
}

// Last step of the three notifications. Without a handle or a callback the notification is
// dropped, and `streams` is freed with it.
void NotifyCallbackImpl::DoCallback(const zamo_outgoing_notify& notify,
                                    std::vector<zamo_notify_stream_info> streams,
                                    const char* /*name*/) {
  if (!handle_) return;
  // Read before posting, so a queued delivery still calls the function registered at this moment,
  // with its own user pointer. The lambda renames both because C++17 does not let it capture
  // structured bindings directly.
  const auto [callback, user] = callback_.Get();
  if (!callback) return;
  // The task owns the entry array; the record points into it only when it runs.
  PostOrCall(handle_,
             [callback = callback, user = user, notify, streams = std::move(streams)]() mutable {
               // A local copy takes the entry pointer, which is valid only until the callback
               // returns. An empty array is delivered as null with count 0. Other types keep their
               // record as built.
               zamo_outgoing_notify delivered = notify;
               if (delivered.type == kZamoNotifyRealSn) {
                 delivered.record.upstream.streams = streams.empty() ? nullptr : streams.data();
                 delivered.record.upstream.stream_count = static_cast<uint32_t>(streams.size());
               }
               callback(user, &delivered);
             });
}

// The publish events carry just the elapsed time; the remaining fields are passed as 0.
void StatEventCallbackImpl::OnPubVideoFirstPacket(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first packet pub video time_cost_ms="
                              << time_cost_ms << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstPacketPubVideo, time_cost_ms, 0, 0, 0);
}

// Called by VideoPacketCallbackImp, which lets it through only with a positive first-packet time.
// `key_time_ms` is not checked there and may still be 0.
void StatEventCallbackImpl::OnFirstPacketSubVideo(int64_t time_cost_ms, int64_t time_ms,
                                                  int64_t key_time_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first packet sub video time_cost_ms="
                              << time_cost_ms << " time_ms=" << time_ms
                              << " key_time_ms=" << key_time_ms << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstPacketSubVideo, time_cost_ms, time_ms, key_time_ms, 0);
}

void StatEventCallbackImpl::OnFirstKeyPacketSubVideo(int64_t time_cost_ms, int64_t time_ms,
                                                     int64_t key_time_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first packet sub video key time_cost_ms="
                              << time_cost_ms << " time_ms=" << time_ms
                              << " key_time_ms=" << key_time_ms << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstKeyPacketSubVideo, time_cost_ms, time_ms, key_time_ms, 0);
}

void StatEventCallbackImpl::OnPubVideoFirstFrame(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first frame pub video time_cost_ms=" << time_cost_ms
                              << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstFramePubVideo, time_cost_ms, 0, 0, 0);
}

void StatEventCallbackImpl::OnSubVideoFirstFrame(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first frame sub video time_cost_ms=" << time_cost_ms
                              << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstFrameSubVideo, time_cost_ms, 0, 0, 0);
}

void StatEventCallbackImpl::OnPubAudioFirstPacket(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first packet pub audio time_cost_ms="
                              << time_cost_ms << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstPacketPubAudio, time_cost_ms, 0, 0, 0);
}

void StatEventCallbackImpl::OnSubAudioFirstFrame(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first frame sub audio time_cost_ms=" << time_cost_ms
                              << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstFrameSubAudio, time_cost_ms, 0, 0, 0);
}

void StatEventCallbackImpl::OnPubAudioFirstFrame(int64_t time_cost_ms, uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first frame pub audio time_cost_ms=" << time_cost_ms
                              << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstFramePubAudio, time_cost_ms, 0, 0, 0);
}

// Has an arrival time but no key-packet time, so that field is 0.
void StatEventCallbackImpl::OnSubAudioFirstPacket(int64_t time_cost_ms, int64_t time_ms,
                                                  uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] first packet sub audio time_cost_ms="
                              << time_cost_ms << " time_ms=" << time_ms << " ssrc=" << ssrc;
  Raise(ssrc, kZamoEventFirstPacketSubAudio, time_cost_ms, time_ms, 0, 0);
}

// This event and the next use only `value`; their time fields are 0.
void StatEventCallbackImpl::OnStatEvent9(int32_t value, uint32_t ssrc) {
  Raise(ssrc, kZamoEvent9, 0, 0, 0, value);
}

void StatEventCallbackImpl::OnStatEvent10(int32_t value, uint32_t ssrc) {
  Raise(ssrc, kZamoEvent10, 0, 0, 0, value);
}

// Builds the counted record for the methods above. The AddRef after `new` is this method's own
// reference and the final Release drops it. With a posted delivery the count goes 1, 2 in
// OnCallBack, 1 after the Release here, and 0 once the task is destroyed.
void StatEventCallbackImpl::Raise(uint32_t ssrc, int32_t type, int64_t time_cost_ms,
                                  int64_t time_ms, int64_t key_time_ms, int32_t value) {
  auto* event = new avbase::ReferCountedObject<network_event_t>();
  event->AddRef();
  event->ssrc = ssrc;
  event->type = type;
  // The record's time fields are 32 bits wide, so a millisecond value fits up to 2147483647, about
  // 24 days.
  event->time_cost_ms = static_cast<int32_t>(time_cost_ms);
  event->time_ms = static_cast<int32_t>(time_ms);
  event->key_time_ms = static_cast<int32_t>(key_time_ms);
  event->value = value;
  OnCallBack(event);
  event->Release();
}

// The caller must hold a reference for the length of this call, as Raise does; the one taken below
// belongs to the delivery.
void StatEventCallbackImpl::OnCallBack(network_event_t* event) {
  if (!event || !handle_) return;
  const auto [callback, user] = callback_.Get();
  if (!callback) return;
  // The posted delivery holds a reference of its own, dropped whether or not it runs.
  event->AddRef();
  // Ties the Release to the task's lifetime, so it happens once whether the delivery runs at once,
  // is posted or is dropped. It also makes the lambda move-only.
  std::unique_ptr<network_event_t, void (*)(network_event_t*)> reference(
      event, [](network_event_t* e) { e->Release(); });
  PostOrCall(handle_, [callback = callback, user = user, reference = std::move(reference)] {
    callback(user, reference->ssrc, reference.get());
  });
}

// The task captures `status` by value because the caller's reference may be gone when it runs. The
// bridge gets a pointer to that copy, valid during the callback only.
void VideoDynamicObserverImpl::OnVideoStatusStrategy(uint32_t ssrc,
                                                     const rtcore_qos::UpdateStatusResult& status) {
  const auto [callback, user] = handle_->video_status_strategy.Get();
  if (!callback) return;
  PostOrCall(handle_,
             [callback = callback, user = user, ssrc, status] { callback(user, ssrc, &status); });
}

void VideoDynamicObserverImpl::OnVideoEventStrategy(uint32_t ssrc,
                                                    const rtcore_qos::UpdateEventResult& event) {
  const auto [callback, user] = handle_->video_event_strategy.Get();
  if (!callback) return;
  PostOrCall(handle_,
             [callback = callback, user = user, ssrc, event] { callback(user, ssrc, &event); });
}

// `ssrc` is only logged: the pass it triggers takes the whole handle.
void VideoDynamicObserverImpl::OnTriggerBWStragtegy(uint32_t ssrc) {
  ZAMO_CALLBACK_LOG(kLogInfo) << "OnReceivedIntraFrameRequest, ssrc:" << ssrc
                              << ", sub changed and trigger_bw_and_strategy_update()";
  // Copied to a local so that the task captures the handle and not `this`. The handle outlives the
  // task because zamo_destroy flushes the queue before deleting it.
  zamo_handle_s* handle = handle_;
  PostOrCall(handle, [handle] { on_network_changed_process(handle); });
}

void VideoPacketCallbackImp::OnFirstPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) {
  if (!handle_) return;
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] is_first packet video received "
                              << info.first_packet_time_ms << " ssrc " << ssrc;
  // A time of 0 or less is logged but raises no event.
  if (event_sink_ && info.first_packet_time_ms > 0) {
    event_sink_->OnFirstPacketSubVideo(info.elapsed_ms, info.first_packet_time_ms,
                                       info.first_key_packet_time_ms, ssrc);
  }
}

void VideoPacketCallbackImp::OnFirstKeyPacket(uint32_t ssrc, const VideoFirstPacketInfo& info) {
  if (!handle_) return;
  ZAMO_CALLBACK_LOG(kLogInfo) << "[first_frame] is_first key packet video received "
                              << info.first_key_packet_time_ms << " ssrc " << ssrc;
  // Needs both times: with a first packet at 5000 and a key packet time of 0, nothing is raised.
  if (event_sink_ && info.first_packet_time_ms > 0 && info.first_key_packet_time_ms > 0) {
    event_sink_->OnFirstKeyPacketSubVideo(info.elapsed_ms, info.first_packet_time_ms,
                                          info.first_key_packet_time_ms, ssrc);
  }
}

// Runs the callback directly on the pulling thread, and returns before building a record when none
// is registered.
void VideoEncodedFrameCallbackImp::OnEncodedFrameReady(uint32_t ssrc,
                                                       const rtcore_qos::PulledVideoFrame& frame) {
  if (!handle_) return;
  const auto [callback, user] = callback_.Get();
  if (!callback) return;
  zamo_video_frame_out_t* record = zamo_fill_video_frame_out(ssrc, frame);
  callback(user, ssrc, record);
  // The record is created and freed here, so the callback must neither free it nor keep the
  // pointer.
  zamo_video_frame_out_free(record);
}

void NetworkObserver::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t fraction_loss,
                                       uint8_t second_fraction_loss, bool /*probing*/,
                                       int64_t rtt_ms, int64_t /*value*/) {
  // Each input is a share in 256ths, and the two are added: 64 and 32 give 96 / 256 = 0.375.
  const float loss = (static_cast<float>(fraction_loss) + second_fraction_loss) / 256.0f;
  zamo_on_network_estimate(handle_, target_bitrate_bps, loss, rtt_ms);
}

}  // namespace zamo_qos
