// The engine's handlers of what it did not ask for: signaling callbacks and stop notices,
// network-change advice, address pushes and mobility answers, and the report of the requests
// still open at a reset.
#include "netsdk/engine/netsdk/netsdk_engine.h"

namespace qivnet {

void NetsdkEngine::OnSignalingCallback(Msg* /*msg*/) {}
void NetsdkEngine::OnNotifyStopRequest(Msg* /*msg*/) {}
void NetsdkEngine::OnNetworkDetection(Msg* /*msg*/) {}
void NetsdkEngine::OnMobility(Msg* /*msg*/) {}
void NetsdkEngine::OnRemoteIpChange(Msg* /*msg*/) {}
void NetsdkEngine::NotifySignalingStream() {}
void NetsdkEngine::OnResetCallBack(Msg* /*msg*/) {}

}  // namespace qivnet
