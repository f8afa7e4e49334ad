/*
 * Turns the engine's statistics record into the two forms the host side uses: a compact text of
 * key:value items and the fields of the public record. A refresh starts from the seeded record,
 * the engine writes its figures over it, and the update then builds the text and copies the
 * figures, converting widths and units on the way. The text is made from the engine's record, not
 * from the public one, so the two can show the same figure in different units. No state is kept
 * here between calls.
 */
#include "api/services/morvo_live_push_stats_info.h"

#include <utility>

#include "api/services/morvo_live_pusher_hardware_info.h"

namespace {

// 64-bit record figures feeding 32-bit properties keep their low 32 bits; 32-bit figures
// feeding unsigned 64-bit properties are sign-extended.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
// A 32-bit argument is first widened to int64_t, which extends its sign, and the cast then wraps
// modulo 2^64: -1 becomes 18446744073709551615, so a negative figure reads as a huge one in an
// unsigned property.
uint64_t Extended(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace

// Figures the engine leaves unwritten keep these seeds, so a refresh that the engine refuses still
// reports lach:1, laprf:2, lvgs:2 and aac_soft rather than zeros.
avcore::LivePusherStatsInfo NewLiveStatsInfo() {
  avcore::LivePusherStatsInfo info;
  info.channel = 1;
  info.audioEncoderProfile = 2;
  info.videoGop = 2;
  info.audioEncoderMode = 1;
  return info;
}

// Builds the text in three stretches of fixed keys, then adds the optional histories and the
// status text. The order of the table rows is the order of the items in the text, so moving a row
// changes the report.
std::string LiveStatsReportText(const avcore::LivePusherStatsInfo& info) {
  // Every figure is widened to int64_t so that one loop can print flags, 32-bit and 64-bit values
  // alike. Signs and large values survive: -3 prints as "ldvf:-3" and 5000000000 as
  // "ltsus:5000000000".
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
      {"labr", info.audioEncodedBitrate},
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
    // The comma goes before each item except the first, so the text starts with "lisp:" and has no
    // trailing comma. Whatever is appended later has to bring its own leading comma.
    if (!text.empty()) text += ',';
    text += key;
    text += ':';
    text += std::to_string(value);
  }
  // Encoder mode 1 is tested first and wins: with videoEncoderMode 1 and hardwareHevc 1 the item
  // is h264_soft. The HEVC flag counts only for the other modes, and without it they report
  // h264_hard.
  text += info.videoEncoderMode == 1 ? ",lvect:h264_soft"
          : info.hardwareHevc == 1   ? ",lvect:h265_hard"
                                     : ",lvect:h264_hard";
  text += ",lvebn:" + std::to_string(info.bFrames);
  text += ",laect:0";
  // Only mode 1 is reported as aac_soft; 0, 2 or another value gives aac_hard. The seeded record
  // has mode 1.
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
  // The text already holds items here, so the comma needs no check for an empty text.
  for (const auto& [key, value] : tail) {
    text += ',';
    text += key;
    text += ':';
    text += std::to_string(value);
  }
  // An empty history drops its whole item, key included, so the items after ltotaldelay vary from
  // report to report. A history may itself contain commas, as in "lvsfs:[1,2]", so splitting the
  // text at commas cuts such a value in two.
  if (!info.videoUploadFpsHistory.empty()) text += ",lvsfs:" + info.videoUploadFpsHistory;
  if (!info.audioPacketsInBufferHistory.empty())
    text += ",lafqs:" + info.audioPacketsInBufferHistory;
  if (!info.videoPacketsInBufferHistory.empty())
    text += ",lvfqs:" + info.videoPacketsInBufferHistory;
  // Appended as it stands, with no separator: a non-empty status text must begin with its own
  // comma, as ",mvcarem:3" does.
  text += info.statusString;
  return text;
}

// Here `stats` must point to a record, as it is written without a check. Figures are assigned one
// by one, so a new field in both records stays at its old value until a line is added here.
void UpdateStatsFromLiveInfo(const avcore::LivePusherStatsInfo& info, const std::string& push_url,
                             MorvoLivePushStatsInfo* stats) {
  // The text keeps the record's own units: an audio bitrate of 64000 stands as labr:64000 in it,
  // while the property below becomes 64.
  stats->reportWykStr = LiveStatsReportText(info);
  // CPU and memory are sampled at this moment; they do not come from the engine's record.
  stats->CPUHold = MorvoLivePusherHardwareInfo::getCurrentCPU();
  stats->memoryHold = MorvoLivePusherHardwareInfo::getCurrentMemoryUsed();
  stats->videoCaptureFps = info.videoCaptureFps;
  stats->currentlyVideoCapturePts = Extended(info.currentlyVideoCapturePts);
  stats->currentlyAudioCapturePts = Extended(info.currentlyAudioCapturePts);
  // The record carries the audio encoder's bit/s (its plugin's figure is bit/s x 1000, and the
  // engine divides by 1000 once); the property is kbit/s.
  stats->audioEncodedBitrate = info.audioEncodedBitrate / 1000;
  stats->audioEncodedFps = info.audioEncodedFps;
  stats->audioFramesInEncodeBuffer = info.audioFramesInEncodeBuffer;
  stats->videoRenderFps = info.videoRenderFps;
  stats->videoFramesInRenderBuffer = info.videoFramesInRenderBuffer;
  stats->videoRenderConsumingTimePerFrame = info.videoRenderConsumingTimePerFrame;
  stats->videoEncodedBitrate = info.videoEncodedBitrate;
  stats->videoEncodedFps = info.videoEncodedFps;
  stats->videoFramesInEncodeBuffer = info.videoFramesInEncodeBuffer;
  stats->totalFramesOfEncodedVideo = Extended(info.totalFramesOfEncodedVideo);
  stats->totalTimeOfEncodedVideo = Extended(info.totalTimeOfEncodedVideo);
  stats->videoEncodeParam = info.videoEncodeParam;
  stats->videoEncoderMode = info.videoEncoderMode;
  stats->audioUploadBitrate = info.audioUploadBitrate;
  stats->videoUploadBitrate = info.videoUploadBitrate;
  // The upper half is cut off, not clamped: 4294967301, which is 2^32 + 5, is stored as 5.
  stats->audioPacketsInUploadBuffer = Low32(info.audioPacketsInUploadBuffer);
  stats->videoPacketsInUploadBuffer = Low32(info.videoPacketsInUploadBuffer);
  stats->audioUploadFps = info.audioUploadFps;
  stats->videoUploadFps = info.videoUploadFps;
  stats->currentlyUploadedAudioFramePts = Extended(info.currentlyUploadedAudioFramePts);
  stats->currentlyUploadedVideoFramePts = Extended(info.currentlyUploadedVideoFramePts);
  stats->previousVideoKeyframePts = Extended(info.previousVideoKeyframePts);
  stats->lastVideoPtsInBuffer = Extended(info.lastVideoPtsInBuffer);
  stats->lastAudioPtsInBuffer = Extended(info.lastAudioPtsInBuffer);
  stats->totalSizeOfUploadedPackets = Extended(info.totalSizeOfUploadedPackets);
  stats->totalTimeOfUploading = Extended(info.totalTimeOfUploading);
  stats->totalFramesOfUploadedVideo = Extended(info.totalFramesOfUploadedVideo);
  // Small negative durations come through the narrowing unchanged, so -3 stays -3.
  stats->totalDurationOfDropingVideoFrames = Low32(info.totalDurationOfDropingVideoFrames);
  stats->totalDurationOfDropingAudioFrames = Low32(info.totalDurationOfDropingAudioFrames);
  stats->totalTimesOfDropingVideoFrames = info.totalTimesOfDropingVideoFrames;
  stats->totalTimesOfDisconnect = info.totalTimesOfDisconnect;
  stats->totalTimesOfReconnect = info.totalTimesOfReconnect;
  stats->videoDurationFromCaptureToUpload = Extended(info.videoDurationFromCaptureToUpload);
  stats->audioDurationFromCaptureToUpload = Extended(info.audioDurationFromCaptureToUpload);
  stats->currentUploadPacketSize = Extended(info.currentUploadPacketSize);
  stats->audioVideoPtsDiff = Extended(info.audioVideoPtsDiff);
  stats->beforeAdjustVideoPts = Extended(info.beforeAdjustVideoPts);
  stats->beforeAdjustAudioPts = Extended(info.beforeAdjustAudioPts);
  stats->afterAdjustVideoPts = Extended(info.afterAdjustVideoPts);
  stats->afterAdjustAudioPts = Extended(info.afterAdjustAudioPts);
  stats->maxSizeOfVideoPacketsInBuffer = Extended(info.maxSizeOfVideoPacketsInBuffer);
  stats->maxSizeOfAudioPacketsInBuffer = Extended(info.maxSizeOfAudioPacketsInBuffer);
  stats->latestUploadedVideoBitrate = info.latestUploadedVideoBitrate;
  stats->latestUploadedAudioBitrate = info.latestUploadedAudioBitrate;
  stats->lastUploadedSendSize = info.lastUploadedSendSize;
  stats->lastUploadedSendTime = info.lastUploadedSendTime;
  stats->rtt = info.rtt;
  stats->videoLostRate = info.videoLostRate;
  stats->audioLostRate = info.audioLostRate;
  stats->videoReSendBitRate = info.videoReSendBitRate;
  stats->audioReSendBitRate = info.audioReSendBitRate;
  stats->audioEncoderMode = info.audioEncoderMode;
  stats->channel = info.channel;
  stats->publishType = push_url.compare(0, 7, "rtmp://") == 0 ? 1 : 2;
  stats->videoWidth = info.videoWidth;
  stats->videoHeight = Extended(info.videoHeight);
  stats->audioSampleRate = info.audioSampleRate;
  stats->audioCaptureVolume = info.audioCaptureVolume;
  stats->videoGop = info.videoGop;
}
