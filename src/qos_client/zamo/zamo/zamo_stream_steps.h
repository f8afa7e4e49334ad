// Steps of the QoS engine that the stream functions and the distribution pass share. The
// caller holds the handle's publish lock.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qos_client/zamo/components/congestion_control/qos_bandwidth_allocator.h"
#include "qos_client/zamo/zamo/zamo_api.h"

namespace rtcore_qos {
class VideoSendStream;
struct PulledVideoFrame;
}  // namespace rtcore_qos

// The distribution pass and the status record hold one audio and four video publish streams.
constexpr size_t kZamoMaxPubVideoStreams = 4;

// Stream type of a track label: 0 audio, 1 small, 2 large, 3 super, 4 screen.
int32_t zamo_track_stream_type(const zamo_handle_s* handle, const std::string& label);
// Chooses the video SSRC that carries padding (takes the track-table lock).
void zamo_update_padding_ssrc(zamo_handle_s* handle);
// Hands the stream's video dynamic control the allocator's share with the estimate, and the
// frame's figures with a frame; either may be null.
void zamo_update_video_dynamic_info(zamo_handle_s* handle, rtcore_qos::VideoSendStream* stream,
                                    const zamo_net_estimate_t* estimate,
                                    const zamo_video_frame_t* frame);

// The max-profile rule of the distribution pass: with no stream of a camera type pushed, the one
// with the largest profile is (push reason 3). -1 for missing records or while the participant
// number bars the rule, else 0.
int update_pub_by_max_profile(zamo_handle_s* handle, bw_alloc_stream* records, int count);
// Reports a network-mode change to the bridge, at most every 10 s.
void do_net_change(zamo_handle_s* handle, float loss_threshold);

// The pulled frame as the bridge reads it, with the payload copied into a buffer of its own
// (free with zamo_video_frame_out_free). Needs no lock.
zamo_video_frame_out_t* zamo_fill_video_frame_out(uint32_t ssrc,
                                                  const rtcore_qos::PulledVideoFrame& pulled);

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_
