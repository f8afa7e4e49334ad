// The QoS engine's function interface: one opaque handle (zamo_handle_s) and free functions
// that take it first. zamo_create builds a handle whose call runs until zamo_destroy. The
// bridge registers plain-function callbacks with its own pointer as user data; strategy, event
// and notify callbacks arrive on the call's worker queue, the send callbacks on the sending
// threads. Every function accepts a null handle and then does nothing (-1, null, false or
// nothing as its result type allows).
//
// The records passed across this interface are in common/rtc_records/zamo_records.h.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_API_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_API_H_

#include <cstddef>
#include <cstdint>

#include "common/rtc_records/zamo_records.h"
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"

struct zamo_handle_s;

// Frees the record and drops its buffer reference; nothing for null.
void zamo_video_frame_out_free(zamo_video_frame_out_t* frame);
void zamo_audio_frame_out_free(zamo_audio_frame_out_t* frame);

// ---------------------------------------------------------------------------------------------
// Lifecycle and callbacks.

// Builds a handle and starts its call. Never returns null.
zamo_handle_s* zamo_create();
// Destroys every stream through the call, stops the call and frees the handle.
void zamo_destroy(zamo_handle_s* handle);

// Each stores the function and user pointer; registering again replaces the pair.
void zamo_set_audio_strategy_callback(zamo_handle_s* handle, zamo_audio_strategy_cb fn, void* user);
void zamo_set_video_status_strategy_callback(zamo_handle_s* handle,
                                             zamo_video_status_strategy_cb fn, void* user);
void zamo_set_video_event_strategy_callback(zamo_handle_s* handle, zamo_video_event_strategy_cb fn,
                                            void* user);
void zamo_set_net_change_callback(zamo_handle_s* handle, zamo_net_change_cb fn, void* user);
void zamo_set_audio_decode_callback(zamo_handle_s* handle, zamo_audio_decode_cb fn, void* user);
void zamo_set_qos_event_callback(zamo_handle_s* handle, zamo_qos_event_cb fn, void* user);
void zamo_set_notify_callback(zamo_handle_s* handle, zamo_notify_cb fn, void* user);
// The RTP and RTCP callbacks share one user pointer: each setter overwrites it.
void zamo_set_send_rtp_callback(zamo_handle_s* handle, zamo_send_rtp_cb fn, void* user);
void zamo_set_send_rtcp_callback(zamo_handle_s* handle, zamo_send_rtcp_cb fn, void* user);
// Every video frame a subscribed stream hands out for decoding, on the pulling thread.
void zamo_set_encoded_frame_callback(zamo_handle_s* handle, zamo_encoded_frame_cb fn, void* user);

// The device delays of the last device-info event; false (and `out` untouched) while unknown.
bool zamo_get_audio_recv_option(zamo_handle_s* handle, int* out);
bool zamo_get_audio_send_option(zamo_handle_s* handle, int* out);

// ---------------------------------------------------------------------------------------------
// Streams and media.

void zamo_update_pub_streams(zamo_handle_s* handle, zamo_pub_stream_t* list, int16_t count,
                             int32_t op);
void zamo_update_sub_streams(zamo_handle_s* handle, zamo_sub_stream_t* list, int16_t count,
                             int32_t op);
// -1 null handle; 0 no such stream or suspended; else the stream's result.
int zamo_add_audio_frame(zamo_handle_s* handle, uint32_t ssrc, zamo_audio_frame_t frame);
// -1 null handle; 1 accepted; 0 otherwise.
int zamo_add_video_frame(zamo_handle_s* handle, uint32_t ssrc, const zamo_video_frame_t* frame);
// The packet may be modified in place (padding removed, padding bit cleared).
void zamo_add_rtp(zamo_handle_s* handle, uint8_t* packet, size_t length,
                  const zamo_packet_info_t* info);
void zamo_add_rtcp(zamo_handle_s* handle, uint8_t* packet, size_t length,
                   const zamo_packet_info_t* info);
// The caller owns the result (zamo_video_frame_out_free / zamo_audio_frame_out_free).
zamo_video_frame_out_t* zamo_pull_video_frame(zamo_handle_s* handle, uint32_t ssrc);
void zamo_add_video_decoded_result(zamo_handle_s* handle, uint32_t ssrc,
                                   const zamo_video_decoded_result_t* result);
zamo_audio_frame_out_t* zamo_pull_audio_frame(zamo_handle_s* handle, uint32_t ssrc);
// The external audio decoder's entry: -1 for a null handle or input, or no decode callback.
int zamo_on_audio_decode(zamo_handle_s* handle, uint32_t ssrc, const zamo_audio_decode_input* input,
                         zamo_audio_decode_output* output);

// ---------------------------------------------------------------------------------------------
// Network change and notifications.

struct zamo_net_estimate_t {
  uint32_t target_bitrate_bps;
  float loss_fraction;  // 0..1
  int64_t rtt_ms;
};

void on_network_changed_process(zamo_handle_s* handle);
void zamo_on_network_estimate(zamo_handle_s* handle, uint32_t target_bitrate_bps,
                              float loss_fraction, int64_t rtt_ms);
void zamo_update_audio_strategy(zamo_handle_s* handle);
// Zeros for a null handle.
zamo_net_estimate_t zamo_get_net_estimate(zamo_handle_s* handle);
// `record` points to the record of `kind` (zamo_notify_kind, qos_notify_records.h).
void zamo_on_notify(zamo_handle_s* handle, int32_t kind, const void* record);

// ---------------------------------------------------------------------------------------------
// Configuration and status.

void zamo_update_gray_config(zamo_handle_s* handle, uint32_t flags, const GrayConfig& record);
void zamo_set_client_config(zamo_handle_s* handle, zamo_client_config_t config);
void zamo_set_perf_config(zamo_handle_s* handle, uint64_t config);
// Recomputes the stream mode and the video quality mode from `config`; nothing for null.
void zamo_set_stream_mode(rtcore_qos::EngineConfig* config);
// `payload`: the participant number itself for kApiEventParticipantNumber, a
// zamo_audio_device_info_t* (freed here) for kApiEventAudioDeviceInfo.
void zamo_on_api_event(zamo_handle_s* handle, uint32_t type, void* payload);
// Fills `status` (cleared first) and, at most every 950 ms (4950 ms while the network is good),
// writes the status lines.
void zamo_print_status(zamo_handle_s* handle, zamo_status_t* status);

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_API_H_
