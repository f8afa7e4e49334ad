// Test support for the audio streams: a statistics-event callback that records the audio events.
#ifndef QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_STREAM_TEST_SUPPORT_H_
#define QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_STREAM_TEST_SUPPORT_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"

namespace rtcore_qos {
namespace test {

// (elapsed ms, SSRC) of every audio event; the delivering and pulling threads of a test call it
// only while the test thread waits.
class RecordingStatEvents : public zamo_qos::StatEventCallback {
 public:
  using Event = std::pair<int64_t, uint32_t>;
  void OnPubVideoFirstPacket(int64_t, uint32_t) override {}
  void OnPubVideoFirstFrame(int64_t, uint32_t) override {}
  void OnSubVideoFirstFrame(int64_t, uint32_t) override {}
  void OnPubAudioFirstFrame(int64_t elapsed_ms, uint32_t ssrc) override {
    pub_first_frame.emplace_back(elapsed_ms, ssrc);
  }
  void OnPubAudioFirstPacket(int64_t elapsed_ms, uint32_t ssrc) override {
    pub_first_packet.emplace_back(elapsed_ms, ssrc);
  }
  void OnSubAudioFirstPacket(int64_t elapsed_ms, int64_t, uint32_t ssrc) override {
    sub_first_packet.emplace_back(elapsed_ms, ssrc);
  }
  void OnSubAudioFirstFrame(int64_t elapsed_ms, uint32_t ssrc) override {
    sub_first_frame.emplace_back(elapsed_ms, ssrc);
  }

  std::vector<Event> pub_first_frame;
  std::vector<Event> pub_first_packet;
  std::vector<Event> sub_first_packet;
  std::vector<Event> sub_first_frame;
};

}  // namespace test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_CALL_AUDIO_STREAM_TEST_SUPPORT_H_
