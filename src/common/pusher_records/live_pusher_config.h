// The one configuration record of the live-push engine. The engine copies the host's record
// into its own and from then on reads and writes only that copy; setters also keep run-time
// state here (mute, headset, music volume, quality mode, encoding size) so a rebuilt pipeline
// can re-apply it. A plain record: copying copies every field.
#ifndef COMMON_PUSHER_RECORDS_LIVE_PUSHER_CONFIG_H_
#define COMMON_PUSHER_RECORDS_LIVE_PUSHER_CONFIG_H_

#include <cstdint>
#include <string>

namespace avcore {

struct LivePusherConfig {
  int32_t width = 720;  // push picture size in pixels
  int32_t height = 1280;
  int32_t fps = 25;
  int32_t maxBitrate = 1500;     // kbps
  int32_t minBitrate = 300;      // kbps
  int32_t initialBitrate = 800;  // kbps
  int32_t videoGOPSize = 2;      // key-frame interval in seconds
  int32_t bFrames = 0;           // handed to the encoder only for "rtmp" URLs
  int32_t audioSample = 32000;   // Hz
  int32_t audioChannel = 1;
  int32_t audioEncoderProfile = 2;  // 23 forces 44100 Hz at initialisation
  int32_t audioBitrate = 64000;     // bits per second
  int32_t audioScene = 1;
  int32_t connectRetryCount = 15;
  int32_t connectRetryInterval = 1000;  // ms
  int32_t sendDataTimeout = 3000;       // ms
  int32_t orientaion = 0;               // 0 none; 1 and 2 rotate the capture by 270 and 90 degrees
  int32_t captureParam = 0;
  int32_t cameraPosition = 0;
  int32_t encoderMode = 0;            // 0 hardware video encoder, else software
  int32_t videoHardEncoderCodec = 0;  // 0 H.264, 1 H.265
  int32_t audioEncoderOption = 0;
  bool pushMirror = true;
  bool previewMirror = true;
  bool audioOnly = false;
  bool videoOnly = false;
  bool autoFocus = true;
  bool flash = false;
  int32_t videoFormat = 0;  // pixel format of host video in stream mode
  int32_t audioFormat = 0;
  float exposure = 0.0f;
  bool useQivPlayerForBGM = false;
  bool useSharpForScreenPush = true;
  bool enableCrashHandler = true;
  bool audioFromExternal = true;
  int32_t audioSessionOperationRestriction = 0;
  bool screenPush = false;
  int64_t ptsMaxDiff = 300;
  int32_t pusherParam0 = 10;
  int32_t gopFrameLimit = 200;  // overwritten at every push start
  int32_t pusherFps = 40;       // overwritten with fps at every push start
  int32_t monitorParam0 = 30;
  int32_t bitrateWindow = 1000000;
  int32_t monitorParam1 = 60000000;
  int32_t monitorParam2 = 50;
  int32_t monitorParam3 = 1;
  int32_t monitorConfirmCount = 3;  // network-poor indications before the code is returned
  int32_t minFps = 15;
  bool enableBitrateControl = true;
  bool enableAutoResolution = false;
  bool headsetOn = false;
  bool mute = false;
  int32_t bgmVolume = -1;  // -1: never set
  int32_t qualityMode = 0;
  int32_t videoEncodingWidht = 720;  // current encoding size
  int32_t videoEncodingHeight = 1280;
  int32_t displayMode = 1;
  bool requireGLSharedContext = false;
};

// The text the engine logs at initialisation: "live.pusher.config.obj[<address>]:{...}".
std::string DumpLivePusherConfig(const LivePusherConfig& config);

// True when the push carries H.265: only the hardware encoder codes it; the software encoder
// codes H.264 whatever codec the record names.
inline bool PushesHevc(const LivePusherConfig& config) {
  return config.encoderMode == 0 && config.videoHardEncoderCodec == 1;
}

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_LIVE_PUSHER_CONFIG_H_
