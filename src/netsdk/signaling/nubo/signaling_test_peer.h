// Test helper: the server's side of signaling in tests. Inspect reads what a client packet is
// (container packets without the reliability header); ServerPackets builds the server's
// answers and requests as version-2 packets; RecordingCallback records what a processor
// reports. Header-only so it stays out of the library.
#ifndef NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_
#define NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"
#include "netsdk/signaling/nubo/signaling_processor.h"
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

// Unpacks three layers in turn: the container packet, the TLV message with its header, and the
// header-less list nested under tag 23. A packet that fails to parse yields a default Seen, with
// zeros and an empty cookie.
inline Seen Inspect(const Bytes& packet) {
  Seen seen;
  FenkRtcpAppReader reader;
  if (!reader.Parse(packet.data(), packet.size())) return seen;
  const rtc::Buffer& body = reader.app().data();
  // This reader only views the bytes behind body, so body has to stay valid until the last field
  // is taken.
  const TLVReader tlv(body.data(), body.size(), true);
  seen.type = reader.app().sub_type();
  seen.kind = tlv.kind();
  seen.id = tlv.message_id();
  // The nested list is kept in a named string because the reader made from it holds a pointer, not
  // a copy. When tag 23 is absent the string is empty, the nested view has size 0 and the cookie
  // comes out empty.
  const std::string ext = tlv.GetString(23);
  seen.cookie =
      TLVReader(reinterpret_cast<const uint8_t*>(ext.data()), ext.size(), false).GetString(1);
  // Without a tag 40 item the output is left untouched, so role stays 0.
  tlv.GetU8(40, &seen.role);
  return seen;
}

// Server packets.
class ServerPackets {
 public:
  // TLV version of the messages: 2 plain, 3 for a reliable layer to frame.
  uint8_t version = 2;

  Bytes Final(uint32_t type, uint16_t id, uint16_t code, const std::string& cookie = "") {
    TLVWriter w(kNuboFinalResponse, id, version);
    w.PutU16(1, code);
    if (!cookie.empty()) {
      // Cookie "ab" becomes the nested list 01 00 02 61 62, stored whole behind the item header 17
      // 00 05. Tag 1 in that list is separate from tag 1 of the message, which holds the code: 200
      // is written as 01 00 02 00 C8.
      TLVWriter ext;
      PutString(&ext, 1, cookie);
      w.PutBytes(23, ext.data(), ext.size());
    }
    return Wrap(type, w);
  }
  Bytes Temp(uint32_t type, uint16_t id, const std::string& trace_id) {
    TLVWriter w(kNuboTempResponse, id, version);
    // An empty trace id leaves the item out altogether, since PutString writes nothing for an
    // empty value.
    PutString(&w, 6, trace_id);
    return Wrap(type, w);
  }
  Bytes Notify(uint16_t id, uint8_t notify_type, const std::string& body) {
    TLVWriter w(kNuboRequest, id, version);
    w.PutU8(19, notify_type);
    PutString(&w, 21, body);
    return Wrap(kNuboNoti, w);
  }
  Bytes Stop(uint16_t id, const std::string& url) {
    TLVWriter w(kNuboRequest, id, version);
    PutString(&w, 3, url);
    // Item order does not matter to a TLVReader, which looks items up by tag: here the code
    // follows the url, in Disconnect it precedes the text.
    w.PutU16(1, 200);
    return Wrap(kNuboStop, w);
  }
  Bytes Disconnect(uint16_t id, const std::string& detail) {
    TLVWriter w(kNuboRequest, id, version);
    w.PutU16(1, 200);
    PutString(&w, 2, detail);
    return Wrap(kNuboDisc, w);
  }

 private:
  Bytes Wrap(uint32_t type, const TLVWriter& w) {
    const rtc::BufferT<uint8_t>& packet = writer_.Build(type, w.data(), w.size());
    // The bytes are copied into a vector of their own, so a later Build on the shared writer
    // cannot change a packet already handed to a test.
    return Bytes(packet.data(), packet.data() + packet.size());
  }
  FenkRtcpAppWriter writer_{0x5E5E5E5E};
};

// The callbacks fill this by position, as in {"pub", result, stream.url, tag, status}. url and tag
// have the same type, so swapping them here would still compile and exchange their values in the
// recorded outcomes.
struct Outcome {
  std::string what;
  int result = 0;
  std::string url;
  std::string tag;
  SignalCommonStatus status;
};

// Records what a signaling processor reports; packets go to `on_send`.
class RecordingCallback : public SignalingProcessorCallback {
 public:
  void OnMessage(const std::string& url, int code, const uint8_t* data, int length, int64_t param1,
                 int64_t) override {
    // The four message lists grow together, so the same index in each describes one message.
    messages.push_back(code);
    // Built from pointer and length, so zero bytes inside the data are kept. The length must not
    // be negative.
    message_data.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    message_urls.push_back(url);
    message_param1.push_back(param1);
  }
  void OnPublishResult(const qivnet::StreamParam& stream, int result, const RtpExtensionList&,
                       const RtpExtensionList&, const std::string& tag,
                       const SignalCommonStatus& status) override {
    outcomes.push_back({"pub", result, stream.url, tag, status});
  }
  void OnSubscribeResult(const qivnet::StreamParam& stream, int result, const RtpExtensionList&,
                         const RtpExtensionList&, const std::string& tag,
                         const SignalCommonStatus& status) override {
    outcomes.push_back({"sub", result, stream.url, tag, status});
  }
  void OnSubscribeUpdate(const qivnet::StreamParam& stream, int result, const std::string& tag,
                         const SignalCommonStatus& status) override {
    outcomes.push_back({"subu", result, stream.url, tag, status});
  }
  void OnUnsubscribe(const std::string& url, int result, const std::string& tag,
                     const SignalCommonStatus& status) override {
    outcomes.push_back({"unsub", result, url, tag, status});
  }
  void OnPublishUpdate(const qivnet::StreamParam& stream, int result, const std::string& tag,
                       const SignalCommonStatus& status) override {
    outcomes.push_back({"pubu", result, stream.url, tag, status});
  }
  void OnUnpublish(const std::string& url, int result, const std::string& tag,
                   const SignalCommonStatus& status) override {
    outcomes.push_back({"unpub", result, url, tag, status});
  }
  void OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* buffer, bool connect) override {
    // The test gets its own copy of the payload and may keep it after this call returns. With
    // on_send unset the packet is dropped without a record.
    if (on_send) on_send(Bytes(buffer->Payload(), buffer->Payload() + buffer->size()), connect);
  }
  void OnQosMessage(const std::string&, int code, qivnet::QosMsgParamBase* param) override {
    qos.push_back(code);
    // Only the kind is copied out and the pointer is not kept. param is dereferenced unchecked, so
    // it must not be null.
    qos_kinds.push_back(param->kind);
  }
  void OnNuboSignalConnected(const std::string& trace_id) override {
    connected.push_back(trace_id);
  }
  void OnSignalingError(int code) override { errors.push_back(code); }
  // Points at the public member, so a test can edit config in place, and the pointer is valid as
  // long as this callback object lives.
  const SignalingConfig* GetSignalingConfig() override { return &config; }
  void OnFirstTempResponse() override { ++first_temp; }
  void OnSignalingAbort() override {}
  void OnMobilityResult(const std::string& domain, const std::string&, const std::string&,
                        const SignalCommonStatus& status) override {
    // There is no result code or tag to record here, so they are fixed at 0 and empty, and the
    // domain takes the url field.
    outcomes.push_back({"mobility", 0, domain, "", status});
  }
  void OnSlbIpChange(const std::string&, uint16_t) override {}
  void OnTransportSnAcked(uint16_t) override {}
  void OnSignalingResend() override {}

  SignalingConfig config;
  std::vector<int> messages;
  std::vector<std::string> message_data;
  std::vector<std::string> message_urls;
  std::vector<int64_t> message_param1;
  // One list for all operations keeps the order in which different kinds of result arrived.
  std::vector<Outcome> outcomes;
  std::vector<int> qos;
  std::vector<int32_t> qos_kinds;
  std::vector<std::string> connected;
  std::vector<int> errors;
  int first_temp = 0;
  std::function<void(const Bytes&, bool)> on_send;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_SIGNALING_TEST_PEER_H_
