// Feeds arbitrary datagrams to a reliable layer with packets awaiting acknowledgement and a
// receive window in progress, so acknowledgements (cumulative, SACK, NACK) and data packets of
// every version reach their handlers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"

namespace {

class Owner : public qivnet::RtcpAppSignalReliableCallback {
 public:
  int SendDataForSignalReliable(const uint8_t*, size_t length, int, const std::string&,
                                uint16_t) override {
    seen += length;
    return 0;
  }
  bool OnRecvData(const uint8_t*, size_t length) override {
    seen += length;
    return true;
  }
  void OnMsgAcked(uint16_t sn) override { seen += sn; }
  void OnAckTransportSn(uint16_t sn) override { seen += sn; }
  uint64_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Owner owner;
  qivnet::RtcpAppSignalReliable layer;
  layer.SetCallback(&owner);
  // A version-3 packet: 12-byte APP header, TLV version 3, kind, message id, one item.
  uint8_t packet[20] = {0x87, 204, 0, 4, 1, 2, 3, 4, 'H', 'E', 'B', 'T', 3, 0, 0, 100, 40, 0, 1, 1};
  for (int i = 0; i < 8; ++i) {
    layer.SendMsgForReliable(packet, sizeof(packet), 1, 0, "fuzz", static_cast<uint16_t>(i), true);
  }
  layer.OnReceiveData(data, size);
  layer.OnReceiveData(data, size);
  layer.TransactionTimeout(3, 3);
  return 0;
}
