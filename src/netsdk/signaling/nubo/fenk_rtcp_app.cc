/*
 * Wraps TLV messages in RTCP APP packets and unwraps them again. Serialize encodes a command, lets
 * the writer pad and frame it, and copies the result out; Parse reads the packet, decodes the TLV
 * body and passes the command to the handler by its kind. Mobility notices leave that path early,
 * as they carry no TLV message.
 */
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"

#include <cstring>

#include "common/rtcore/rtc_base/random.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "netsdk/signaling/nubo/nubo_message_codec.h"
#include "netsdk/signaling/nubo/nubo_names.h"
#include "netsdk/signaling/nubo/tlv_reader.h"
#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {
namespace {

constexpr size_t kAppHeaderSize = 12;  // RTCP header, SSRC, name
// Two bytes of the TLV message come before its id, so the id starts at 12 + 2 = 14.
constexpr size_t kMessageIdOffset = kAppHeaderSize + 2;

uint32_t DrawSsrc() {
  rtcore::Random random(static_cast<uint64_t>(rtc::MonotonicNanos()));
  // The range starts at 1, which keeps 0 out.
  return random.Rand(1, 0xFFFFFFFF);
}

// The first four bytes of the type's name, its terminating zero included.
uint32_t AppName(uint32_t message_type) {
  uint8_t name[4] = {0, 0, 0, 0};
  const char* text = NuboTypeName(message_type);
  // A two-letter name copies 3 bytes, zero included, and leaves the last byte 0; from four letters
  // on, exactly 4 bytes are copied.
  std::memcpy(name, text, std::strlen(text) < 4 ? std::strlen(text) + 1 : 4);
  return (uint32_t{name[0]} << 24) | (uint32_t{name[1]} << 16) | (uint32_t{name[2]} << 8) | name[3];
}

}  // namespace

const rtc::BufferT<uint8_t>& FenkRtcpAppWriter::Build(uint32_t message_type, const uint8_t* data,
                                                      size_t size) {
  buffer_.Clear();
  rtc::BufferT<uint8_t> padded(data, size, size + 3);
  static const uint8_t kPad[3] = {0xFF, 0xFF, 0xFF};
  // 13 bytes give a remainder of 1, so 3 pad bytes make 16; a multiple of 4 gets none.
  if (size % 4 != 0) padded.AppendData(kPad, 4 - size % 4);

  rtcore_qos::rtcp::App app;
  // RTCP gives the sub type five bits, so a message type must lie within 0 to 31 to come back
  // unchanged in Parse.
  app.SetSubType(static_cast<uint8_t>(message_type));
  app.SetSsrc(ssrc_);
  app.SetName(AppName(message_type));
  app.SetData(padded.data(), padded.size());
  // The length is taken after SetData so that it covers the padded body.
  rtc::BufferT<uint8_t> packet(app.BlockLength());
  size_t index = 0;
  app.Create(packet.data(), &index, packet.size(), nullptr);
  // The buffer object stays the same, so a reference from an earlier Build now shows this packet.
  buffer_ = std::move(packet);
  return buffer_;
}

bool FenkRtcpAppReader::Parse(const uint8_t* data, size_t size) {
  rtcore_qos::rtcp::CommonHeader header;
  return header.Parse(data, size) && app_.Parse(header);
}

// The SSRC is declared before the writer and so is drawn first; both then use the same value.
FenkRtcpApp::FenkRtcpApp() : ssrc_(DrawSsrc()), writer_(new FenkRtcpAppWriter(ssrc_)) {}

FenkRtcpApp::~FenkRtcpApp() = default;

void FenkRtcpApp::SetHandler(FenkRtcpAppHandlerInterface* handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = handler;
}

void FenkRtcpApp::RemoveHandler() {
  // Waits for a handler call running on another thread, so once this returns no other thread is
  // still inside the handler.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = nullptr;
}

void FenkRtcpApp::Dispatch(const NuboCommand& command) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handler_ == nullptr) return;
  switch (command.kind) {
    case kNuboRequest:
      handler_->OnRequest(command);
      break;
    case kNuboFinalResponse:
      handler_->OnFinalResponse(command);
      break;
    case kNuboTempResponse:
      handler_->OnTempResponse(command);
      break;
    default:
      break;
  }
}

bool FenkRtcpApp::Parse(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return false;
  FenkRtcpAppReader reader;
  // The mobility notice is recognised before any other check.
  if ((data[0] & 0x1F) == kNuboMobility) {
    std::string nonce;
    // From 12 bytes on the packet must parse before the name at bytes 8 to 11 is taken; a shorter
    // notice passes with an empty nonce.
    if (size >= kAppHeaderSize) {
      if (!reader.Parse(data, size)) return false;
      nonce.assign(reinterpret_cast<const char*>(data + 8), 4);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (handler_ != nullptr) handler_->OnMobility(nonce);
    return true;
  }
  if (!reader.Parse(data, size)) return false;
  const rtc::Buffer& body = reader.app().data();
  const TLVReader tlv(body.data(), body.size(), true);
  NuboCommand command;
  command.message_id = tlv.message_id();
  command.ssrc = reader.app().ssrc();
  command.message_type = reader.app().sub_type();
  command.kind = tlv.kind();
  // Dispatch takes the lock itself, so decoding runs without it. It returns nothing, so a missing
  // handler does not show in the result.
  return DecodeNuboMessage(&command, tlv, [this](const NuboCommand& c) { Dispatch(c); });
}

size_t FenkRtcpApp::Serialize(const NuboCommand& command, uint8_t* out, size_t capacity,
                              uint8_t version) {
  TLVWriter message(static_cast<uint8_t>(command.kind), command.message_id, version);
  EncodeNuboCommand(&message, command);
  // Held until the copy is done, because the packet lies in the writer's shared buffer and another
  // Serialize would replace it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const rtc::BufferT<uint8_t>& packet =
      writer_->Build(command.message_type, message.data(), message.size());
  // A packet that does not fit is not copied; callers take 0 as failure.
  if (out == nullptr || packet.size() > capacity) return 0;
  std::memcpy(out, packet.data(), packet.size());
  return packet.size();
}

bool FenkRtcpApp::RewriteMessageId(uint8_t* packet, size_t size, uint16_t message_id) {
  if (packet == nullptr || size < kMessageIdOffset + 2) return false;
  // High byte first: id 0x1234 puts 0x12 in byte 14 and 0x34 in byte 15.
  packet[kMessageIdOffset] = static_cast<uint8_t>(message_id >> 8);
  packet[kMessageIdOffset + 1] = static_cast<uint8_t>(message_id);
  return true;
}

}  // namespace nubo
}  // namespace qivnet
