// The engine's stream requests (publish, unpublish, frames, user configuration, DNS, connect
// and the fallback to TCP) and the handlers of their answers.
#include "netsdk/engine/netsdk/netsdk_engine.h"

namespace qivnet {

int NetsdkEngine::Publish(const StreamParam& /*param*/, const std::string& /*inv*/) { return -1; }

int NetsdkEngine::UnPublish(int /*stream_id*/, const std::string& /*inv*/) { return -1; }

int NetsdkEngine::WriteFrame(int /*stream_id*/, const std::string& /*track_label*/,
                             Packet* /*packet*/) {
  return -1;
}

int NetsdkEngine::SetUserConfig(UserConfig /*config*/) { return -1; }

bool NetsdkEngine::VerifyPubStreamConfig(const StreamParam& /*param*/, const std::string& /*inv*/,
                                         bool /*allow_empty*/) {
  return false;
}

void NetsdkEngine::PublishConnect(StreamInfoObject* /*stream*/, const std::string& /*inv*/) {}

void NetsdkEngine::SubscribeConnect(StreamInfoObject* /*stream*/, const std::string& /*inv*/) {}

int NetsdkEngine::PublishStream(StreamInfoObject* /*stream*/, const std::string& /*inv*/) {
  return -1;
}

int NetsdkEngine::SubscribeStream(StreamInfoObject* /*stream*/, const std::string& /*inv*/) {
  return -1;
}

int NetsdkEngine::DnsRequest(const std::string& /*url*/, const std::string& /*inv*/) { return -1; }

int NetsdkEngine::TransPortConnectRequest(const std::string& /*url*/, const std::string& /*ip*/,
                                          uint32_t /*port*/, const std::string& /*inv*/) {
  return -1;
}

void NetsdkEngine::SendJoinInfo2Signaling(const std::string& /*url*/, const std::string& /*ip*/) {}

void NetsdkEngine::OnDnsResult(Msg* /*msg*/) {}

void NetsdkEngine::Degrade() {}

void NetsdkEngine::OnPublish(Msg* /*msg*/) {}

void NetsdkEngine::OnSubscribe(Msg* /*msg*/) {}

void NetsdkEngine::OnUnPublish(Msg* /*msg*/) {}

void NetsdkEngine::OnUnSubscribe(Msg* /*msg*/) {}

void NetsdkEngine::OnPublishUpdate(Msg* /*msg*/) {}

void NetsdkEngine::OnSubscribeUpdate(Msg* /*msg*/) {}

}  // namespace qivnet
