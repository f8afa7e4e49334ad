// The engine's stream requests (publish, unpublish, frames, user configuration, DNS, connect
// and the fallback to TCP) and the handlers of their answers.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/statistic_helper.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace qivnet {
namespace {

// Turns host calls into messages for the signaling, QoS, DNS and transport plugins and their
// answers into stream state and host callbacks. Publish makes a stream and ConnectStream either
// sends its request, directly or after connecting, or leaves it waiting for OnDnsResult.
// OnStreamAnswer then sets the stream working or failed, and on a first timeout calls Degrade,
// which resets the plugins and sends the open streams again. The engine state and the stream
// statuses have to change together, so the connecting steps and the answers to publish, subscribe
// and update run under mutex_; it is never held during a host callback.
constexpr char kSource[] = "netsdk_engine.cc";

constexpr int32_t kDnsTimeoutMs = 2000;
// The signaling result of a first request whose response timed out.
constexpr int32_t kFirstResponseTimeout = 8;
// Host-callback cost labels of stream results are logged whatever the cost.
constexpr int64_t kAlwaysLog = 0;

// Header extensions asked for, as (kind, id), by stream mode; subscribe requests always carry
// the communication list.
const RtpExtensionRequests kCommunicationExtensions = {{1, 5}, {9, 12}, {7, 13}};
const RtpExtensionRequests kStreamingExtensions = {{1, 5}, {10, 14}, {2, 12}};

// Signaling results 0 to 9 as reported to the host; any other value gives -1.
int ReportedCode(int32_t result) {
  // The result is the index: 2 is reported as -3 and 9 as -14, while 10 or a negative value gives
  // -1. The mapping loses detail, as 6 and 8 both give -4 and 4 gives the same -1 as an unknown
  // value, so code that needs the exact cause has to test the raw result.
  static constexpr int kCodes[] = {0, -5, -3, -8, -1, -7, -4, -12, -4, -14};
  return result >= 0 && result < 10 ? kCodes[result] : -1;
}

// True when the answered list has the requested size and holds every requested id.
bool ExtensionsAnswered(const RtpExtensionRequests& requested, const RtpExtensionList& answered) {
  // VerifyRtpHeaderExtentionResponse takes requests as (kind, one-byte id) and each answer as a
  // string whose first byte is the id, followed by the URI. An answered id 5 thus becomes the byte
  // 5 in front of its URI. Ids have to fit in one byte, since the casts cut off anything higher.
  std::vector<std::pair<int32_t, uint8_t>> requests;
  for (const auto& pair : requested) {
    requests.emplace_back(pair.first, static_cast<uint8_t>(pair.second));
  }
  std::vector<std::string> responses;
  for (const RtpExtension& extension : answered) {
    responses.push_back(std::string(1, static_cast<char>(extension.id)) + extension.uri);
  }
  return VerifyRtpHeaderExtentionResponse(requests, responses);
}

bool IsAudioSampleRate(int32_t rate) {
  // Only exact matches pass: 44100 is accepted, 12000 and 0 are not.
  for (int32_t allowed : {8000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    if (rate == allowed) return true;
  }
  return false;
}

bool IsAudioCodec(int32_t codec) {
  return codec == kCodecOpus || codec == kCodecG722 || codec == kCodecAac || codec == kCodecPcm;
}

bool IsAacProfile(int32_t profile) { return profile == 1 || profile == 4 || profile == 28; }

// A stream waits for the lookup's answer in status 1, where the answer picks it up. A stream
// sent again by the fallback to TCP arrives here in another status and would be left out.
void WaitForLookup(StreamInfo* stream) { stream->SetStatus(kStreamCreated); }

// A stream message for the QoS plugin: the stream's description and answered extensions.
template <class StreamMsg>
StreamMsg* NewStreamMsg(const StreamInfo& stream, const std::string& inv) {
  // The description and extensions come from the stream record, so the answer has to be stored
  // there first. The tag is passed separately because the callers use the tag of the answer, not
  // the inv kept in the stream.
  auto* msg = new StreamMsg();
  msg->tag = inv;
  msg->param = stream.param;
  msg->audio_exts = stream.answered_audio_extensions;
  msg->video_exts = stream.answered_video_extensions;
  return msg;
}

}  // namespace

// Returns the stream id, or -1 when the engine isn't started, the configuration is refused or no
// stream can be made. An id only means that the stream exists; the outcome of the request arrives
// later through the host's OnPublish.
int NetsdkEngine::Publish(const StreamParam& param, const std::string& inv) {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  const char* tag = inv.c_str();
  // Held from the state check to the request, so a DNS answer handled meanwhile either finds
  // the new stream waiting or leaves the engine connected for it: never both.
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison relies on the order of the engine states: every state from kEngineStarted
  // upwards accepts a publish, including one whose lookup is still running.
  if (state_.load() < kEngineStarted) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "Engine is off working, state=%d", state_.load());
    return -1;
  }
  if (!VerifyPubStreamConfig(param, inv, false)) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "pub fail due to pub config");
    return -1;
  }
  const std::string key = GetUrlWithoutPrivateParam(param.url);
  StreamInfoRef stream =
      streams_.GenStreamInfoRef(static_cast<int>(stream_mode_), kServicePublish, key, param, inv);
  if (!stream) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "fail to publish stream=%s",
               rtc::LoggableUrl(key).c_str());
    return -1;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "[n_eng][inf][pub][inv:%s] param: %s", tag,
             stream->param.ToLogString().c_str());
  ConnectStream(stream.get(), inv);
  return stream->param.stream_id;
}

// Stops at the first fault, logs it and returns false without changing anything. With allow_empty
// a description without tracks passes, but a missing URL or a count out of range is still refused.
bool NetsdkEngine::VerifyPubStreamConfig(const StreamParam& param, const std::string& inv,
                                         bool allow_empty) {
  const char* tag = inv.c_str();
  const int audio_count = param.audio_track_count;
  const int video_count = param.video_track_count;
  // Negative counts are refused too: they would pass as "no track".
  if (param.url.empty() || audio_count < 0 || audio_count > kMaxTracks || video_count < 0 ||
      video_count > kMaxTracks) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid param, audio size=%d, video size=%d, url=%s",
               audio_count, video_count, rtc::LoggableUrl(param.url).c_str());
    return false;
  }
  // Reached only with both counts between 0 and kMaxTracks, so the sum is 0 exactly when there are
  // no tracks. The loops below also rely on that range when they index the track arrays.
  if (audio_count + video_count == 0 && !allow_empty) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid track size, audio size=%d, video size=%d",
               audio_count, video_count);
    return false;
  }
  for (int i = 0; i < video_count; ++i) {
    // A video track needs type 2, H.264 or HEVC and a nonzero bitrate; one bad track refuses the
    // whole stream.
    const VideoTrackParam& track = param.video_tracks[i];
    if (track.type != 2 || (track.codec != kCodecH264 && track.codec != kCodecHevc) ||
        track.bitrate == 0) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "invalid video param, i=%d, type=%d, codec=%d, bps=%u", i, track.type, track.codec,
                 track.bitrate);
      return false;
    }
  }
  for (int i = 0; i < audio_count; ++i) {
    const AudioTrackParam& track = param.audio_tracks[i];
    if (track.type != 1 || !IsAudioCodec(track.codec) || track.channels < 1 || track.channels > 2 ||
        track.bitrate == 0) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "invalid audio param, i=%d, type=%d, codec=%d, channel=%d, bps=%u", i, track.type,
                 track.codec, track.channels, track.bitrate);
      return false;
    }
    if (!IsAudioSampleRate(track.sample_rate)) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid audio param, i=%d, sample_rate_=%d", i,
                 track.sample_rate);
      return false;
    }
    // The profile in value is checked for AAC only, so other codecs may carry any number there.
    if (track.codec == kCodecAac && !IsAacProfile(track.value)) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid audio aac param, i=%d, profile_=%d", i,
                 track.value);
      return false;
    }
  }
  return true;
}

// The caller holds mutex_, as Publish and Degrade do. The first stream in a started engine sets up
// the connection or the lookup, and later ones use what it began. If two streams are published
// before the lookup ends, the first posts the DNS request and the second is only marked as
// waiting; OnDnsResult then sends both. In states other than these three nothing happens.
void NetsdkEngine::ConnectStream(StreamInfoObject* stream, const std::string& inv) {
  const char* tag = inv.c_str();
  const int32_t state = state_.load();
  if (state == kEngineStarted) {
    if (ResolveServers(remote_ip_, remote_port_, stream->source_url, &servers_)) {
      std::string address;
      uint32_t port = 0;
      GetServer(&servers_, &address, &port, false);
      // Join information goes out only in stream mode 0, and ahead of the connect request, as in
      // OnRemoteIpChange.
      if (stream_mode_ == 0) SendJoinInfo2Signaling(stream->source_url, address);
      TransPortConnectRequest(stream->source_url, address, port, inv);
      state_ = kEngineConnected;
      SendStreamRequest(stream, inv);
    } else {
      // The lookup is posted before the state and status are set, which works because OnDnsResult
      // needs mutex_ and can't run its checks until the caller lets go of it.
      DnsRequest(stream->param.url, inv);
      state_ = kEngineResolving;
      WaitForLookup(stream);
    }
  } else if (state == kEngineConnected) {
    if (stream->service == kServicePublish) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "pub use previous dns results");
    } else {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "[n_eng][sub][inv:%s]sub use previous dns results",
                 tag);
    }
    SendStreamRequest(stream, inv);
  } else if (state == kEngineResolving) {
    WaitForLookup(stream);
  }
}

int NetsdkEngine::SendStreamRequest(StreamInfoObject* stream, const std::string& inv) {
  return stream->service == kServicePublish ? PublishStream(stream, inv)
                                            : SubscribeStream(stream, inv);
}

int NetsdkEngine::PublishStream(StreamInfoObject* stream, const std::string& inv) {
  // Set before the post, because OnStreamAnswer drops an answer to a stream in another status.
  stream->SetStatus(kStreamRequestSent);
  auto* msg = new StreamPubMsg();
  msg->tag = inv;
  msg->param = stream->param;
  msg->ext_requests = stream_mode_ == 0 ? kCommunicationExtensions : kStreamingExtensions;
  if (PostMsgTo(msg, signaling_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, inv.c_str(), "post StreamPubMsg msg failed");
    return -1;
  }
  return 0;
}

int NetsdkEngine::SubscribeStream(StreamInfoObject* stream, const std::string& inv) {
  stream->SetStatus(kStreamRequestSent);
  auto* msg = new StreamSubMsg();
  msg->tag = inv;
  msg->param = stream->param;
  // Independent of stream_mode_, unlike the choice in PublishStream.
  msg->ext_requests = kCommunicationExtensions;
  NETSDK_LOG(kSource, kNetsdkLogInfo, inv.c_str(),
             "[n_eng][sub][inv:%s] rtp ext count %d ,StreamParam={%s}", inv.c_str(),
             static_cast<int>(msg->ext_requests.size()), stream->param.ToLogString().c_str());
  if (PostMsgTo(msg, signaling_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, inv.c_str(), "post StreamSubMsg msg failed");
    return -1;
  }
  return 0;
}

int NetsdkEngine::DnsRequest(const std::string& url, const std::string& inv) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, inv.c_str(), "[n_eng]DnsRequest url %s",
             rtc::LoggableUrl(url).c_str());
  auto* msg = new DnsGetIpMsg(url, kDnsTimeoutMs);
  msg->tag = inv;
  return PostMsgTo(msg, dns_->GetAddr());
}

// The caller holds mutex_, since this reads config_ and writes the connected address. It returns 0
// once the request is posted, which doesn't yet mean that a connection exists.
int NetsdkEngine::TransPortConnectRequest(const std::string& url, const std::string& ip,
                                          uint32_t port, const std::string& inv) {
  const char* tag = inv.c_str();
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "TransPortConnectRequest ip %s port %d", ip.c_str(),
             static_cast<int>(port));
  uint32_t connect_port = port;
  const int32_t ws_port = config_.trans_config.ws_default_port;
  // With transport_type 1 a configured port replaces the given one: port 5000 with ws_default_port
  // 8080 connects to 8080, while ws_default_port 0 keeps 5000. After Degrade has set
  // transport_type to 1, its reconnect takes this path.
  if (config_.transport_type == 1 && ws_port != 0) {
    connect_port = static_cast<uint32_t>(ws_port);
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "TransPortConnectRequest ip %s port %d", ip.c_str(),
               ws_port);
  }
  auto* msg = new TransportConnectMsg();
  msg->tag = inv;
  msg->ip = ip;
  msg->port = connect_port;
  msg->url = url;
  msg->transport_type = config_.transport_type;
  msg->config = config_.trans_config;
  if (PostMsgTo(msg, transport_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "post TransportConnectMsg msg failed");
    return -1;
  }
  // Recorded only after a successful post, so a failed one leaves the earlier address in place.
  // OnSignalingCallback copies these fields into its events.
  connected_ip_ = ip;
  connected_port_ = port;
  return 0;
}

void NetsdkEngine::SendJoinInfo2Signaling(const std::string& url, const std::string& ip) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "send join info, url=%s, server=%s",
             rtc::LoggableUrl(url).c_str(), ip.c_str());
  // Only the URL and the server address are refreshed; the other fields of join_ keep their values
  // and go out with them. The member is changed, so the caller has to hold mutex_.
  join_.url = url;
  join_.slb_address = ip;
  if (PostMsgTo(new JoinInfoMsg(join_), signaling_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "post JoinInfoMsg failed");
  }
}

// Completes the lookup ConnectStream started. Success connects and sends the waiting streams;
// failure puts the engine back to started, so the next stream to be connected tries again.
void NetsdkEngine::OnDnsResult(Msg* msg) {
  const auto* answer = static_cast<const DnsResultMsg*>(msg);
  const char* tag = answer->tag.c_str();
  const bool resolved = answer->status == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer counts only while the engine is resolving. If the state has moved on meanwhile,
    // for example because Degrade set it back to started, connecting with the old answer would
    // collide with the newer attempt.
    if (state_.load() != kEngineResolving) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "engine state[%d] change ,ignore dnsResult msg",
                 state_.load());
      return;
    }
    if (resolved) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "on dns success, sfu ip=%s, url=%s",
                 answer->ip.c_str(), rtc::LoggableUrl(answer->url).c_str());
      state_ = kEngineConnected;
      TransPortConnectRequest(answer->url, answer->ip, kDefaultServerPort, answer->tag);
    } else {
      state_ = kEngineStarted;
      NETSDK_LOG(kSource, kNetsdkLogError, tag, "DnsFail, code=%d, url=%s", answer->status,
                 rtc::LoggableUrl(answer->url).c_str());
    }
    // Still under the mutex: a publish running meanwhile has either made its stream already
    // (it waits here) or will find the new state.
    std::vector<StreamInfoRef> waiting;
    // Streams left over from an earlier failed lookup are included. If the lookup for stream A
    // fails and the one started for stream B succeeds, both A and B are sent now.
    streams_.GetStreamsByStatus({kStreamCreated, kStreamNameNotResolved}, &waiting);
    for (const StreamInfoRef& stream : waiting) {
      if (resolved) {
        NETSDK_LOG(kSource, kNetsdkLogInfo, stream->inv.c_str(),
                   stream->service == kServicePublish
                       ? "On dns success, PublishStream id=%d, url=%s"
                       : "On dns success, SubscribeStream id=%d, url=%s",
                   stream->param.stream_id, rtc::LoggableUrl(stream->param.url).c_str());
        SendStreamRequest(stream.get(), stream->inv);
      }
      // On success this repeats the status SendStreamRequest has already set. On failure it marks
      // the stream as unresolved, which keeps it eligible for a later lookup and for Degrade.
      stream->SetStatus(resolved ? kStreamRequestSent : kStreamNameNotResolved);
    }
  }
  if (!resolved) {
    // Raised after the lock's scope has ended, because the host may call Publish from its handler
    // and that takes mutex_. By then the state is already back to started, so such a call can
    // start a new lookup.
    NetEventBase event;
    event.evt = kNetEventDnsFailed;
    event.url = answer->url;
    RaiseMediaEvent(&event, "cb cost for dnsfail");
  }
}

// Marks the stream stopped and asks both plugins to end it. The id isn't taken out of streams_
// here: OnUnPublish does that when the server's answer arrives.
int NetsdkEngine::UnPublish(int stream_id, const std::string& inv) {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  const char* tag = inv.c_str();
  if (state_.load() < kEngineStarted) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "Engine is off working, state=%d", state_.load());
    return -1;
  }
  StreamInfoRef stream = streams_.GetStreamInfo(stream_id);
  if (!stream) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid streamId=%d", stream_id);
    return -1;
  }
  // The engine's thread writes the record's description and reads its tag under the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             "[n_eng][inf][unpub][inv:%s] undo pub, stream id=%d, service=%d, status=%d, url=%s",
             tag, stream_id, stream->service, stream->GetStatus(),
             rtc::LoggableUrl(stream->param.url).c_str());
  if (stream->service != kServicePublish) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "not pub stream, id=%d", stream_id);
    return -1;
  }
  // Replaces the inv of the publish, so later log lines and messages that use the stream's inv
  // belong to this call.
  stream->inv = inv;
  // From here on WriteFrame refuses frames with -3, a late publish answer is dropped by the status
  // check in OnStreamAnswer, and Degrade leaves the stream out.
  stream->SetStatus(kStreamStopped);
  // Builds a new message for each call, because a post gives its message away and one object can't
  // go to two plugins.
  const auto unpublish = [&] {
    auto* msg = new StreamUnpubMsg();
    msg->tag = inv;
    msg->url = stream->param.url;
    return msg;
  };
  // The QoS plugin closes the send stream, the signaling plugin sends the request.
  PostMsgTo(unpublish(), qos_->GetAddr());
  // Only this post decides the return value, as it is the one that leads to an answer for the
  // host.
  if (PostMsgTo(unpublish(), signaling_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "post StreamUnpubMsg msg failed");
    return -1;
  }
  return 0;
}

// Returns -3 when the engine isn't started or the stream isn't ready for frames, and -1 for a null
// packet, an unknown id, a stream that isn't published or a packet that is neither audio nor
// video. Otherwise the result is that of the post. It doesn't take mutex_, so it depends on the
// order in which OnStreamAnswer sets the status.
int NetsdkEngine::WriteFrame(int stream_id, const std::string& track_label, Packet* packet) {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  if (state_.load() < kEngineStarted) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d", state_.load());
    return -3;
  }
  // A null packet gives an empty reference, so it shares the error path of an unknown id and is
  // never dereferenced.
  StreamInfoRef stream = packet != nullptr ? streams_.GetStreamInfo(stream_id) : StreamInfoRef();
  if (!stream) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid param, stream id=%d, frame=%p",
               stream_id, static_cast<void*>(packet));
    return -1;
  }
  if (stream->service != kServicePublish) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "not pub, stream id=%d, service=%d", stream_id,
               stream->service);
    return -1;
  }
  const int32_t status = stream->GetStatus();
  // Frames are also accepted while an update is pending, so the stream goes on sending until the
  // answer arrives.
  if (status != kStreamWorking && status != kStreamUpdateRequested) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "pub not working, stream id=%d, status=%d, msid=%s, codec=%d", stream_id, status,
               track_label.c_str(), packet->codec);
    return -3;
  }
  Msg* msg = nullptr;
  if (packet->IsVideo()) {
    // The double cast requires a video packet that was really created as a
    // ReferCountedObject<VideoPacket>. A plain VideoPacket, for instance one on the stack, would
    // make the cast undefined behavior. The audio branch has the same condition.
    auto* video = new VideoPacketMsg(
        static_cast<avbase::ReferCountedObject<VideoPacket>*>(static_cast<VideoPacket*>(packet)));
    video->stream_id = stream_id;
    video->track_label = track_label;
    msg = video;
  } else if (packet->IsAudio()) {
    auto* audio = new AudioPacketMsg(
        static_cast<avbase::ReferCountedObject<AudioPacket>*>(static_cast<AudioPacket*>(packet)));
    audio->stream_id = stream_id;
    audio->track_label = track_label;
    msg = audio;
  } else {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "write invalid frame, stream id=%d, msid=%s, codec=%d", stream_id,
               track_label.c_str(), packet->codec);
    return -1;
  }
  return PostMsgTo(msg, qos_->GetAddr());
}

// Gives the whole configuration to the QoS plugin and only the translated role to the signaling
// plugin. Once the engine is running it returns 0, whatever the posts return.
int NetsdkEngine::SetUserConfig(UserConfig config) {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][inf]set user config type=%d, client role=%d", config.type,
             config.client_role);
  if (state_.load() <= kEngineStopped) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d", state_.load());
    return -1;
  }
  PostMsgTo(new QosUserConfigMsg(config), qos_->GetAddr());
  // The signaling plugin's roles: 1 anchor, 2 audience, 0 none.
  uint8_t role = 0;
  // Shifts the host's numbering by one: 0 becomes 1 and 1 becomes 2, and any other value, such as
  // 5, stays at 0.
  if (config.client_role == 0) role = 1;
  if (config.client_role == 1) role = 2;
  client_role_ = role;
  PostMsgTo(new SignalingClientRoleMsg(role), signaling_->GetAddr());
  return 0;
}

// Switches the running engine to transport type 1 and repeats the stream requests. It takes mutex_
// itself, twice, so the caller must not hold it.
void NetsdkEngine::Degrade() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "netsdk engine degrade.");
  if (state_.load() <= kEngineStopped) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d", state_.load());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Back to started, so that the first stream passed to ConnectStream below sets up a new
    // connection instead of being sent over the old one.
    state_ = kEngineStarted;
  }
  PluginReset(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Has to come before the loop, because TransPortConnectRequest copies the type into its
    // message and chooses the port by it.
    config_.transport_type = 1;
    udp_switching_tcp_ = true;
    SignalingConfig& signal = config_.signal_config;
    // Subtracts from the saved total, not from the current value, so running this again wouldn't
    // shorten the timeout twice. With a saved 10000 and a switch timeout of 3000, 7000 remain. The
    // new configuration is posted before the stream requests that it is meant for.
    signal.sfu_connect_timeout =
        config_.saved_sfu_connect_timeout - signal.netsdk_switch_ws_tcp_timeout;
    PostMsgTo(new SignalingConfigMsg(signal), signaling_->GetAddr());
    // Every stream in id order, not only those up to the first missing id: a stream behind a
    // gap would keep waiting for an answer to a request that is never sent. A stream the host
    // has unpublished is not published again.
    std::vector<StreamInfoRef> open;
    streams_.GetStreamsByStatus({kStreamCreated, kStreamNameNotResolved, kStreamRequestSent,
                                 kStreamUpdateRequested, kStreamFailed, kStreamWorking},
                                &open);
    // With streams 1, 2 and 5 open, stream 1 connects and sends, and 2 and 5 then find the engine
    // connected and only send. If stream 1 needs a lookup, all three wait for it. Each goes out as
    // a first request, even one that was working or had an update pending, so its answer comes to
    // OnStreamAnswer.
    for (const StreamInfoRef& stream : open) ConnectStream(stream.get(), stream->inv);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "netsdk engine degrade done.");
}

void NetsdkEngine::OnPublish(Msg* msg) { OnStreamAnswer(msg, true); }

void NetsdkEngine::OnSubscribe(Msg* msg) { OnStreamAnswer(msg, false); }

// Handles the first answer of a publish or subscribe: it tries the fallback, finds the stream,
// stores the result under mutex_ and then calls the host. An unknown stream or an unexpected
// status ends it without a callback.
void NetsdkEngine::OnStreamAnswer(Msg* msg, bool publish) {
  auto* answer = static_cast<SignalingStreamResult*>(msg);
  const char* tag = answer->tag.c_str();
  const std::string log_url = rtc::LoggableUrl(answer->param.url);
  bool may_degrade = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied in a scope of its own because Degrade locks mutex_, which can't be locked twice by
    // one thread.
    may_degrade = !config_.degrade_done;
  }
  // Tests the raw result, since ReportedCode turns 8 into the same -4 as 6. The first timeout
  // isn't reported to the host, because Degrade has just sent the request again. If that one times
  // out too, degrade_done is set and the host gets -4.
  if (answer->result == kFirstResponseTimeout && may_degrade) {
    Degrade();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      config_.degrade_done = true;
    }
    if (publish) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                 "[n_eng][event][pub][inv:%s][first_frame]first pub timeout and degrade, url=%s",
                 tag, log_url.c_str());
    } else {
      NETSDK_LOG(kSource, kNetsdkLogInfo, tag, "first sub timeout and degrade, url=%s",
                 log_url.c_str());
    }
    return;
  }
  StreamInfoRef stream = streams_.FindStreamInfoByUrl(answer->param.url);
  if (!stream) {
    if (publish) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "[n_eng][event][pub][inv:%s][first_frame]invalid stream, url=%s", tag,
                 log_url.c_str());
    } else {
      NETSDK_LOG(kSource, kNetsdkLogError, tag, "invalid stream, url=%s", log_url.c_str());
    }
    return;
  }
  const int32_t id = stream->param.stream_id;
  // Filled in for the host, which knows the stream by this id, and done before the branches so
  // that a failure carries it too.
  answer->param.stream_id = id;
  const int code = ReportedCode(answer->result);
  const long long cost = static_cast<long long>(answer->status.sct);
  const int send_count = static_cast<int>(answer->status.stc);
  {
    // The host's thread reads the record under the mutex too (unpublish).
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored even if the answer is then refused because of its status. OnNotifyStopRequest later
    // copies sst and set from here into its event.
    stream->signal_status = answer->status;
    const int32_t status = stream->GetStatus();
    // An answer is accepted only while the first request is open. A stream that was unpublished
    // meanwhile, or that OnResetCallBack has already reported as failed, keeps its status and the
    // host isn't called.
    if (status != kStreamRequestSent) {
      if (publish) {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][event][pub][inv:%s][first_frame] invalid status=%d", tag, status);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][sub][first_frame][inv:%s] stream id= %d invalid status=%d", tag, id,
                   status);
      }
      return;
    }
    if (code != 0) {
      if (publish) {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][event][pub][inv:%s][first_frame]pub fail, ret=%d, id=%d, "
                   "signal_cost=%lld, transmitt_count=%d, url=%s",
                   tag, code, id, cost, send_count, log_url.c_str());
      } else {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][sub][first_frame][inv:%s] sub fail, result=%d, stream_id=%d, "
                   "signal_cost_time=%lld, sendcnt=%d, url=%s ",
                   tag, code, id, cost, send_count, log_url.c_str());
      }
      stream->SetStatus(kStreamFailed);
    } else {
      // A mismatch is only logged: the stream goes on with the extensions the server answered,
      // which are stored below.
      if (!ExtensionsAnswered(stream->audio_extensions, answer->audio_exts)) {
        NETSDK_LOG(kSource, kNetsdkLogWarn, tag,
                   publish ? "on pub, audio rtp ext fail" : "on sub, audio rtp ext fail");
      }
      if (!ExtensionsAnswered(stream->video_extensions, answer->video_exts)) {
        NETSDK_LOG(kSource, kNetsdkLogWarn, tag,
                   publish ? "on pub, video rtp ext fail" : "on sub, video rtp ext fail");
      }
      // The answer is about to replace the stream's description, so values that must survive are
      // first copied into it. UpdateTrackParam needs the old description and therefore has to run
      // before the assignment.
      answer->param.stream_mode = stream->param.stream_mode;
      // A publisher keeps its own encoder settings; a subscriber takes the server's.
      if (publish) answer->param.UpdateTrackParam(stream->param);
      stream->param = answer->param;
      stream->answered_audio_extensions = answer->audio_exts;
      stream->answered_video_extensions = answer->video_exts;
      if (publish) {
        NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                   "[n_eng][event][pub][inv:%s][first_frame] on pub, stream id=%d, result=%d, "
                   "signal_cost_time=%lld, sendcnt=%d, param=%s",
                   tag, id, code, cost, send_count, stream->param.ToLogString().c_str());
        // Posted before the status changes: WriteFrame checks the status without mutex_, so
        // setting it to working first could let a frame reach the QoS plugin's queue ahead of the
        // stream it belongs to.
        PostMsgTo(NewStreamMsg<StreamPubMsg>(*stream, answer->tag), qos_->GetAddr());
        stream->SetStatus(kStreamWorking);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                   "[n_eng][sub][first_frame][inv:%s] sub succeed, param: %s", tag,
                   stream->param.ToLogString().c_str());
        stream->SetStatus(kStreamWorking);
        PostMsgTo(NewStreamMsg<StreamSubMsg>(*stream, answer->tag), qos_->GetAddr());
      }
    }
  }
  // Reached for success and for failure, with the lock released. The result uses the answer's
  // description, which by now holds the stream id and, on success, the merged track settings.
  if (callback_ != nullptr) {
    const PublishResult result{answer->tag, answer->param, answer->status};
    if (publish) {
      TimeCost timer("cb cost for onpub", kAlwaysLog);
      callback_->OnPublish(result, code);
    } else {
      TimeCost timer("[n_eng][sub][first_frame] cb cost for onsub", kAlwaysLog);
      callback_->OnSubscribe(result, code);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The first answer reported to the host, good or bad, ends the chance of a fallback. The early
  // returns for an unknown stream or a wrong status don't get here and leave it open.
  config_.degrade_done = true;
}

// Finishes what UnPublish began. If no id can be taken for the URL, the host isn't called, so an
// answer repeated after the id is gone has no effect.
void NetsdkEngine::OnUnPublish(Msg* msg) {
  const auto* answer = static_cast<const SignalingUrlResult*>(msg);
  const char* tag = answer->tag.c_str();
  // The answer names the stream by URL, while the host knows it by id, so the id has to be fetched
  // before the result can be built.
  const int32_t id = streams_.TakeStoppedStreamId(answer->url);
  if (id < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "on unpub, invalid url=%s",
               rtc::LoggableUrl(answer->url).c_str());
    return;
  }
  const int code = ReportedCode(answer->result);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             "[n_eng][event][unpub][inv:%s]OnUnPublish stream id=%d, result=%d, "
             "signal_cost_time=%lld, sendcnt=%d",
             tag, id, code, static_cast<long long>(answer->status.sct),
             static_cast<int>(answer->status.stc));
  if (callback_ == nullptr) return;
  // Carries the tag of the answer, the id and the signaling status. A failed request is reported
  // too, through the code, although the id has already been taken.
  const UnpublishResult result{answer->tag, id, answer->status};
  TimeCost timer("cb cost for onunpub", kAlwaysLog);
  callback_->OnUnPublish(result, code);
}

void NetsdkEngine::OnUnSubscribe(Msg* msg) {
  const auto* answer = static_cast<const SignalingUrlResult*>(msg);
  const char* tag = answer->tag.c_str();
  const int32_t id = streams_.TakeStoppedStreamId(answer->url);
  if (id < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag, "on unsub, invalid url=%s",
               rtc::LoggableUrl(answer->url).c_str());
  }
  const int code = ReportedCode(answer->result);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
             "[n_eng][unsub][inv:%s]un sub stream=%d, result=%d, signal_cost_time=%lld, sendcnt=%d",
             tag, id, code, static_cast<long long>(answer->status.sct),
             static_cast<int>(answer->status.stc));
  if (callback_ == nullptr) return;
  // The same result type as for OnUnPublish; the host tells the two apart by the callback that is
  // called.
  const UnpublishResult result{answer->tag, id, answer->status};
  TimeCost timer("[n_eng][unsub]cb cost for onunsub", kAlwaysLog);
  callback_->OnUnSubscribe(result, code);
}

void NetsdkEngine::OnPublishUpdate(Msg* msg) { OnStreamUpdateAnswer(msg, true); }

void NetsdkEngine::OnSubscribeUpdate(Msg* msg) { OnStreamUpdateAnswer(msg, false); }

// Handles answers to update requests, with the same flow as OnStreamAnswer but without a fallback:
// a timeout, result 8, goes straight to the host as -4.
void NetsdkEngine::OnStreamUpdateAnswer(Msg* msg, bool publish) {
  auto* answer = static_cast<SignalingStreamResult*>(msg);
  const char* tag = answer->tag.c_str();
  const std::string log_url = rtc::LoggableUrl(answer->param.url);
  StreamInfoRef stream = streams_.FindStreamInfoByUrl(answer->param.url);
  if (!stream) {
    if (publish) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "[n_eng][event][repub][inv:%s]invalid stream, url=%s", tag, log_url.c_str());
    } else {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 "[n_eng][event][resub][inv:%s]on sub upd, invalid url=%s", tag, log_url.c_str());
    }
    return;
  }
  const int32_t id = stream->param.stream_id;
  const int code = ReportedCode(answer->result);
  const long long cost = static_cast<long long>(answer->status.sct);
  const int send_count = static_cast<int>(answer->status.stc);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream->signal_status = answer->status;
    const int32_t status = stream->GetStatus();
    // Only a stream with an update open takes the answer. If Degrade has sent the stream again as
    // a first request, its status is request sent and a late update answer is dropped here.
    if (status != kStreamUpdateRequested) {
      NETSDK_LOG(kSource, kNetsdkLogError, tag,
                 publish ? "[n_eng][event][repub][inv:%s]invalid status=%d"
                         : "[n_eng][event][resub][inv:%s]invalid status=%d",
                 tag, status);
      return;
    }
    if (code != 0) {
      if (publish) {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][event][repub][inv:%s] pub upd fail, stream id=%d, url=%s, result=%d",
                   tag, id, log_url.c_str(), code);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogError, tag,
                   "[n_eng][event][resub][inv:%s] sub upd fail, stream id=%d, result=%d, url=%s",
                   tag, id, code, log_url.c_str());
      }
    } else {
      // Update answers carry no header extensions: the stream keeps those of its first answer.
      answer->param.stream_id = id;
      answer->param.stream_mode = stream->param.stream_mode;
      // As with the first answer, the publisher's track settings are merged in before the old
      // description is overwritten on the next line.
      if (publish) answer->param.UpdateTrackParam(stream->param);
      stream->param = answer->param;
      if (publish) {
        // Runs after the assignment because it is given the stream's new description, and before
        // the update is posted to the QoS plugin.
        streams_.OnUpdateSsrcToTrackList(stream->param);
        PostMsgTo(NewStreamMsg<StreamPubUpdateMsg>(*stream, answer->tag), qos_->GetAddr());
        NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                   "[n_eng][event][repub][inv:%s]on pub-upd,  result=%d, signal_cost_time=%lld, "
                   "sendcnt=%d, param=%s",
                   tag, code, cost, send_count, stream->param.ToLogString().c_str());
      } else {
        PostMsgTo(NewStreamMsg<StreamSubUpdateMsg>(*stream, answer->tag), qos_->GetAddr());
        NETSDK_LOG(kSource, kNetsdkLogInfo, tag,
                   "[n_eng][event][resub][inv:%s] on sub upd, stream id=%d, result=%d, "
                   "signal_cost_time=%lld, sendcnt=%d, param: %s",
                   tag, id, code, cost, send_count, stream->param.ToLogString().c_str());
      }
    }
    // Also reached when the update failed: the stream then keeps its old description and goes on
    // working with it, and only the code tells the host that the change was refused. Leaving the
    // update status also lets a later update answer be told from a repeated one.
    stream->SetStatus(kStreamWorking);
  }
  if (callback_ == nullptr) return;
  // Built from the answer and passed on without mutex_, so the host may start its next request
  // from inside the callback.
  const PublishResult result{answer->tag, answer->param, answer->status};
  if (publish) {
    TimeCost timer("cb cost for onpubupd", kAlwaysLog);
    callback_->OnPublishUpdate(result, code);
  } else {
    TimeCost timer("[n_eng][resub]cb cost for onsubupd", kAlwaysLog);
    callback_->OnSubscribeUpdate(result, code);
  }
}

}  // namespace qivnet
