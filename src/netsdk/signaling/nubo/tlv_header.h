// Header fields shared by the signaling TLV writer and reader: a message starts with version,
// kind byte (reserved high nibble, message kind low nibble) and a big-endian message id.
#ifndef NETSDK_SIGNALING_NUBO_TLV_HEADER_H_
#define NETSDK_SIGNALING_NUBO_TLV_HEADER_H_

#include <cstdint>

namespace qivnet {
namespace nubo {

// Low nibble of the kind byte.
enum NuboMsgKind : uint8_t {
  kNuboRequest = 0,
  kNuboFinalResponse = 1,
  kNuboTempResponse = 2,
  kNuboFinalResponseAck = 3,
};

constexpr uint8_t kTlvDefaultVersion = 2;
constexpr size_t kTlvHeaderSize = 4;
constexpr size_t kTlvItemHeaderSize = 3;

class TLVHeader {
 public:
  uint8_t version() const { return version_; }
  uint8_t kind_high() const { return kind_high_; }
  uint8_t kind() const { return kind_; }
  uint16_t message_id() const { return message_id_; }

 protected:
  uint8_t version_ = kTlvDefaultVersion;
  uint8_t kind_high_ = 0;
  uint8_t kind_ = 0;
  uint16_t message_id_ = 0;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_TLV_HEADER_H_
