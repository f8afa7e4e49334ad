/*
 * Picks the concrete encoder by config->codecType and hands ownership to the caller; a null config
 * gives null, like a codec with no case.
 */
#include "plugins/audio_encoder_factory.h"

#include "plugins/audio_encoder_fdk_aac.h"
#include "plugins/audio_encoder_g711.h"
#include "plugins/plugin_audio_encoder_opus.h"

namespace avbase {

std::unique_ptr<AudioEncoder> AudioEncoderFactory::CreateAudioEncoder(
    const AudioEncoderConfig* config) {
  if (!config) return nullptr;
  switch (config->codecType) {
    case kAudioCodecOpus:
      return std::make_unique<PluginAudioEncoderOpus>(extension_factory_, *config);
    case kAudioCodecG711A:
      return std::make_unique<AudioEncoderG711>(*config, false);
    case kAudioCodecG711U:
      return std::make_unique<AudioEncoderG711>(*config, true);
    // Unlike its siblings it takes nothing from config here, so it cannot encode until Init
    // succeeds.
    case kAudioCodecAac:
      return std::make_unique<AudioEncoderFdkAAC>();
    default:
      return nullptr;
  }
}

}  // namespace avbase
