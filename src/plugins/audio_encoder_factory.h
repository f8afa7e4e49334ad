// Makes the audio encoder for a codec id: 1000 Opus (through the held extension factory),
// 1002 G.711 A-law, 1003 G.711 μ-law, 1006 AAC (configured later by Init); null for others.
#ifndef PLUGINS_AUDIO_ENCODER_FACTORY_H_
#define PLUGINS_AUDIO_ENCODER_FACTORY_H_

#include <memory>

#include "plugins/audio_encoder.h"

namespace avbase {

class EncoderExtensionFactory;

class AudioEncoderFactory {
 public:
  // `extension_factory` is not owned and may be null; it must outlive the Opus encoders made.
  explicit AudioEncoderFactory(EncoderExtensionFactory* extension_factory)
      : extension_factory_(extension_factory) {}

  std::unique_ptr<AudioEncoder> CreateAudioEncoder(const AudioEncoderConfig* config);

 private:
  EncoderExtensionFactory* const extension_factory_;
};

}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_FACTORY_H_
