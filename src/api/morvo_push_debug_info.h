// One sample of a running push for the floating debug window: a plain record that the pusher's
// data source fills anew for every sample. Every number starts at 0 and the strings empty.
#ifndef API_MORVO_PUSH_DEBUG_INFO_H_
#define API_MORVO_PUSH_DEBUG_INFO_H_

#include <cstdint>
#include <string>

struct MorvoPushDebugInfo {
  std::string url;   // the push URL in use, key and query masked
  float cpu = 0;     // percent of the process
  float memory = 0;  // MB used by the process
  std::string resolution;
  int32_t videoWidth = 0;
  uint64_t videoHeight = 0;
  int32_t audioEncodedBitrate = 0;
  int32_t videoEncodedBitrate = 0;
  int32_t samplerate = 0;
  int32_t audioChannel = 0;
  int32_t audioEncoderMode = 0;
  int32_t videoEncoderMode = 0;
  int32_t videoRenderBuffer = 0;
  int32_t videoEncodeBuffer = 0;
  int32_t videoUploadBuffer = 0;
  int32_t audioEncodeBuffer = 0;
  int32_t audioUploadBuffer = 0;
  int32_t allUploadBitrate = 0;  // kbit/s, video plus audio
  int32_t videoUploadBitrate = 0;
  int32_t audioUploadBitrate = 0;
  int32_t videoCaptureFPS = 0;
  int32_t videoRenderFPS = 0;
  int32_t videoEncodeFPS = 0;
  int32_t videoUploadFPS = 0;
  int32_t audioUploadFPS = 0;
  int32_t audioUploadDropCount = 0;
  int32_t videoUploadDropCount = 0;
  uint64_t currentUploadVideoPts = 0;
  uint64_t currentUploadAudioPts = 0;
  int32_t latestUploadVideoBitrate = 0;
  int32_t latestUploadAudioBitrate = 0;
  int32_t latestUploadSendSize = 0;
  int32_t latestUploadSendTime = 0;
};

#endif  // API_MORVO_PUSH_DEBUG_INFO_H_
