// The statistics of a running push, as the host reads them (getLivePushStatusInfo, and
// onPushStatistics every 2 s while pushing). Bitrates in kbit/s. reportWykStr is
// the compact text of the same figures that the kit's periodic report sends.
#ifndef MORVO_MORVO_LIVE_PUSH_STATS_INFO_H_
#define MORVO_MORVO_LIVE_PUSH_STATS_INFO_H_

#include <cstdint>
#include <string>

class MorvoLivePushStatsInfo {
 public:
  float CPUHold = 0;     // percent
  float memoryHold = 0;  // MiB
  // The pushed picture's size in pixels. The two types differ on purpose: they are those of the
  // statistics record the reports ("lvw", "lvh") and the debug view read, and a host's code
  // written against them keeps compiling.
  int32_t videoWidth = 0;
  uint64_t videoHeight = 0;
  int32_t videoCaptureFps = 0;
  uint64_t currentlyVideoCapturePts = 0;
  uint64_t currentlyAudioCapturePts = 0;
  int32_t audioEncodedBitrate = 0;  // kbit/s
  int32_t audioEncodedFps = 0;
  int32_t audioFramesInEncodeBuffer = 0;
  int32_t audioEncoderMode = 0;
  int32_t channel = 0;
  int32_t audioSampleRate = 0;
  int32_t audioCaptureVolume = 0;
  int32_t videoRenderFps = 0;
  int32_t videoFramesInRenderBuffer = 0;
  int32_t videoRenderConsumingTimePerFrame = 0;
  int32_t videoEncodedBitrate = 0;
  int32_t videoFramesInEncodeBuffer = 0;
  int32_t videoEncodedFps = 0;
  uint64_t totalFramesOfEncodedVideo = 0;
  uint64_t totalTimeOfEncodedVideo = 0;
  int32_t videoEncodeParam = 0;
  int32_t videoEncoderMode = 0;
  int32_t videoGop = 5;
  int64_t publishType = 1;  // 1 for an "rtmp://" URL, else 2
  int32_t audioUploadBitrate = 0;
  int32_t videoUploadBitrate = 0;
  int32_t audioPacketsInUploadBuffer = 0;
  int32_t videoPacketsInUploadBuffer = 0;
  int32_t videoUploadFps = 0;
  int32_t audioUploadFps = 0;
  // Time stamps (ms on the push's clock) of the last video and audio frame sent; 0 until one is.
  uint64_t currentlyUploadedVideoFramePts = 0;
  uint64_t currentlyUploadedAudioFramePts = 0;
  uint64_t previousVideoKeyframePts = 0;
  uint64_t lastVideoPtsInBuffer = 0;
  uint64_t lastAudioPtsInBuffer = 0;
  uint64_t totalSizeOfUploadedPackets = 0;
  uint64_t totalTimeOfUploading = 0;
  uint64_t totalFramesOfUploadedVideo = 0;
  int32_t totalDurationOfDropingVideoFrames = 0;
  int32_t totalDurationOfDropingAudioFrames = 0;
  int32_t totalTimesOfDropingVideoFrames = 0;
  int32_t totalTimesOfDisconnect = 0;
  int32_t totalTimesOfReconnect = 0;
  uint64_t videoDurationFromCaptureToUpload = 0;
  uint64_t audioDurationFromCaptureToUpload = 0;
  uint64_t currentUploadPacketSize = 0;
  uint64_t audioVideoPtsDiff = 0;
  uint64_t beforeAdjustVideoPts = 0;
  uint64_t beforeAdjustAudioPts = 0;
  uint64_t afterAdjustVideoPts = 0;
  uint64_t afterAdjustAudioPts = 0;
  uint64_t maxSizeOfVideoPacketsInBuffer = 0;
  uint64_t maxSizeOfAudioPacketsInBuffer = 0;
  int32_t latestUploadedVideoBitrate = 0;
  int32_t latestUploadedAudioBitrate = 0;
  int32_t lastUploadedSendSize = 0;
  int32_t lastUploadedSendTime = 0;
  int32_t rtt = 0;
  int32_t videoLostRate = 0;
  int32_t audioLostRate = 0;
  int32_t videoReSendBitRate = 0;
  int32_t audioReSendBitRate = 0;
  std::string reportWykStr;
};

#endif  // MORVO_MORVO_LIVE_PUSH_STATS_INFO_H_
