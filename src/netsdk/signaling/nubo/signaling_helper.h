// Translation between the kit's stream description and the signaling message records: the
// publish, subscribe and update builders, the mini-SDP of a response back to stream
// parameters, codec, payload-type and result-code maps, and the header extensions the
// protocol knows. Stateless apart from the extension table, which is built at load time; the
// builders rewrite the payload lists of the stream parameters they get, so callers pass a copy.
#ifndef NETSDK_SIGNALING_NUBO_SIGNALING_HELPER_H_
#define NETSDK_SIGNALING_NUBO_SIGNALING_HELPER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/stream_param.h"
#include "netsdk/signaling/nubo/nubo_command.h"

namespace qivnet {
namespace nubo {

// Signaling results handed to the callbacks.
constexpr int kSignalOk = 0;
constexpr int kSignalOther = 4;
constexpr int kSignalOkWithoutStreams = 9;

using RtpExtensionPairs = std::vector<std::pair<uint32_t, uint32_t>>;  // (type, id)
using StreamUpdates = std::vector<std::pair<int32_t, std::string>>;    // (command, msid)

void RtcpAppAddAudioConfig(int32_t stream_mode, AudioTrackParam* track, MiniSdp* sdp);
void RtcpAppAddVideoConfig(int32_t stream_mode, VideoTrackParam* track, MiniSdp* sdp);

void BuildPubParam(PublishParam* out, StreamParam* stream, const std::string& cookie,
                   const RtpExtensionPairs& extensions, const char* tag);
void BuildSubParam(SubscribeParam* out, StreamParam* stream, const std::string& cookie,
                   const RtpExtensionPairs& extensions, const char* tag);
void BuildPubUpdParam(UpdateParam* out, const StreamUpdates& updates, StreamParam* stream,
                      const char* tag);
void BuildSubUpdParam(UpdateParam* out, const StreamUpdates& updates, StreamParam* stream,
                      const char* tag);

// Fills the tracks of a fresh `stream` (its stream mode set) from a received mini-SDP.
void ParseSdpToStreamParam(const MiniSdp& sdp, StreamParam* stream, const char* tag);

// Header-extension entries (id, URI) from received (type, id) pair bytes.
void BuildRtpHeaderExtentionParam(const std::string& pairs, RtpExtensionList* audio,
                                  RtpExtensionList* video);
bool IsAudioRtpHeaderExtension(uint32_t type);
bool IsVideoRtpHeaderExtension(uint32_t type);

// Kit codec id to wire id and back; invalid ids are logged and give 0.
uint8_t GetAudioCodecType(int32_t kit_codec);
int32_t GetAudioCodecType(uint8_t wire_codec);
uint8_t GetVideoCodecType(int32_t kit_codec, bool scc);
int32_t GetVideoCodecType(uint8_t wire_codec, bool* scc);

int NuboCodeToSignalingCode(uint16_t code, const char* tag, const std::string& url);
// Success in stream mode 1 with no track at all becomes kSignalOkWithoutStreams.
void CheckSignalSuccessWithoutStreams(const StreamParam& stream, const char* tag, int* result);

// Signaling command types of the queued commands (SignalCommandName).
enum SignalCommandType : int32_t {
  kSignalSub = 0,
  kSignalPub = 1,
  kSignalSubUpdate = 2,
  kSignalPubUpdate = 3,
  kSignalUnsub = 4,
  kSignalUnpub = 5,
  kSignalNoti = 6,
  kSignalDisc = 7,
  kSignalServer = 8,
  kSignalNwrf = 9,
};

// Deletes the record a queued command of `type` owns and clears the pointer. A NWRF record is
// not owned here and is only detached.
void FreeCommandExtraData(int32_t type, uint16_t message_id, const std::string& url,
                          void** extra_data);

// AudioSpecificConfig: AAC profile (object type - 1), sample rate and channel count.
bool ParseAacConfig(const uint8_t* data, size_t size, int32_t* profile, int32_t* sample_rate,
                    int32_t* channels);

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_SIGNALING_HELPER_H_
