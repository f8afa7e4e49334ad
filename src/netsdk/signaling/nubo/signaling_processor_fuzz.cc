// Feeds arbitrary datagrams to a connected signaling processor that has a command of every
// answered kind pending, so responses, requests and notifications all reach their handlers.
#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/msg.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/signaling_processor.h"

namespace {

using qivnet::RtpExtensionList;
using qivnet::SignalCommonStatus;
using qivnet::StreamParam;

// Adds the integer results, codes and sizes it is given to one running sum, so values taken from
// the fuzzed packet are really read; strings, streams and status records are ignored. It keeps no
// reference to a buffer or QoS record, so both stay the caller's to release.
class Sink : public qivnet::SignalingProcessorCallback {
 public:
  void OnMessage(const std::string&, int code, const uint8_t*, int length, int64_t,
                 int64_t) override {
    seen += code + length;
  }
  void OnPublishResult(const StreamParam&, int r, const RtpExtensionList& a,
                       const RtpExtensionList& v, const std::string&,
                       const SignalCommonStatus&) override {
    seen += r + a.size() + v.size();
  }
  void OnSubscribeResult(const StreamParam&, int r, const RtpExtensionList& a,
                         const RtpExtensionList& v, const std::string&,
                         const SignalCommonStatus&) override {
    seen += r + a.size() + v.size();
  }
  void OnSubscribeUpdate(const StreamParam&, int r, const std::string&,
                         const SignalCommonStatus&) override {
    seen += r;
  }
  void OnUnsubscribe(const std::string&, int r, const std::string&,
                     const SignalCommonStatus&) override {
    seen += r;
  }
  void OnPublishUpdate(const StreamParam&, int r, const std::string&,
                       const SignalCommonStatus&) override {
    seen += r;
  }
  void OnUnpublish(const std::string&, int r, const std::string&,
                   const SignalCommonStatus&) override {
    seen += r;
  }
  void OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* b, bool) override {
    seen += b->size();
  }
  void OnQosMessage(const std::string&, int code, qivnet::QosMsgParamBase*) override {
    seen += code;
  }
  void OnNuboSignalConnected(const std::string&) override {}
  void OnSignalingError(int code) override { seen += code; }
  // The pointer is good for as long as the sink lives. The fuzz entry point declares the sink
  // before the processor, so the sink is destroyed after it.
  const qivnet::SignalingConfig* GetSignalingConfig() override { return &config; }
  void OnFirstTempResponse() override {}
  void OnSignalingAbort() override {}
  void OnMobilityResult(const std::string&, const std::string&, const std::string&,
                        const SignalCommonStatus&) override {}
  void OnSlbIpChange(const std::string&, uint16_t) override {}
  void OnTransportSnAcked(uint16_t) override {}
  void OnSignalingResend() override {}

  qivnet::SignalingConfig config;
  // Unsigned, so adding a negative code such as -1 wraps instead of overflowing.
  uint64_t seen = 0;
};

// Keeps every command pending under ids 100 onwards (the base sends nothing).
class Processor : public qivnet::SignalingProcessor {
 public:
  Processor() : SignalingProcessor(1) {}
  bool SendSignaling(int32_t type, const std::string& url, void* extra, int32_t message_type,
                     const std::string& tag, uint8_t reliable, bool callback) override {
    // Once the gate returns false, extra belongs to the base, so it must be neither used nor freed
    // here.
    if (!SignalingProcessor::SendSignaling(type, url, extra, message_type, tag, reliable,
                                           callback)) {
      return false;
    }
    qivnet::SignalCommandRecord record =
        qivnet::BuildSignalCommandRecord(type, message_type, url, extra, tag, callback);
    record.message_id = NextMessageId();
    // The id came from NextMessageId as 16 bits, so the cast back from the record's 32-bit field
    // loses nothing.
    SavePendingCommand(static_cast<uint16_t>(record.message_id), record);
    // Has to follow the save, since its effect depends on whether the pending table kept the
    // record. Nothing below touches extra again.
    FreeExtraDataIfUnsaved(&record);
    return true;
  }
};

}  // namespace

// Builds a new sink and processor for each input, so ids, pending commands and connection state do
// not carry over and a failing input reproduces alone. The commands are issued before the packet
// arrives, because an answer is matched to its command through the pending table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nubo = qivnet::nubo;
  Sink sink;
  Processor processor;
  processor.set_callback(&sink);
  processor.set_server_type(0);
  const char* url = "lumo://fuzz/live/key";
  processor.SendSignaling(nubo::kSignalSub, url, new nubo::SubscribeParam(), nubo::kNuboSub, "", 1,
                          true);  // 100, connecting
  processor.SendSignaling(nubo::kSignalPub, url, new nubo::PublishParam(), nubo::kNuboPub, "", 1,
                          true);
  processor.SendSignaling(nubo::kSignalSubUpdate, url, new nubo::UpdateParam(), nubo::kNuboSubU, "",
                          1, true);
  processor.SendSignaling(nubo::kSignalPubUpdate, url, new nubo::UpdateParam(), nubo::kNuboPubU, "",
                          1, true);
  processor.SendSignaling(nubo::kSignalUnsub, url, new nubo::StopParam(), nubo::kNuboStop, "", 1,
                          true);
  // This command has no body, so data() on its record returns null and handlers meet that case
  // too.
  processor.SendSignaling(nubo::kSignalNwrf, url, nullptr, nubo::kNuboNwrf, "", 1, true);

  // malloc(0) may return null, so an empty input still gets a one-byte block, while the buffer is
  // told the true size of 0. The copy is skipped then, as data may be null.
  auto* block = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(block, data, size);
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(size));
  qivnet::ByteDataMsg msg(buffer);
  buffer->Release();
  // Without this flag OnReceiveRtcpMsg returns -1 and the input would not be parsed.
  msg.signaling = true;
  processor.OnReceiveRtcpMsg(&msg);
  // Runs the heartbeat supervision on whatever state the packet left behind.
  processor.OnTimer();
  processor.set_callback(nullptr);
  return 0;
}
