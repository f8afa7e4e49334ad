// Decodes arbitrary bytes as each kind of server notification body.
#include <cstddef>
#include <cstdint>

#include "netsdk/signaling/nubo/qos_notify_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qivnet::nubo::DecodeUpStreamBody(data, size)->Release();
  qivnet::nubo::DecodeDownStreamBody(data, size)->Release();
  qivnet::nubo::DecodeModifyCodecBody(data, size)->Release();
  qivnet::nubo::DecodeSubInfoBody(data, size)->Release();
  return 0;
}
