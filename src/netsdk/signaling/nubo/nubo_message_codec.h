// Encodes a command's body into a TLV message and decodes received bodies into records.
//
// Extra data by type and kind (kind 0 request, 1 final response, 2 temporary response):
//   CON 0 ConnectParam, 1 ConnectResult     PUB 0 PublishParam, 1 PublishResult
//   SUB 0 SubscribeParam, 1 PublishResult   PUBU/SUBU 0 UpdateParam, 1 UpdateResult
//   STOP 0 StopParam, 1 CodeParam           DISC 0 and 1 CodeParam
//   HEBT 0 HeartbeatParam, 1 CodeParam      MTUD 0 MtuParam, 1 CodeParam   MTUE 0 MtuParam
//   CTRL 0 ControlParam, 1 CodeParam (sent) NOTI 0 NotifyParam, 1 CodeParam
//   NWRF 0 RefreshParam, 1 RefreshResult    any type 2 TempResponse; kind 3 has no body.
#ifndef NETSDK_SIGNALING_NUBO_NUBO_MESSAGE_CODEC_H_
#define NETSDK_SIGNALING_NUBO_NUBO_MESSAGE_CODEC_H_

#include <functional>

#include "netsdk/signaling/nubo/nubo_command.h"

namespace qivnet {
namespace nubo {

class TLVReader;
class TLVWriter;

// Appends the body for the command's kind and type. False, writing nothing, when the extra
// data is null or the kind and type have no body; the message then goes with its header only.
bool EncodeNuboCommand(TLVWriter* writer, const NuboCommand& command);

// Called with the decoded command; its extra data lives only for the call.
using NuboDispatch = std::function<void(const NuboCommand&)>;

// Decodes the body of `command` (header fields already set) from `reader` and dispatches it.
// False, dispatching nothing, for a type without a decoder or a kind its decoder refuses.
bool DecodeNuboMessage(NuboCommand* command, const TLVReader& reader, const NuboDispatch& dispatch);

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_NUBO_MESSAGE_CODEC_H_
