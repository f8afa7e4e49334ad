// Feeds arbitrary datagrams to the signaling container with a handler that reads each command.
#include <cstddef>
#include <cstdint>

#include "netsdk/signaling/nubo/fenk_rtcp_app.h"

namespace {

// Handler whose callbacks fold a value from their argument into one sum, so the memory behind the
// argument is read.
class Sink : public qivnet::nubo::FenkRtcpAppInterface::FenkRtcpAppHandlerInterface {
 public:
  void OnRequest(const qivnet::nubo::NuboCommand& c) override { seen += c.message_id; }
  void OnFinalResponse(const qivnet::nubo::NuboCommand& c) override { seen += c.kind; }
  void OnTempResponse(const qivnet::nubo::NuboCommand& c) override { seen += c.ssrc; }
  void OnMobility(const std::string& nonce) override { seen += nonce.size(); }
  uint64_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static objects serve every input of the process, so state that Parse leaves in the container
  // carries over to the next input.
  static qivnet::nubo::FenkRtcpApp app;
  static Sink sink;
  app.SetHandler(&sink);
  app.Parse(data, size);
  return 0;
}
