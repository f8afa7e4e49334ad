// The codec record that the RTP payload registry keeps, made from a signalled audio format.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_CODEC_INST_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_CODEC_INST_H_

#include <cstddef>
#include <optional>

#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"

namespace rtcore_qos {

struct CodecInst {
  int pltype = 0;
  char plname[32] = {};  // zero-terminated, at most 31 characters
  int plfreq = 0;
  int pacsize = 0;
  size_t channels = 0;
  int rate = 0;
};

// G.722 runs at 16 kHz whatever its RTP clock; Opus at 8 or 16 kHz is mono, else 48 kHz with
// the channel count of its "stereo" parameter. Empty, with an error line, for a "g722" or
// "opus" format outside those rules (formats come from signalling).
std::optional<CodecInst> SdpToCodecInst(int payload_type, const SdpAudioFormat& audio_format);

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_CODEC_INST_H_
