// Channel conversions, gain ramps and peak levels on interleaved 16-bit PCM: buffer forms for
// the playout path and in-place frame forms for the mixer.
#ifndef COMMON_AUDIO_PCM_FRAME_OPS_H_
#define COMMON_AUDIO_PCM_FRAME_OPS_H_

#include <cstddef>
#include <cstdint>

namespace rtcore {

struct PcmFrame;

class PcmFrameOps {
 public:
  // Buffer forms: the caller supplies both arrays.
  static void MonoToStereo(const int16_t* src, size_t samples_per_channel, int16_t* dst);
  static void QuadToStereo(const int16_t* src, size_t samples_per_channel, int16_t* dst);
  // 2 -> 1, 4 -> 2 and 4 -> 1; every other combination writes nothing.
  static void DownmixChannels(const int16_t* src, size_t src_channels, size_t samples_per_channel,
                              size_t dst_channels, int16_t* dst);

  // Frame forms, in place: 0 on success, -1 on refusal (the frame is unchanged).
  static int MonoToStereo(PcmFrame* frame);
  static int StereoToMono(PcmFrame* frame);
  static void RemixChannels(size_t target_channels, PcmFrame* frame);
  static int16_t MaxAbsSample(const PcmFrame& frame);
  // Ramps the gain from start toward target over the frame; returns the energy of channel 0
  // after scaling when asked, else 0.
  static uint32_t ScaleWithRamp(PcmFrame* frame, bool compute_energy, float start_gain,
                                float target_gain);
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_PCM_FRAME_OPS_H_
