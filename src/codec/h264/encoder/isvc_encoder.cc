#include "codec/h264/encoder/isvc_encoder.h"

// The encoder core is not part of this build yet: creation fails, so callers stay on the
// platform encoder.
int32_t PikeCreateSVCEncoder(ISVCEncoder** encoder) {
  if (encoder != nullptr) *encoder = nullptr;
  return cmEncoderFailure;
}

void PikeDestroySVCEncoder(ISVCEncoder* encoder) { delete encoder; }
