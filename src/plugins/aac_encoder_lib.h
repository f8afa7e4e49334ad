// A small AAC encoding library with five entry points: open a handle, set its parameters, run
// the initialisation call (encode with no buffers), encode 16-bit interleaved PCM into one
// access unit per call at most, read the stream information, and close. It wraps libavcodec's
// native AAC encoder, which does AAC-LC only: the other object types (HE-AAC, HE-AACv2, LD,
// ELD) are refused with a clear log line, never replaced by something else. Access units go
// out raw, behind an ADTS header, or as LOAS frames carrying their configuration in band.
//
//   HANDLE_AACENCODER h = nullptr;
//   aacEncOpen(&h, 0, 2);
//   aacEncoder_SetParam(h, AACENC_SAMPLERATE, 44100);  ...
//   aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);  // applies the parameters
//   aacEncInfo(h, &info);                                 // frame length, delay, ASC
//   aacEncEncode(h, &in, &out, &in_args, &out_args);      // repeatedly
//   in_args.numInSamples = -1;                            // then drain until
//   aacEncEncode(h, nullptr, &out, &in_args, &out_args);  // AACENC_ENCODE_EOF
//   aacEncClose(&h);
//
// A handle is used from one thread at a time. Parameters are fixed by the initialisation
// call: later changes are refused.
#ifndef PLUGINS_AAC_ENCODER_LIB_H_
#define PLUGINS_AAC_ENCODER_LIB_H_

#include <cstdint>

struct AacEncoderInstance;
using HANDLE_AACENCODER = AacEncoderInstance*;

enum AACENC_ERROR : int32_t {
  AACENC_OK = 0x0000,
  AACENC_INVALID_HANDLE = 0x0020,
  AACENC_MEMORY_ERROR = 0x0021,
  AACENC_UNSUPPORTED_PARAMETER = 0x0022,
  AACENC_INVALID_CONFIG = 0x0023,
  AACENC_INIT_ERROR = 0x0040,
  AACENC_ENCODE_ERROR = 0x0060,
  AACENC_ENCODE_EOF = 0x0080,  // the drain is complete
};

enum AACENC_PARAM : int32_t {
  AACENC_AOT = 0x0100,             // 2 (AAC-LC) only
  AACENC_BITRATE = 0x0101,         // bits per second; 0 leaves the codec's default
  AACENC_SAMPLERATE = 0x0103,      // one of the 13 AAC sampling rates
  AACENC_SBR_MODE = 0x0104,        // 0 only (no spectral band replication)
  AACENC_CHANNELMODE = 0x0106,     // 1..6: mono, stereo, 3.0, 4.0, 5.0, 5.1
  AACENC_CHANNELORDER = 0x0107,    // 1 (interleaved in WAV order) only
  AACENC_AFTERBURNER = 0x0200,     // 0 or 1; the codec has no such switch
  AACENC_TRANSMUX = 0x0300,        // 0 raw access units, 2 ADTS, 6 LOAS with in-band config
  AACENC_SIGNALING_MODE = 0x0302,  // 0..2; AAC-LC has nothing to signal implicitly
};

constexpr uint32_t kAacEncTransportRaw = 0;
constexpr uint32_t kAacEncTransportAdts = 2;
constexpr uint32_t kAacEncTransportLatm = 6;

// Buffer identifiers, for the callers that fill them.
constexpr int32_t IN_AUDIO_DATA = 0;
constexpr int32_t OUT_BITSTREAM_DATA = 3;

// One buffer is read from each description: bufs[0], bufSizes[0] bytes.
struct AACENC_BufDesc {
  int32_t numBufs;
  void** bufs;
  int32_t* bufferIdentifiers;
  int32_t* bufSizes;
  int32_t* bufElSizes;
};

struct AACENC_InArgs {
  int32_t numInSamples;  // samples of all channels in bufs[0]; -1 drains the encoder
  int32_t numAncBytes;
};

struct AACENC_OutArgs {
  int32_t numOutBytes;   // bytes of the access unit written, 0 when none is ready yet
  int32_t numInSamples;  // input samples (all channels) taken by this call
  int32_t numAncBytes;
  int32_t bitResState;
};

struct AACENC_InfoStruct {
  uint32_t maxOutBufBytes;
  uint32_t maxAncBytes;
  uint32_t inBufFillLevel;  // samples per channel waiting for the current frame
  uint32_t inputChannels;
  uint32_t frameLength;   // samples per channel of one access unit
  uint32_t encoderDelay;  // samples per channel
  uint8_t confBuf[64];    // AudioSpecificConfig
  uint32_t confSize;
};

// Makes a handle for up to `maxChannels` channels (0..8; 0 means 6, and channel modes stop at
// 6 whatever the handle allows). `encModules` is not used.
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phAacEncoder, uint32_t encModules, uint32_t maxChannels);
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER hAacEncoder, AACENC_PARAM param, uint32_t value);
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER hAacEncoder, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs);
// AACENC_INIT_ERROR before the initialisation call.
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER hAacEncoder, AACENC_InfoStruct* pInfo);
// Frees the handle and sets it to null; a null handle is accepted.
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phAacEncoder);

#endif  // PLUGINS_AAC_ENCODER_LIB_H_
