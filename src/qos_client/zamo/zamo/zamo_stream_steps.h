// Steps of the QoS engine that the stream functions and the distribution pass share. The
// caller holds the handle's publish lock.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qos_client/zamo/zamo/zamo_api.h"

namespace rtcore_qos {
class VideoSendStream;
}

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

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_STREAM_STEPS_H_
