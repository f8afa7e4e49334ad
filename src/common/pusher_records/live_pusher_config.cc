/*
 * Builds the log text of a configuration record by streaming a fixed list of fields as name=value
 * pairs on one line. The list is written by hand and covers only part of the record, so a new
 * field shows up only once it is added here, and the tests compare names, order and separators
 * exactly.
 */
#include "common/pusher_records/live_pusher_config.h"

#include <sstream>

namespace avcore {

std::string DumpLivePusherConfig(const LivePusherConfig& c) {
  std::ostringstream out;
  // The address tells apart two copies of the record with equal fields. Bools print as 1 and 0
  // because boolalpha is not set, and the float uses the stream's default format, so 0.25f gives
  // "0.25" and 0.0f gives "0".
  out << "live.pusher.config.obj[" << static_cast<const void*>(&c) << "]:{"
      << "qualityMode=" << c.qualityMode << ", videoEncodingWidht=" << c.videoEncodingWidht
      << ", videoEncodingHeight=" << c.videoEncodingHeight << ", width=" << c.width
      << ", height=" << c.height << ", fps=" << c.fps << ", maxBitrate=" << c.maxBitrate
      << ", minBitrate=" << c.minBitrate << ", initialBitrate=" << c.initialBitrate
      << ", videoGOPSize=" << c.videoGOPSize << ", audioSample=" << c.audioSample
      << ", audioChannel=" << c.audioChannel << ", connectRetryCount=" << c.connectRetryCount
      << ", connectRetryInterval=" << c.connectRetryInterval << ", orientaion=" << c.orientaion
      << ", cameraPosition=" << c.cameraPosition << ", encoderMode=" << c.encoderMode
      << ", pushMirror=" << c.pushMirror << ", previewMirror=" << c.previewMirror
      << ", audioOnly=" << c.audioOnly << ", autoFocus=" << c.autoFocus << ", flash=" << c.flash
      << ", videoFormat=" << c.videoFormat << ", audioFormat=" << c.audioFormat
      << ", exposure=" << c.exposure << ", enableBitrateControl=" << c.enableBitrateControl
      << ", enableAutoResolution=" << c.enableAutoResolution << ", displayMode=" << c.displayMode
      << ", videoHardEncoderCodec=" << c.videoHardEncoderCodec
      << ", useQivPlayerForBGM=" << c.useQivPlayerForBGM << ", bFrames=" << c.bFrames
      << ", useSharpForScreenPush=" << c.useSharpForScreenPush
      << ", enableCrashHandler=" << c.enableCrashHandler << "}";
  return out.str();
}

}  // namespace avcore
