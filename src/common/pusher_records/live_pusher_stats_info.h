// The live statistics of one engine, filled by NativeLivePusher::GetLiveInfo for the host-facing
// pusher: engine flags, configuration values, encoder statistics, queue measurements of the
// engine tick and the send statistics of the pusher plugin. The caller presets the record;
// the engine overwrites only what it measures. Rates in kbps unless noted.
#ifndef COMMON_PUSHER_RECORDS_LIVE_PUSHER_STATS_INFO_H_
#define COMMON_PUSHER_RECORDS_LIVE_PUSHER_STATS_INFO_H_

#include <cstdint>
#include <string>

namespace avcore {

// A fresh record holds 0 in every number and empty strings, so a 0 read back may mean either a
// measured zero or a field that was not written. A caller that reuses a record keeps the earlier
// values wherever the engine writes nothing; assigning LivePusherStatsInfo{} first avoids mixing
// two readings.
struct LivePusherStatsInfo {
  int32_t isPushing = 0;
  int32_t isPaused = 0;
  int32_t audioSampleRate = 0;
  int32_t videoCaptureFps = 0;
  // The video counterpart below is in kbps, so 64000 here corresponds to 64 there; convert before
  // adding or comparing the two.
  int32_t audioEncodedBitrate = 0;  // bit/s
  int32_t audioEncodedFps = 0;
  int32_t channel = 0;
  int32_t audioEncoderProfile = 0;
  int32_t videoEncodedBitrate = 0;
  int32_t videoEncodedFps = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoGop = 0;
  int32_t videoQp = 0;
  int32_t totalFramesOfEncodedVideo = 0;
  // Anyone dividing this by the frame count above has to test that count for 0 first, as it is 0
  // by default.
  int64_t totalTimeOfEncodedVideo = 0;
  int32_t videoEncodeParam = 0;
  int32_t videoEncoderMode = 0;
  int32_t hardwareHevc = 0;
  int32_t bFrames = 0;
  int32_t audioEncoderMode = 0;
  int32_t targetFps = 0;
  int32_t audioFramesInEncodeBuffer = 0;
  int32_t videoFramesInEncodeBuffer = 0;
  int32_t videoRenderFps = 0;
  int32_t videoFramesInRenderBuffer = 0;
  int32_t videoRenderConsumingTimePerFrame = 0;
  int32_t audioUploadBitrate = 0;
  int32_t videoUploadBitrate = 0;
  // 64-bit, unlike the encode and render buffer counts above, so printf-style output needs PRId64
  // here and PRId32 there.
  int64_t audioPacketsInUploadBuffer = 0;
  int64_t videoPacketsInUploadBuffer = 0;
  int32_t audioUploadFps = 0;
  int32_t videoUploadFps = 0;
  // The pts fields are 64-bit throughout. Copying one into an int32_t cuts values above
  // 2147483647, a limit that a count of milliseconds reaches after about 24.8 days.
  int64_t currentlyUploadedAudioFramePts = 0;
  int64_t currentlyUploadedVideoFramePts = 0;
  int64_t currentlyAudioCapturePts = 0;
  int64_t currentlyVideoCapturePts = 0;
  int64_t beforeAdjustAudioPts = 0;
  int64_t beforeAdjustVideoPts = 0;
  int64_t afterAdjustAudioPts = 0;
  int64_t afterAdjustVideoPts = 0;
  int64_t previousVideoKeyframePts = 0;
  int64_t lastVideoPtsInBuffer = 0;
  int64_t lastAudioPtsInBuffer = 0;
  int64_t totalSizeOfUploadedPackets = 0;
  int64_t totalTimeOfUploading = 0;
  int64_t totalFramesOfUploadedVideo = 0;
  int64_t totalFramesOfUploadedAudio = 0;
  int64_t totalDurationOfDropingVideoFrames = 0;
  int64_t totalDurationOfDropingAudioFrames = 0;
  int64_t totalVideoFramesLost = 0;
  int64_t totalAudioFramesLost = 0;
  int32_t totalTimesOfDropingVideoFrames = 0;
  int32_t totalTimesOfDisconnect = 0;
  int32_t totalTimesOfReconnect = 0;
  int64_t audioDurationFromCaptureToUpload = 0;
  int64_t videoDurationFromCaptureToUpload = 0;
  int32_t currentUploadPacketSize = 0;
  // Signed, so compare the magnitude where only the size of the gap matters and not which stream
  // is ahead.
  int64_t audioVideoPtsDiff = 0;
  int32_t rtmpQueueValue = 0;
  int32_t maxSizeOfAudioPacketsInBuffer = 0;
  int32_t maxSizeOfVideoPacketsInBuffer = 0;
  // Counts bytes, so it cannot be compared with the packet maxima above; as an int32_t it holds
  // just under 2 GiB.
  int32_t bytesInUploadBuffer = 0;
  int32_t rtt = 0;
  int32_t videoLostRate = 0;
  int32_t audioLostRate = 0;
  int32_t videoReSendBitRate = 0;
  int32_t audioReSendBitRate = 0;
  int32_t latestUploadedVideoBitrate = 0;
  int32_t latestUploadedAudioBitrate = 0;
  int32_t lastUploadedSendSize = 0;
  int32_t lastUploadedSendTime = 0;
  int32_t audioCaptureVolume = 0;
  int32_t audioMusicVolume = 0;
  int32_t captureDelay = 0;
  int32_t encodeDelay = 0;
  int32_t sendDelay = 0;
  int32_t totalDelay = 0;
  // The string members make this record unfit for memset and memcpy; clear it by assigning a new
  // one and copy it by assignment.
  std::string videoUploadFpsHistory;
  std::string videoPacketsInBufferHistory;
  std::string audioPacketsInBufferHistory;
  std::string statusString;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_LIVE_PUSHER_STATS_INFO_H_
