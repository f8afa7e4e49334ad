/*
 * Supplies the out-of-line bodies of the QoS interfaces: one stores the host's read flags for the
 * handler, the other discards a connection event and returns 0 unless overridden.
 */
#include "netsdk/qos/qivrtc_qos/qos_interface.h"

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "qos_interface.h";
}  // namespace

void QosInterface::SetMediaReadMode(uint8_t audio_read, uint8_t video_read) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "audio_read=%d video_read=%d", audio_read, video_read);
  audio_read_ = audio_read;
  video_read_ = video_read;
}

int QosCallback::OnConnectionEvent(std::unique_ptr<NetEventBase> /*event*/) { return 0; }

}  // namespace qivnet
