// The shared vocabulary of the jitter buffer's decision, output and statistics: the playout
// operation chosen for each 10 ms block, the outcome of the previous one, the playout mode
// and the comfort-noise state.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIOJB_MODES_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIOJB_MODES_H_

namespace rtcore_qos {

enum class AudioJbOperation {
  Undefined = -1,  // no valid decision; the caller resets the buffer
  Normal = 0,
  Merge = 1,
  Expand = 2,
  Accelerate = 3,
  FastAccelerate = 4,
  PreemptiveExpand = 5,
  ComfortNoise = 6,
  ComfortNoiseNoPacket = 7,
  CodecInternalComfortNoise = 8,
  Dtmf = 9,
  AlternativePlc = 10,
  AlternativePlcIncreaseTimestamp = 11,
  AudioRepetition = 12,
  AudioRepetitionIncreaseTimestamp = 13,
};

// Outcome of the previous operation.
enum AudioJbMode {
  ModeNormal = 0,
  ModeExpand = 1,
  ModeMerge = 2,
  ModeAccelerateSuccess = 3,
  ModeAccelerateLowEnergy = 4,
  ModeAccelerateFail = 5,
  ModePreemptiveExpandSuccess = 6,
  ModePreemptiveExpandLowEnergy = 7,
  ModePreemptiveExpandFail = 8,
  ModeComfortNoise = 9,
  ModeCodecInternalComfortNoise = 10,
  ModeDtmf = 11,
  ModeError = 12,
};

enum class AudioJbPlayoutMode { On = 0, Off = 1, Fax = 2, Streaming = 3 };

enum class CngState { Off = 0, PacketCngOn = 1, CodecInternalCngOn = 2 };

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIOJB_MODES_H_
