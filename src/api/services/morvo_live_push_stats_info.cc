#include "api/services/morvo_live_push_stats_info.h"

#include <utility>

#include "api/services/morvo_live_pusher_hardware_info.h"

namespace {

// 64-bit record figures feeding 32-bit properties keep their low 32 bits; 32-bit figures
// feeding unsigned 64-bit properties are sign-extended.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
uint64_t Extended(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace

avcore::LivePusherStatsInfo MorvoLivePushStatsInfo::NewLiveInfo() {
  avcore::LivePusherStatsInfo info;
  info.channel = 1;
  info.audioEncoderProfile = 2;
  info.videoGop = 2;
  info.audioEncoderMode = 1;
  return info;
}

std::string MorvoLivePushStatsInfo::StatsReportText(const avcore::LivePusherStatsInfo& info) {
  // The engine's audio encoder figure is in kbit/s; the report carries bit/s.
  const std::pair<const char*, int64_t> numbers[] = {
      {"lisp", info.isPushing},
      {"lpause", info.isPaused},
      {"lvsr", info.videoUploadBitrate},
      {"lvbr", info.videoEncodedBitrate},
      {"lvcfps", info.videoCaptureFps},
      {"lrps", info.videoRenderFps},
      {"lvfps", info.videoEncodedFps},
      {"lvps", info.videoUploadFps},
      {"lvw", info.videoWidth},
      {"lvh", info.videoHeight},
      {"lasr", info.audioUploadBitrate},
      {"labr", static_cast<int64_t>(info.audioEncodedBitrate) * 1000},
      {"laspr", info.audioEncodedFps},
      {"lach", info.channel},
      {"laprf", info.audioEncoderProfile},
      {"ldvf", info.totalDurationOfDropingVideoFrames},
      {"ldaf", info.totalDurationOfDropingAudioFrames},
      {"luvf", info.totalFramesOfUploadedVideo},
      {"luaf", info.totalFramesOfUploadedAudio},
      {"llvf", info.totalVideoFramesLost},
      {"llaf", info.totalAudioFramesLost},
      {"ltgop", info.totalTimesOfDropingVideoFrames},
      {"lcrtr", info.totalTimesOfReconnect},
      {"ldisc", info.totalTimesOfDisconnect},
      {"lvfq", info.videoPacketsInUploadBuffer},
      {"lafq", info.audioPacketsInUploadBuffer},
      {"lmxvp", info.maxSizeOfAudioPacketsInBuffer},  // the audio maximum, as the key has it
      {"lmxap", info.maxSizeOfVideoPacketsInBuffer},
      {"lvcud", info.videoDurationFromCaptureToUpload},
      {"lacud", info.audioDurationFromCaptureToUpload},
      {"lvupts", info.currentlyUploadedVideoFramePts},
      {"laupts", info.currentlyUploadedAudioFramePts},
      {"laps", info.audioUploadFps},
      {"lttus", info.totalTimeOfUploading},
      {"ltsus", info.totalSizeOfUploadedPackets},
      {"lvaint", info.audioVideoPtsDiff},
      {"lkpts", info.previousVideoKeyframePts},
      {"lvgs", info.videoGop},
      {"lvqp", info.videoQp},
      {"lvpt", 0},
      {"lvet", info.totalTimeOfEncodedVideo},
  };
  std::string text;
  for (const auto& [key, value] : numbers) {
    if (!text.empty()) text += ',';
    text += key;
    text += ':';
    text += std::to_string(value);
  }
  text += info.videoEncoderMode == 1 ? ",lvect:h264_soft"
          : info.hardwareHevc == 1   ? ",lvect:h265_hard"
                                     : ",lvect:h264_hard";
  text += ",lvebn:" + std::to_string(info.bFrames);
  text += ",laect:0";
  text += info.audioEncoderMode == 1 ? ",lbfn:aac_soft" : ",lbfn:aac_hard";
  const std::pair<const char*, int64_t> tail[] = {
      {"lrtt", info.rtt},
      {"lvls", info.videoLostRate},
      {"lals", info.audioLostRate},
      {"lvrsr", info.videoReSendBitRate},
      {"larsr", info.audioReSendBitRate},
      {"lacv", info.audioCaptureVolume},
      {"lamv", info.audioMusicVolume},
      {"lcapdelay", info.captureDelay},
      {"lencdelay", info.encodeDelay},
      {"lsenddelay", info.sendDelay},
      {"ltotaldelay", info.totalDelay},
  };
  for (const auto& [key, value] : tail) {
    text += ',';
    text += key;
    text += ':';
    text += std::to_string(value);
  }
  if (!info.videoUploadFpsHistory.empty()) text += ",lvsfs:" + info.videoUploadFpsHistory;
  if (!info.audioPacketsInBufferHistory.empty())
    text += ",lafqs:" + info.audioPacketsInBufferHistory;
  if (!info.videoPacketsInBufferHistory.empty())
    text += ",lvfqs:" + info.videoPacketsInBufferHistory;
  text += info.statusString;
  return text;
}

void MorvoLivePushStatsInfo::UpdateFromLiveInfo(const avcore::LivePusherStatsInfo& info,
                                                const std::string& push_url) {
  reportWykStr = StatsReportText(info);
  CPUHold = MorvoLivePusherHardwareInfo::getCurrentCPU();
  memoryHold = MorvoLivePusherHardwareInfo::getCurrentMemoryUsed();
  videoCaptureFps = info.videoCaptureFps;
  currentlyVideoCapturePts = Extended(info.currentlyVideoCapturePts);
  currentlyAudioCapturePts = Extended(info.currentlyAudioCapturePts);
  audioEncodedBitrate = info.audioEncodedBitrate;
  audioEncodedFps = info.audioEncodedFps;
  audioFramesInEncodeBuffer = info.audioFramesInEncodeBuffer;
  videoRenderFps = info.videoRenderFps;
  videoFramesInRenderBuffer = info.videoFramesInRenderBuffer;
  videoRenderConsumingTimePerFrame = info.videoRenderConsumingTimePerFrame;
  videoEncodedBitrate = info.videoEncodedBitrate;
  videoEncodedFps = info.videoEncodedFps;
  videoFramesInEncodeBuffer = info.videoFramesInEncodeBuffer;
  totalFramesOfEncodedVideo = Extended(info.totalFramesOfEncodedVideo);
  totalTimeOfEncodedVideo = Extended(info.totalTimeOfEncodedVideo);
  videoEncodeParam = info.videoEncodeParam;
  videoEncoderMode = info.videoEncoderMode;
  audioUploadBitrate = info.audioUploadBitrate;
  videoUploadBitrate = info.videoUploadBitrate;
  audioPacketsInUploadBuffer = Low32(info.audioPacketsInUploadBuffer);
  videoPacketsInUploadBuffer = Low32(info.videoPacketsInUploadBuffer);
  audioUploadFps = info.audioUploadFps;
  videoUploadFps = info.videoUploadFps;
  currentlyUploadedAudioFramePts = Extended(info.currentlyUploadedAudioFramePts);
  currentlyUploadedVideoFramePts = Extended(info.currentlyUploadedVideoFramePts);
  previousVideoKeyframePts = Extended(info.previousVideoKeyframePts);
  lastVideoPtsInBuffer = Extended(info.lastVideoPtsInBuffer);
  lastAudioPtsInBuffer = Extended(info.lastAudioPtsInBuffer);
  totalSizeOfUploadedPackets = Extended(info.totalSizeOfUploadedPackets);
  totalTimeOfUploading = Extended(info.totalTimeOfUploading);
  totalFramesOfUploadedVideo = Extended(info.totalFramesOfUploadedVideo);
  totalDurationOfDropingVideoFrames = Low32(info.totalDurationOfDropingVideoFrames);
  totalDurationOfDropingAudioFrames = Low32(info.totalDurationOfDropingAudioFrames);
  totalTimesOfDropingVideoFrames = info.totalTimesOfDropingVideoFrames;
  totalTimesOfDisconnect = info.totalTimesOfDisconnect;
  totalTimesOfReconnect = info.totalTimesOfReconnect;
  videoDurationFromCaptureToUpload = Extended(info.videoDurationFromCaptureToUpload);
  audioDurationFromCaptureToUpload = Extended(info.audioDurationFromCaptureToUpload);
  currentUploadPacketSize = Extended(info.currentUploadPacketSize);
  audioVideoPtsDiff = Extended(info.audioVideoPtsDiff);
  beforeAdjustVideoPts = Extended(info.beforeAdjustVideoPts);
  beforeAdjustAudioPts = Extended(info.beforeAdjustAudioPts);
  afterAdjustVideoPts = Extended(info.afterAdjustVideoPts);
  afterAdjustAudioPts = Extended(info.afterAdjustAudioPts);
  maxSizeOfVideoPacketsInBuffer = Extended(info.maxSizeOfVideoPacketsInBuffer);
  maxSizeOfAudioPacketsInBuffer = Extended(info.maxSizeOfAudioPacketsInBuffer);
  latestUploadedVideoBitrate = info.latestUploadedVideoBitrate;
  latestUploadedAudioBitrate = info.latestUploadedAudioBitrate;
  lastUploadedSendSize = info.lastUploadedSendSize;
  lastUploadedSendTime = info.lastUploadedSendTime;
  rtt = info.rtt;
  videoLostRate = info.videoLostRate;
  audioLostRate = info.audioLostRate;
  videoReSendBitRate = info.videoReSendBitRate;
  audioReSendBitRate = info.audioReSendBitRate;
  audioEncoderMode = info.audioEncoderMode;
  channel = info.channel;
  publishType = push_url.compare(0, 7, "rtmp://") == 0 ? 1 : 2;
  videoWidth = info.videoWidth;
  videoHeight = Extended(info.videoHeight);
  audioSampleRate = info.audioSampleRate;
  audioCaptureVolume = info.audioCaptureVolume;
  videoGop = info.videoGop;
}
