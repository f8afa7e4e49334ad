// SSE4.1 members of the down-sampler's quarter and third kernels; exact row tails.
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/downsampling_simd.inc"

#define DOWNSAMPLE_SUFFIX sse41
#include "codec/h264/processing/downsampling_ssse3_body.inc"
