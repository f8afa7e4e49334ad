// The contract with encoder extensions supplied from outside the kit: a factory that makes
// and destroys named extension instances, and an instance driven through numbered controls
// and an encode call. The kit never owns an instance; it hands it back to the factory that
// made it. What the controls and the returned values mean belongs to the extension.
#ifndef PLUGINS_ENCODER_EXTENSION_H_
#define PLUGINS_ENCODER_EXTENSION_H_

#include <cstdint>

namespace avbase {

// Creation parameters (four int32).
struct EncoderExtensionParams {
  int32_t sampleRate;
  int32_t channels;
  int32_t application;  // 0 or 1
  int32_t reserved;     // 1
};

struct EncoderExtensionInput {
  int64_t size;  // bytes
  const uint8_t* data;
  int32_t sampleRate;
  int32_t channels;
  int32_t reserved;  // 1
};

struct EncoderExtensionOutput {
  int64_t capacity;  // bytes
  uint8_t* data;
  int32_t reserved;  // 1
};

// Six int32. In: 1, input bytes, 320, 0, 0, 0. Out: [2] encoded bytes, [3] and [4] two
// 32-bit floats of the extension's, [5] samples per channel.
struct EncoderExtensionInfo {
  int32_t values[6];
};

class EncoderExtension {
 public:
  virtual ~EncoderExtension() = default;
  // `value` is null for the on/off controls.
  virtual int SetControl(int32_t code, const int32_t* value) = 0;
  virtual int GetControl(int32_t code, int32_t* value) = 0;
  virtual int Encode(const EncoderExtensionInput* input, const EncoderExtensionOutput* output,
                     EncoderExtensionInfo* info) = 0;
};

class EncoderExtensionFactory {
 public:
  virtual ~EncoderExtensionFactory() = default;
  // The instance, or null; it stays the factory's until Destroy.
  virtual EncoderExtension* Create(const char* name, const char* alias, int32_t type,
                                   int32_t reserved, const void* params, int32_t flag) = 0;
  virtual void Destroy(EncoderExtension* extension) = 0;
};

}  // namespace avbase

#endif  // PLUGINS_ENCODER_EXTENSION_H_
