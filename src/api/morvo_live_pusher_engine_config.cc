/*
 * Builds the configuration record the push engine starts from, and decides whether the device
 * qualifies for hardware H.265. The translation reads the host's configuration without validating
 * it. Wide integers are cut to 32 bits, floating values are clamped and truncated, and fields with
 * no host setting get fixed values. The device check is independent of the translation and
 * combines system version, HEVC decoding support and model number.
 */
#include "api/morvo_live_pusher_engine_config.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/rtcore/rtc_base/rtc_device.h"
#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/system/device_model.h"
#include "platform/video_compression/compression_session.h"

namespace {

constexpr char kTag[] = "MorvoLivePusher";
constexpr char kFile[] = "MorvoLivePusher";

// Engine tuning values the pusher always writes.
constexpr int64_t kPtsMaxDiff = 300;
// Position matters: entries 0 to 8 are assigned by index near the end of the translation, so
// inserting or reordering values would shift them into other fields.
constexpr int32_t kTuning[] = {10, 200, 40, 30, 3000000, 60000000, 50, 1, 3};
// Written whatever push resolution the host chose; that one goes into width and height.
constexpr int32_t kEncodingWidth = 720;
constexpr int32_t kEncodingHeight = 1280;
constexpr int32_t kSoftwareAudioEncoder = 1;

// Truncates towards zero. A size or interval out of int32 range (or NaN) from the host would
// make a plain cast undefined; it saturates instead (NaN gives 0).
int32_t TruncateToInt32(double value) {
  // NaN compares false with both limits and would reach the cast, so it is caught first.
  if (std::isnan(value)) return 0;
  // The int32 limits are exact as doubles, so what passes both checks fits the cast. For example
  // 1500.9 becomes 1500, and 1e12 becomes 2147483647.
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

// The 64-bit properties narrow by keeping the low 32 bits.
int32_t Narrow(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace

avcore::LivePusherConfig transMorvoLivePushConfigToNativeLivePusherConfig(
    const MorvoLivePushConfig& config) {
  // The size comes with the orientation already applied: a landscape 720P configuration gives 1280
  // by 720 here.
  const MorvoSize size = config.getPushResolution();
  avcore::LivePusherConfig out;
  out.width = TruncateToInt32(size.width);
  out.height = TruncateToInt32(size.height);
  // A value beyond 32 bits wraps instead of saturating: 4294967320, which is 2^32 + 24, would
  // arrive as 24.
  out.fps = Narrow(config.fps);
  // The video bitrates pass through in the configuration's own unit, unlike the audio bitrate,
  // which is multiplied by 1000.
  out.maxBitrate = config.targetVideoBitrate();
  out.minBitrate = config.minVideoBitrate();
  out.initialBitrate = config.initialVideoBitrate();
  out.videoGOPSize = Narrow(config.videoEncodeGop);
  out.bFrames = config.openBFrame ? 1 : 0;
  out.audioSample = Narrow(config.audioSampleRate);
  out.audioChannel = Narrow(config.audioChannel);
  out.audioEncoderProfile = Narrow(config.audioEncoderProfile);
  // kbit/s to bit/s, without overflowing for a bitrate the host never validated.
  out.audioBitrate = Narrow(int64_t{config.audioBitrate} * 1000);
  out.audioScene = Narrow(config.audioScene);
  out.connectRetryCount = config.connectRetryCount;
  out.connectRetryInterval = TruncateToInt32(config.connectRetryInterval);
  out.sendDataTimeout = config.sendDataTimeout;
  out.orientaion = Narrow(config.orientation);
  out.captureParam = 0;
  out.cameraPosition = Narrow(config.cameraType);
  out.encoderMode = Narrow(config.videoEncoderMode);
  out.videoHardEncoderCodec = Narrow(config.videoHardEncoderCodec);
  out.audioEncoderOption = kSoftwareAudioEncoder;  // the configuration's mode is display only
  out.pushMirror = config.pushMirror;
  out.previewMirror = config.previewMirror;
  out.audioOnly = config.audioOnly;
  out.videoOnly = config.videoOnly;
  out.autoFocus = config.autoFocus;
  out.flash = config.flash;
  out.videoFormat = 0;
  out.audioFormat = 0;
  out.exposure = 0.0f;
  out.useQivPlayerForBGM = config.usePelmorPlayerForBGM;
  out.useSharpForScreenPush = config.enableNarrowbandAndHDForScreenPusher;
  out.enableCrashHandler = true;
  out.audioFromExternal = config.audioFromExternal;
  out.audioSessionOperationRestriction = Narrow(config.audioSessionOperationRestriction);
  out.screenPush = false;
  out.ptsMaxDiff = kPtsMaxDiff;
  out.pusherParam0 = kTuning[0];
  out.gopFrameLimit = kTuning[1];
  out.pusherFps = kTuning[2];
  out.monitorParam0 = kTuning[3];
  out.bitrateWindow = kTuning[4];
  out.monitorParam1 = kTuning[5];
  out.monitorParam2 = kTuning[6];
  out.monitorParam3 = kTuning[7];
  out.monitorConfirmCount = kTuning[8];
  out.minFps = Narrow(config.minFps);
  out.enableBitrateControl = config.enableAutoBitrate;
  out.enableAutoResolution = config.enableAutoResolution;
  out.headsetOn = false;
  out.mute = false;
  out.bgmVolume = -1;
  out.qualityMode = Narrow(config.qualityMode);
  out.videoEncodingWidht = kEncodingWidth;
  out.videoEncodingHeight = kEncodingHeight;
  out.displayMode = Narrow(config.previewDisplayMode);
  out.requireGLSharedContext = config.requireGLSharedContext;
  return out;
}

bool checkIsDeviceSupportH265() {
  bool supported = false;
  if (rtc::RTCDevice::currentDeviceSystemVersion() >= 11.0 &&
      platform::IsHardwareDecodeSupported(platform::kVideoCodecTypeHevc)) {
    const std::string model = platform::HardwareModel();
    const size_t at = model.find("iPhone");
    if (at != std::string::npos) {
      // Both numbers start at 0 because sscanf leaves them untouched when no digits follow. A bare
      // "iPhone" thus counts as 0 and is refused.
      int major = 0;
      int minor = 0;
      std::sscanf(model.c_str() + at, "iPhone%d,%d", &major, &minor);
      // Only the first number decides: "iPhone10,3" gives 10 and passes, "iPhone8,2" gives 8 and
      // does not. A model without "iPhone" in it never gets here.
      supported = major >= 9;
    }
  }
  LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "checkIsDeviceSupportH265:%d", supported);
  return supported;
}
