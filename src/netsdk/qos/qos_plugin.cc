/*
 * Runs the QoS handler on the plugin's thread and carries messages both ways around it.
 * OnProcessMsg unpacks incoming messages into handler calls, and timer ticks drive Process while a
 * handler exists. Results come back through the QosCallback methods, which wrap them in messages:
 * media, outgoing packets and server notifications go to three configured addresses, and events
 * leave through SendMsg. Set the addresses first, then post a start message; until that is
 * handled, stream and media messages have no effect.
 */
#include "netsdk/qos/qos_plugin.h"

#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "qos_plugin.cc";

}  // namespace

// Creates no handler yet. Both option values are kept because OnHandlerLife passes them to every
// handler it makes, including one made by a restart.
QosPlugin::QosPlugin(const OptionMap& options, int32_t option)
    : options_(options), option_(option) {
  SetPluginName(mutable_addr(), "QosPlugin");
}

QosPlugin::~QosPlugin() = default;

// Call this and the two setters below before posting the start message: the callbacks read these
// addresses from the engine's threads, and no lock is taken here.
void QosPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  media_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, media process plug=%s",
             GetAddr().name.c_str(), addr.name.c_str());
}

void QosPlugin::SetBufferDataProcessor(const PluginAddr& addr) {
  buffer_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, buffer process plug=%s",
             GetAddr().name.c_str(), addr.name.c_str());
}

void QosPlugin::SetSignalingProcessor(const PluginAddr& addr) {
  signaling_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, signaling plug=%s",
             GetAddr().name.c_str(), addr.name.c_str());
}

// The id alone selects the static_cast in each case, so a message must be of the class that
// belongs to its id. Ids not listed are ignored.
void QosPlugin::OnProcessMsg(Msg* msg) {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (msg == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "invalid msg");
    return;
  }
  const std::string tag = msg->tag;
  // A snapshot taken before the switch. OnHandlerLife may destroy the object behind it, so that
  // case must not use it afterwards.
  QosInterface* handler = handler_.get();
  switch (msg->id) {
    case kMsgIdPluginReset:
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "qos plugin reset, handler=%p",
                 static_cast<void*>(handler));
      // Drops the streams but keeps the handler and its configuration; only a handler-life message
      // destroys it.
      if (handler != nullptr) handler->Reset();
      break;
    case kMsgIdQosNotify: {
      QosMsgParamBase* param = static_cast<QosNotifyMsg*>(msg)->param;
      NETSDK_LOG(kSource, kNetsdkLogDebug, tag.c_str(), "notify :qos notify packet %p",
                 static_cast<void*>(param));
      if (handler != nullptr) handler->OnReceivedNotify(param);
      break;
    }
    case kMsgIdQosHandlerLife:
      OnHandlerLife(msg);
      break;
    case kMsgIdQosConfig: {
      const QosConfig& config = static_cast<QosConfigMsg*>(msg)->config;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "qos config, qos=%p, rtp size=%d, time=%lld",
                 static_cast<void*>(handler), config.rtpBufSize,
                 static_cast<long long>(config.rtpBufTime));
      if (handler != nullptr) {
        handler->SetQosConfig(config);
      } else {
        // The plugin keeps no copy of a configuration, so one that arrives before the start
        // message is lost, and a restarted handler needs it posted again.
        NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(),
                   "qos config ignored, rtp size=%d, time=%lld", config.rtpBufSize,
                   static_cast<long long>(config.rtpBufTime));
      }
      break;
    }
    case kMsgIdQosUserConfig: {
      const UserConfig& config = static_cast<QosUserConfigMsg*>(msg)->config;
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "qos user config, type=%d", config.type);
      if (handler != nullptr) {
        handler->SetUserConfig(config);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "qos audio user config ignored");
      }
      break;
    }
    case kMsgIdRtp: {
      auto* packet = static_cast<RtpMsg*>(msg)->packet;
      if (packet != nullptr && handler != nullptr) handler->AddRtp(packet);
      break;
    }
    case kMsgIdRtcp:
      if (handler != nullptr) handler->AddRtcp(static_cast<RtcpMsg*>(msg)->buffer);
      break;
    case kMsgIdVideoPacket: {
      auto* video = static_cast<VideoPacketMsg*>(msg);
      if (handler == nullptr) break;
      // A nonzero value1 is the track's SSRC; 0 selects the lookup by stream id and label. The
      // field is signed, so SSRC 0xFFFFFFFE travels as -2 and the cast restores 4294967294. Audio
      // below follows the same rule.
      if (video->value1 != 0) {
        handler->AddVideoPacket(video->packet, static_cast<uint32_t>(video->value1));
      } else {
        handler->AddVideoPacket(video->packet, video->stream_id, video->track_label);
      }
      break;
    }
    case kMsgIdAudioPacket: {
      auto* audio = static_cast<AudioPacketMsg*>(msg);
      if (handler == nullptr) break;
      if (audio->value1 != 0) {
        handler->AddAudioPacket(audio->packet, static_cast<uint32_t>(audio->value1));
      } else {
        handler->AddAudioPacket(audio->packet, audio->stream_id, audio->track_label);
      }
      break;
    }
    case kMsgIdStreamSub:
      if (handler != nullptr) handler->AddReceiveStream(*static_cast<StreamRequestMsg*>(msg), tag);
      break;
    case kMsgIdStreamPub:
      if (handler != nullptr) handler->AddSendStream(*static_cast<StreamRequestMsg*>(msg), tag);
      break;
    case kMsgIdStreamSubUpdate:
      if (handler != nullptr)
        handler->UpdateReceiveStream(*static_cast<StreamUpdateMsg*>(msg), tag);
      break;
    case kMsgIdStreamPubUpdate:
      if (handler != nullptr) handler->UpdateSendStream(*static_cast<StreamUpdateMsg*>(msg), tag);
      break;
    case kMsgIdStreamUnsub:
      if (handler != nullptr) handler->RemoveReceiveStream(static_cast<UrlMsgBase*>(msg)->url, tag);
      break;
    case kMsgIdStreamUnpub:
      if (handler != nullptr) handler->RemoveSendStream(static_cast<UrlMsgBase*>(msg)->url, tag);
      break;
    default:
      break;
  }
}

// Stops, starts or restarts the handler. A start message while one is running replaces it, and the
// new handler begins without the old one's streams.
void QosPlugin::OnHandlerLife(const Msg* msg) {
  const auto* life = static_cast<const QosHandlerLifeMsg*>(msg);
  NETSDK_LOG(kSource, kNetsdkLogInfo, msg->tag.c_str(),
             "qos handler, prev qos=%p, start=%d, audio factory=%p, audio mode=%d, video mode=%d",
             static_cast<void*>(handler_.get()), life->start,
             static_cast<void*>(life->audio_factory), life->audio_mode, life->video_mode);
  // Order matters: the borrowed decoder factory is detached and both media are marked as pulled by
  // the host before the handler is destroyed. The old handler is gone before a new one is
  // constructed.
  if (handler_) {
    handler_->SetAudioDecoderFactory(nullptr);
    handler_->SetMediaReadMode(1, 1);
    handler_.reset();
  }
  if (!life->start) return;
  handler_ = std::make_unique<QivrtcQos>(options_, option_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, msg->tag.c_str(), "qos handler, cur qos=%p",
             static_cast<void*>(handler_.get()));
  // The callback comes first because engine threads read it and the handler has no other way to
  // deliver results. The factory set next is not owned, so it must outlive the handler or be
  // detached by a stop message.
  handler_->callback = this;
  handler_->SetAudioDecoderFactory(life->audio_factory);
  handler_->SetMediaReadMode(life->audio_mode, life->video_mode);
}

void QosPlugin::OnTime() {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (handler_) handler_->Process();
}

// Callbacks may run on engine threads, so they leave handler_ alone and only post. release() ends
// the unique_ptr's ownership before the post, so a refused post does not return the event to the
// caller.
int QosPlugin::OnAudioStrategy(std::unique_ptr<AudioEncodingStrategy> event) {
  return SendMsg(new MediaCodecEventMsg(event.release()), true);
}

int QosPlugin::OnVideoStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> event) {
  return SendMsg(new MediaCodecEventMsg(event.release()), true);
}

int QosPlugin::OnVideoEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) {
  return SendMsg(new MediaCodecEventMsg(event.release()), true);
}

int QosPlugin::OnSendAudioPacket(avbase::ReferCountedObject<AudioPacket>* packet, uint32_t ssrc,
                                 int32_t stream_id, const std::string& track_label) {
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "qos call back send audio packet.");
  auto* msg = new AudioPacketMsg(packet);
  msg->stream_id = stream_id;
  msg->track_label = track_label;
  // Mirrors the incoming convention: the SSRC goes out in value1 as a signed number, and receivers
  // cast it back to compare it.
  msg->value1 = static_cast<int32_t>(ssrc);
  msg->value2 = 0;
  return PostMsgTo(msg, media_addr_);
}

int QosPlugin::OnSendVideoPacket(avbase::ReferCountedObject<VideoPacket>* packet, uint32_t ssrc,
                                 int32_t stream_id, const std::string& track_label) {
  auto* msg = new VideoPacketMsg(packet);
  msg->stream_id = stream_id;
  msg->track_label = track_label;
  msg->value1 = static_cast<int32_t>(ssrc);
  msg->value2 = 0;
  return PostMsgTo(msg, media_addr_);
}

// RTCP and RTP leave as the same message type to the same address, so the receiver has to tell
// them apart by their bytes. The buffer is only borrowed for the call.
int QosPlugin::OnSendRtcpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) {
  return PostMsgTo(new ByteDataMsg(buffer), buffer_addr_);
}

int QosPlugin::OnSendRtpPacket(avbase::ReferCountedObject<avbase::Buffer>* buffer) {
  return PostMsgTo(new ByteDataMsg(buffer), buffer_addr_);
}

int QosPlugin::OnMediaStreamEvent(std::unique_ptr<AVFirstEvent> event) {
  return SendMsg(new MediaStreamEventMsg(event.release()), true);
}

int QosPlugin::OnNotifySend(QosMsgParamBase* record) {
  return PostMsgTo(new NotifySendMsg(record), signaling_addr_);
}

int QosPlugin::OnMediaStats(std::unique_ptr<NetStats> event) {
  return SendMsg(new MediaStatsEventMsg(event.release()), true);
}

int QosPlugin::OnNetChange(int32_t mode) { return SendMsg(new QosNetChangeMsg(mode), true); }

// Uses the same message class as the encoder strategies above, so a receiver must look at the
// event itself to tell them apart.
int QosPlugin::OnConnectionEvent(std::unique_ptr<NetEventBase> event) {
  return SendMsg(new MediaCodecEventMsg(event.release()), true);
}

}  // namespace qivnet
