// The command record exchanged between the signaling container and its handlers, the message
// types, and the records that a command's extra data points at, one per message body. Byte
// values are binary-safe strings; lists are vectors of them.
#ifndef NETSDK_SIGNALING_NUBO_NUBO_COMMAND_H_
#define NETSDK_SIGNALING_NUBO_NUBO_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/signaling/nubo/mini_sdp.h"
#include "netsdk/signaling/nubo/tlv_header.h"

namespace qivnet {
namespace nubo {

// The RTCP APP sub type of a signaling packet.
enum NuboMsgType : uint32_t {
  kNuboCon = 0,
  kNuboPub = 1,
  kNuboSub = 2,
  kNuboPubU = 3,
  kNuboSubU = 4,
  kNuboStop = 5,
  kNuboDisc = 6,
  kNuboHebt = 7,
  kNuboMtud = 8,
  kNuboMtue = 9,
  kNuboCtrl = 10,
  kNuboNoti = 11,
  kNuboUnassigned = 12,
  kNuboMobility = 13,
  kNuboNwrf = 14,
};

struct NuboCommand {
  uint16_t message_id = 0;
  uint32_t ssrc = 0;  // the sender's on receive; ignored on send
  uint32_t message_type = 0;
  uint32_t kind = 0;  // NuboMsgKind
  // The body record of the type and kind (see the table in nubo_message_codec.h), or null.
  void* extra_data = nullptr;
};

struct RequestExtension {
  std::string cookie;  // tag 1
  uint32_t tag3 = 0;
  SessionInfo session;  // tag 7 when present
};

struct ResponseExtension {
  std::string cookie;            // tag 1
  std::string redirect_address;  // tag 4
  uint16_t redirect_port = 0;    // tag 5
  std::string tag6;
  SessionInfo session;  // tag 7
};

struct ConnectParam {
  std::string url;
  RequestExtension extension;
};

struct PublishParam {
  std::string url;
  MiniSdp sdp;
  uint8_t stream_mode = 0;
  RequestExtension extension;
};

struct SubscribeParam {
  std::string url;
  MiniSdp sdp;
  uint8_t stream_mode = 0;
  uint8_t tag24 = 0;
  RequestExtension extension;
  std::vector<std::string> track_labels;  // tag 22
};

struct UpdateParam {
  std::string url;
  MiniSdp sdp;
  std::vector<std::string> updates;  // tag 5: command byte then the msid
};

struct StopParam {
  std::string url;
  uint16_t code = 0;
  std::string detail;
};

// DISC requests and the final responses that carry only a code and a detail.
struct CodeParam {
  uint16_t code = 0;
  std::string detail;
};

struct HeartbeatParam {
  uint8_t client_role = 0;  // tag 40
};

// MTUD carries tag 10 only; MTUE both.
struct MtuParam {
  uint16_t tag10 = 0;
  uint8_t tag11 = 0;
};

struct ControlParam {
  std::string url;
  std::vector<std::string> items;  // tag 22
  uint32_t tag18 = 0;
};

struct NotifyParam {
  uint32_t ssrc = 0;     // tag 25, written only
  uint8_t type = 0;      // tag 19
  std::string body;      // tag 21, a nested item list
  uint8_t need_ack = 0;  // tag 20
};

struct RefreshParam {
  std::string value;  // tag 3
};

struct ConnectResult {
  uint16_t code = 0;
  std::string detail;
  std::string trace_id;
  ResponseExtension extension;
};

// PUB and SUB final responses; `tag_value` is tag 14 for PUB and tag 15 for SUB.
struct PublishResult {
  MiniSdp sdp;
  uint16_t code = 0;
  std::string detail;
  std::string trace_id;
  std::string tag_value;
  ResponseExtension extension;
};

struct UpdateResult {
  uint16_t code = 0;
  std::string detail;
  std::vector<std::string> items;  // tag 22, empty items skipped
  MiniSdp sdp;
};

struct RefreshResult {
  uint16_t code = 0;
  ResponseExtension extension;  // redirect address and port only
};

struct TempResponse {
  std::string trace_id;  // tag 6
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_NUBO_COMMAND_H_
