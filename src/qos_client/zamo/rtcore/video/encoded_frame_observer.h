// Watches the encoded frames a video receive stream hands out for decoding. The stream calls it
// on the pulling thread, under the engine's stream lock, once per pulled frame.
#ifndef QOS_CLIENT_ZAMO_RTCORE_VIDEO_ENCODED_FRAME_OBSERVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_VIDEO_ENCODED_FRAME_OBSERVER_H_

#include <cstdint>

namespace rtcore_qos {

struct PulledVideoFrame;

class EncodedFrameObserver {
 public:
  virtual ~EncodedFrameObserver() = default;
  // `frame` is the pulled frame as the stream returns it; it is only valid during the call.
  virtual void OnEncodedFrameReady(uint32_t ssrc, const PulledVideoFrame& frame) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_VIDEO_ENCODED_FRAME_OBSERVER_H_
