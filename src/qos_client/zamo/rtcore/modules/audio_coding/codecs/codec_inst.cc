/*
 * Turns a signalled audio format into a codec record, with fixed rules for G.722 and Opus and a
 * plain copy for other names. Names are matched without regard to case, and a format that breaks
 * the rules is logged and yields no record. Packet size and rate stay 0.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"

#include <cstring>

#include "common/rtcore/rtc_base/case_compare.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

namespace {

void SetName(CodecInst* inst, const std::string& name) {
  // Leaves one byte for the terminator, so a name of 40 characters is cut to 31.
  const size_t length = std::min(name.size(), sizeof(inst->plname) - 1);
  std::memcpy(inst->plname, name.data(), length);
  inst->plname[length] = '\0';
}

std::optional<CodecInst> Refuse(int payload_type, const SdpAudioFormat& audio_format) {
  ZAMO_LOG(kLogError) << "SdpToCodecInst: unusable format for payload type " << payload_type << ": "
                      << audio_format.ToString();
  return std::nullopt;
}

}  // namespace

std::optional<CodecInst> SdpToCodecInst(int payload_type, const SdpAudioFormat& audio_format) {
  CodecInst inst;
  inst.pltype = payload_type;
  const char* name = audio_format.name.c_str();
  // A format breaking the rules below is refused rather than stopping the process: it comes
  // from the remote side's signalling.
  if (rtc::strcasecmp(name, "g722") == 0) {
    // G.722 is signalled with an 8000 Hz RTP clock although it samples at 16 kHz, hence the check
    // on one value and the store of another below.
    if (audio_format.clockrate_hz != 8000 ||
        (audio_format.num_channels != 1 && audio_format.num_channels != 2))
      return Refuse(payload_type, audio_format);
    SetName(&inst, "g722");
    inst.plfreq = 16000;
    inst.channels = audio_format.num_channels;
  } else if (rtc::strcasecmp(name, "opus") == 0) {
    SetName(&inst, "opus");
    // At these two rates neither the "stereo" parameter nor the signalled channel count is looked
    // at.
    if (audio_format.clockrate_hz == 16000 || audio_format.clockrate_hz == 8000) {
      inst.plfreq = audio_format.clockrate_hz;
      inst.channels = 1;
    } else {
      inst.plfreq = 48000;
      const auto stereo = audio_format.parameters.find("stereo");
      // A missing parameter means mono, so opus/48000/2 without "stereo" gives 1 channel.
      if (stereo == audio_format.parameters.end() || stereo->second == "0") {
        inst.channels = 1;
      } else if (stereo->second == "1") {
        inst.channels = 2;
      } else {
        return Refuse(payload_type, audio_format);
      }
    }
  } else {
    // Other names keep their signalled spelling, and their clock rate and channel count are taken
    // unchecked.
    SetName(&inst, audio_format.name);
    inst.plfreq = audio_format.clockrate_hz;
    inst.channels = audio_format.num_channels;
  }
  return inst;
}

}  // namespace rtcore_qos
