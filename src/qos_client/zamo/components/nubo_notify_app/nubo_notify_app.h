// Applies the media server's notifications to the QoS engine: the server's view of the uplink
// and downlink goes into the engine configuration (`call_config`), a codec-change request to
// the matching publish video stream, and the list of subscribed video tracks to the
// subscription list. Also the forwarders through which the real-time stack hands
// notifications for the server to the engine's notify callback.
//
// The processing functions run on the caller's thread with the engine's publish lock held;
// they keep no state of their own. Records come from outside: texts are read up to 127
// characters even without a terminating NUL, and null arrays count as empty.
#ifndef QOS_CLIENT_ZAMO_COMPONENTS_NUBO_NOTIFY_APP_NUBO_NOTIFY_APP_H_
#define QOS_CLIENT_ZAMO_COMPONENTS_NUBO_NOTIFY_APP_NUBO_NOTIFY_APP_H_

#include <cstdint>
#include <map>
#include <vector>

#include "common/rtc_records/qos_notify_records.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class NotifyCallback;
class VideoSendStream;
struct EngineConfig;
struct RealSnElement;

// What the processing works on, built by the engine for each notification.
struct NotifyAppContext {
  std::map<uint32_t, VideoSendStream*>* send_video_map = nullptr;  // publish video streams
  EngineConfig* call_config = nullptr;
  rtcore::Clock* clock = nullptr;  // the real-time clock when null
};

// The first notification only marks the time; those of the next 4000 ms are ignored. Then
// stores the downlink figures and the reported streams; a stream not reported for 5000 ms is
// dropped.
void ProcessUpstreamInfo(const NotifyAppContext& context, const zamo_notify_upstream& record);
// Stores the network figures of the publish and subscribe paths.
void ProcessDownstreamInfo(const NotifyAppContext& context, const zamo_notify_downstream& record);
// Type 1 clears the matching publish video stream's scc flag and asks its dynamic control for
// request 1; otherwise remove_ns 1 clears rcc and asks for request 2.
void ProcessModifyCodec(const NotifyAppContext& context, const zamo_notify_modify_codec& record);
// Hands the subscribed track list to the subscription list; true when push decisions changed.
bool ProcessVideoSubInfo(const NotifyAppContext& context, const zamo_notify_video_sub& record);

// The forwarders stored in `call_config`; a null callback makes them do nothing, a null text
// is passed as "".
void ForwardNotifyScc(const char* text, uint8_t need_ack, uint32_t ssrc, NotifyCallback* callback);
void ForwardNotifyRcc(const char* text, uint8_t need_ack, uint32_t ssrc, NotifyCallback* callback);
void ForwardNotifyRealSn(const char* text, uint8_t need_ack, uint32_t ssrc,
                         const std::vector<RealSnElement>& elements, NotifyCallback* callback);

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_COMPONENTS_NUBO_NOTIFY_APP_NUBO_NOTIFY_APP_H_
