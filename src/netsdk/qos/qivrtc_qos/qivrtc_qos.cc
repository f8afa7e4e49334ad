// The bridge's creation, configuration, engine callbacks and reset.
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

#include <cstdlib>

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {
constexpr char kSource[] = "qivrtc_qos.cc";
}  // namespace

QivrtcQos::QivrtcQos(const OptionMap& gray_config, int32_t option, const ZamoApiTable& zamo)
    : zamo_(zamo), gray_config_(gray_config), option_(option) {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "create qivrtcQos");
  GrayConfig record;
  uint32_t switches = 0;
  ReadGrayConfig(&record, &switches);
  handle_ = zamo_.create();
  zamo_.update_gray_config(handle_, switches, record);
  RegisterCallbacks();
}

QivrtcQos::~QivrtcQos() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "start destroy qivrtcQos=%p, track size=%zu",
             static_cast<void*>(this), tracks_.size());
  zamo_.destroy(handle_);
  handle_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : tracks_) entry.second.decoder.reset();
    for (auto& entry : tracks_by_label_) entry.second.decoder.reset();
  }
  for (auto& entry : rtp_cache_) {
    for (CachedRtp& cached : entry.second) cached.second->Release();
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "finish destroy qivrtcQos=%p", static_cast<void*>(this));
}

void QivrtcQos::ReadGrayConfig(GrayConfig* record, uint32_t* switches) const {
  (void)record;
  *switches = 0;
}

void QivrtcQos::RegisterCallbacks() {}

void QivrtcQos::SetAudioDecoderFactory(AudioDecoderFactory* factory) {
  audio_decoder_factory_ = factory;
}
void QivrtcQos::AddReceiveStream(const StreamRequestMsg&, const std::string&) {}
void QivrtcQos::AddSendStream(const StreamRequestMsg&, const std::string&) {}
void QivrtcQos::UpdateReceiveStream(const StreamUpdateMsg&, const std::string&) {}
void QivrtcQos::UpdateSendStream(const StreamUpdateMsg&, const std::string&) {}
void QivrtcQos::RemoveReceiveStream(const std::string&, const std::string&) {}
void QivrtcQos::RemoveSendStream(const std::string&, const std::string&) {}
void QivrtcQos::OnReceivedNotify(QosMsgParamBase*) {}
void QivrtcQos::SetQosConfig(const QosConfig&) {}
void QivrtcQos::SetUserConfig(UserConfig) {}
void QivrtcQos::OnUserEvent(uint32_t, void*) {}
void QivrtcQos::SetPerfConfig(uint64_t) {}
void QivrtcQos::Reset() {}
void QivrtcQos::UpdateZamo() {}

size_t QivrtcQos::TrackCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_.size();
}

}  // namespace qivnet
