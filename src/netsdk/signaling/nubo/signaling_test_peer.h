// Test helper: the server's side of signaling in tests. Inspect reads what a client packet is
// (container packets without the reliability header); ServerPackets builds the server's
// answers and requests as version-2 packets. Header-only so it stays out of the library.
#ifndef NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_
#define NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/signaling/nubo/fenk_rtcp_app.h"
#include "netsdk/signaling/nubo/tlv_util.h"

namespace qivnet {
namespace nubo {

using Bytes = std::vector<uint8_t>;

// What the test server saw of one client packet.
struct Seen {
  uint32_t type = 0;
  uint8_t kind = 0;
  uint16_t id = 0;
  std::string cookie;  // PUB and SUB requests
  uint8_t role = 0;    // heartbeats
};

inline Seen Inspect(const Bytes& packet) {
  Seen seen;
  FenkRtcpAppReader reader;
  if (!reader.Parse(packet.data(), packet.size())) return seen;
  const rtc::Buffer& body = reader.app().data();
  const TLVReader tlv(body.data(), body.size(), true);
  seen.type = reader.app().sub_type();
  seen.kind = tlv.kind();
  seen.id = tlv.message_id();
  const std::string ext = tlv.GetString(23);
  seen.cookie =
      TLVReader(reinterpret_cast<const uint8_t*>(ext.data()), ext.size(), false).GetString(1);
  tlv.GetU8(40, &seen.role);
  return seen;
}

// Server packets.
class ServerPackets {
 public:
  Bytes Final(uint32_t type, uint16_t id, uint16_t code, const std::string& cookie = "") {
    TLVWriter w(kNuboFinalResponse, id, 2);
    w.PutU16(1, code);
    if (!cookie.empty()) {
      TLVWriter ext;
      PutString(&ext, 1, cookie);
      w.PutBytes(23, ext.data(), ext.size());
    }
    return Wrap(type, w);
  }
  Bytes Temp(uint32_t type, uint16_t id, const std::string& trace_id) {
    TLVWriter w(kNuboTempResponse, id, 2);
    PutString(&w, 6, trace_id);
    return Wrap(type, w);
  }
  Bytes Notify(uint16_t id, uint8_t notify_type, const std::string& body) {
    TLVWriter w(kNuboRequest, id, 2);
    w.PutU8(19, notify_type);
    PutString(&w, 21, body);
    return Wrap(kNuboNoti, w);
  }
  Bytes Stop(uint16_t id, const std::string& url) {
    TLVWriter w(kNuboRequest, id, 2);
    PutString(&w, 3, url);
    w.PutU16(1, 200);
    return Wrap(kNuboStop, w);
  }
  Bytes Disconnect(uint16_t id, const std::string& detail) {
    TLVWriter w(kNuboRequest, id, 2);
    w.PutU16(1, 200);
    PutString(&w, 2, detail);
    return Wrap(kNuboDisc, w);
  }

 private:
  Bytes Wrap(uint32_t type, const TLVWriter& w) {
    const rtc::BufferT<uint8_t>& packet = writer_.Build(type, w.data(), w.size());
    return Bytes(packet.data(), packet.data() + packet.size());
  }
  FenkRtcpAppWriter writer_{0x5E5E5E5E};
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_
