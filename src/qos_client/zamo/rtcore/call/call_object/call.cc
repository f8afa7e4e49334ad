/*
 * Ties the audio and video streams of one call to a shared transport controller and moves packets,
 * feedback and statistics between them. Incoming RTP is parsed, matched by SSRC to a receive
 * configuration, noted for transport feedback and passed to the audio or video demultiplexer; RTCP
 * is offered to each stream of the matching kind. Start puts the controller, feedback proxy,
 * statistics and pacer on the process threads, and Stop halts the threads before undoing this.
 * Receive state is guarded by receive_crit_, the send maps by send_crit_ together with
 * send_maps_mutex_. A separate class judges one track's network from recent RTT, loss and
 * bandwidth samples.
 */
#include "qos_client/zamo/rtcore/call/call_object/call.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/thread.h"
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call_threads.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/packet_feedback.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

namespace rtcore_qos {
namespace {

// Registration locations as the process threads report them.
constexpr char kStartLocation[] = "Start";
constexpr char kCallStatsLine[] = "call.cc:1067";
constexpr char kControllerLine[] = "call.cc:1070";
constexpr char kPacerLine[] = "call.cc:1073";
constexpr char kProxyLine[] = "call.cc";
constexpr char kCreateAudioReceiveLocation[] = "CreateAudioReceiveStream";
constexpr char kCreateAudioReceiveLine[] = "call.cc:376";
constexpr char kCameraTrackLabel[] = "varesh_video_camera";
constexpr int kDefaultTransportSequenceNumberId = 5;
constexpr int kNoRsTablesMode = 2;
constexpr int kPacerOffThreadMode = 2;
constexpr int kAdaptiveFeedbackProtocol = 4;
// GetStats computes a padding rate once this much time has passed since the last one: 500 ms is
// too short, 501 ms is enough.
constexpr int64_t kMinPaddingPeriodMs = 501;

// The packet bytes as text for the error lines: up to the first zero byte, never past the end.
// A received packet's first bytes, escaped: the peer chose them.
constexpr size_t kLoggedPacketBytes = 32;
std::string PacketText(const uint8_t* packet, size_t length) {
  // DeliverRtp logs a null packet as a parse failure too, so null has to give an empty text here.
  if (packet == nullptr) return std::string();
  return rtc::PrintableBytes(reinterpret_cast<const char*>(packet), length, kLoggedPacketBytes);
}

// Takes a list of (URI, id) pairs, registers each in the map and tells whether the transport
// sequence number is among them. The answer rests on the URI alone, not on the result of the
// registration.
template <class Extensions>
bool AddExtensions(const Extensions& list, RtpHeaderExtensionMap* map) {
  bool send_side_bwe = false;
  for (const auto& extension : list) {
    const std::string& uri = extension.first;
    map->RegisterByUri(extension.second, uri);
    if (uri == kUriTransportSequenceNumber) send_side_bwe = true;
  }
  return send_side_bwe;
}

std::vector<std::pair<std::string, int>> ExtensionPairs(const std::vector<RtpExtension>& list) {
  std::vector<std::pair<std::string, int>> out;
  for (const RtpExtension& extension : list) out.emplace_back(extension.uri, extension.id);
  return out;
}

// Without threads of its own a configuration uses the process-wide default set.
CallThreads& ThreadsOf(const Call::Config& config) {
  return config.threads ? *config.threads : *CallThreads::Default();
}

}  // namespace

// The caller owns the returned call. The transport must not be null, as the constructor takes the
// packet router from it.
Call* Call::Create(const Config& config, std::shared_ptr<RtpTransportControllerSend> transport,
                   std::shared_ptr<SendSideCongestionControllerObserver> network_observer) {
  return new Call(config, std::move(transport), std::move(network_observer));
}

// The proxy is built from the member transport_send_, not from the parameter, which has been moved
// from by then; transport_send_ therefore has to stay declared before it. The core count is at
// least 1 because hardware_concurrency may return 0.
Call::Call(const Config& config, std::shared_ptr<RtpTransportControllerSend> transport,
           std::shared_ptr<SendSideCongestionControllerObserver> network_observer)
    : engine_config_(config.engine_config),
      clock_(config.clock ? config.clock : rtcore::Clock::SystemClock()),
      num_cpu_cores_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      module_process_thread_(ThreadsOf(config).CreateProcessThread("ZAMO_ModuleProcessThread")),
      pacer_thread_(ThreadsOf(config).CreateProcessThread("ZAMO_PacerThread")),
      call_stats_(std::make_unique<CallStats>(clock_)),
      config_(config),
      transport_send_(std::move(transport)),
      remote_estimator_proxy_(clock_, transport_send_->packet_router()),
      worker_queue_(ThreadsOf(config).CreateTaskQueue("zamo_call_worker_queue")),
      network_observer_(std::move(network_observer)),
      fec_thread_(ThreadsOf(config).CreateFecThread()) {
  // The field tables are shared by every call of the process: take a user reference instead of
  // building them, so that deleting one call cannot free them under another.
  tables_referenced_ = UsesRsTables();
  // The decision is kept in tables_referenced_ and the destructor goes by that, not by the mode,
  // which may have changed since. Each InitGf16Tables thus gets exactly one FreeGf16Tables.
  if (tables_referenced_) InitGf16Tables();
}

Call::~Call() {
  // Deleting the queue joins its thread: from a task on that queue it would wait for itself.
  RTC_DCHECK(!worker_queue_->IsCurrent()) << "a call is deleted on its own worker queue";
  ZAMO_LOG(kLogInfo) << "CallInstance Destroy.";
  if (tables_referenced_) FreeGf16Tables();
  // The queue goes first: a task still running would otherwise read the observer as it goes.
  worker_queue_.reset();
  network_observer_.reset();
}

// A call without an engine configuration counts as using the tables.
bool Call::UsesRsTables() const {
  return engine_config_ == nullptr || engine_config_->vyx_mode.load() != kNoRsTablesMode;
}

bool Call::Start() {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  started_ = true;
  // Packet parsing, new video receive streams and OnNetworkChanged read this copy, so the
  // configured version takes effect from Start on.
  protocol_version_ = config_.protocol_version;
  ZAMO_LOG(kLogInfo) << "call do start. " << this;
  SendSideCongestionController* controller = transport_send_->send_side_cc();
  controller->RegisterNetworkObserver(this);
  controller->RegisterPacketArrivedObserver(this);
  // Network availability: the controller has nothing to do with it.
  controller->SetBweBitrates(config_.min_bitrate_bps, config_.start_bitrate_bps,
                             config_.max_bitrate_bps);
  // Both observers are in place before the process thread starts and call_stats_ is registered on
  // it.
  call_stats_->RegisterStatsObserver(&remote_estimator_proxy_);
  call_stats_->RegisterStatsObserver(controller);

  module_process_thread_->Start();
  module_process_thread_->RegisterModule(call_stats_.get(),
                                         rtc::Location(kStartLocation, kCallStatsLine));
  module_process_thread_->RegisterModule(controller,
                                         rtc::Location(kStartLocation, kControllerLine));
  // The proxy's own rounds keep the feedback going while no packet arrives.
  module_process_thread_->RegisterModule(&remote_estimator_proxy_,
                                         rtc::Location(kStartLocation, kProxyLine));
  // In mode 2 the pacer is neither registered nor run on its thread. Stop tests the same mode, so
  // that it deregisters just what was registered here.
  if (config_.pacer_mode != kPacerOffThreadMode) {
    pacer_thread_->RegisterModule(controller->GetPacer(),
                                  rtc::Location(kStartLocation, kPacerLine));
    pacer_thread_->Start();
  }
  // The thread is optional, and Stop releases it, so a Start after a Stop finds none.
  if (fec_thread_) {
    fec_thread_->SetName("ZAMO_fec_thread", this);
    fec_thread_->Start();
  }
  return true;
}

// Cleared first, started_ makes OnNetworkChanged ignore further updates. The threads then stop
// before their modules are deregistered, and the observers go after that, so no module round is
// running while the links between the objects are taken apart. Reset comes last, on objects that
// nothing drives any more.
bool Call::Stop() {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  ZAMO_LOG(kLogInfo) << "call do stopping ";
  started_ = false;
  pacer_thread_->Stop();
  if (fec_thread_) {
    fec_thread_->Stop();
    fec_thread_.reset();
  }
  module_process_thread_->Stop();
  SendSideCongestionController* controller = transport_send_->send_side_cc();
  if (config_.pacer_mode != kPacerOffThreadMode) {
    pacer_thread_->DeRegisterModule(controller->GetPacer());
  }
  module_process_thread_->DeRegisterModule(&remote_estimator_proxy_);
  module_process_thread_->DeRegisterModule(controller);
  module_process_thread_->DeRegisterModule(call_stats_.get());
  call_stats_->DeregisterStatsObserver(&remote_estimator_proxy_);
  call_stats_->DeregisterStatsObserver(controller);
  controller->DeRegisterNetworkObserver();
  controller->DeRegisterPacketArrivedObserver();
  Reset();
  return true;
}

void Call::Reset() {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  ZAMO_LOG(kLogInfo) << "call do reset. " << this;
  remote_estimator_proxy_.Reset();
  transport_send_->send_side_cc()->ResetNetworkState();
}

AudioReceiveStream* Call::CreateAudioReceiveStream(const AudioReceiveStreamConfig& config) {
  auto* stream =
      new AudioReceiveStream(&audio_receiver_controller_, transport_send_->packet_router(), config);
  // The observer is set before the stream becomes visible to RTCP delivery through
  // audio_receive_streams_.
  stream->SetReceiveObserver(config_.receive_observer);
  {
    std::unique_lock<std::shared_mutex> lock(receive_crit_);
    ReceiveRtpConfig& rtp_config = receive_rtp_config_[config.remote_ssrc];
    // An entry left under the same SSRC is wiped first, so that its extension ids do not mix with
    // the new ones.
    rtp_config = ReceiveRtpConfig();
    rtp_config.use_send_side_bwe = AddExtensions(config.extensions, &rtp_config.extensions);
    audio_receive_streams_.insert(stream);
    // Runs while receive_crit_ is held exclusively and after the insert, so that the new stream
    // can itself become the group's audio partner.
    ConfigureSync(config.sync_group);
  }
  module_process_thread_->RegisterModule(
      stream, rtc::Location(kCreateAudioReceiveLocation, kCreateAudioReceiveLine));
  stream->SignalNetworkState(audio_network_state_);
  // Called after the lock is released, because it takes receive_crit_ itself and a
  // std::shared_mutex must not be locked again by its holder.
  UpdateAggregateNetworkState();
  ZAMO_LOG(kLogInfo) << "Call::CreateAudioReceiveStream :" << stream;
  return stream;
}

void Call::DestroyAudioReceiveStream(AudioReceiveStream* stream) {
  ZAMO_LOG(kLogInfo) << "Call::DestroyAudioReceiveStream :" << stream;
  // The process thread lets go of the stream first, as it is deleted at the end.
  module_process_thread_->DeRegisterModule(stream);
  const uint32_t ssrc = stream->config().remote_ssrc;
  {
    std::unique_lock<std::shared_mutex> lock(receive_crit_);
    // Must precede ConfigureSync, which searches this set and could otherwise choose the departing
    // stream again.
    audio_receive_streams_.erase(stream);
    const std::string& group = stream->config().sync_group;
    auto it = sync_stream_mapping_.find(group);
    // Only the stream that is the group's partner disturbs the pairing. Its mapping is dropped and
    // ConfigureSync looks for a successor among the remaining streams; with none left, the video
    // streams it updates are given a null partner, so they don't keep a pointer to the deleted
    // one.
    if (it != sync_stream_mapping_.end() && it->second == stream) {
      sync_stream_mapping_.erase(it);
      ConfigureSync(group);
    }
    receive_rtp_config_.erase(ssrc);
    AudioDelayStatistics::Instance().RemoveStream(ssrc);
  }
  UpdateAggregateNetworkState();
  // Deleted after the exclusive lock has removed it from the set. DeliverRtcp uses the streams
  // while holding the lock shared, so by now none of its calls can still be using this one.
  delete stream;
}

VideoReceiveStream* Call::CreateVideoReceiveStream(VideoReceiveStreamConfig config) {
  config.fec_mode = protocol_version_;
  config.settings = engine_config_;
  if (!config.clock) config.clock = clock_;
  // Copied before config is moved into the stream. From there on the settings are read from the
  // stream's own copy.
  const std::vector<std::pair<std::string, int>> extensions = ExtensionPairs(config.extensions);
  auto* stream = new VideoReceiveStream(&video_receiver_controller_, num_cpu_cores_,
                                        transport_send_->packet_router(), std::move(config),
                                        module_process_thread_.get(), call_stats_.get());
  stream->SetRtpReceiverParam(config_.receive_observer);
  const VideoReceiveStreamConfig& stored = stream->config();
  {
    std::unique_lock<std::shared_mutex> lock(receive_crit_);
    ReceiveRtpConfig rtp_config;
    rtp_config.use_send_side_bwe = AddExtensions(extensions, &rtp_config.extensions);
    // An RTX SSRC of 0 means there is none. Otherwise both SSRCs get the same entry, so that
    // extensions are identified with the same ids on media and retransmitted packets.
    if (stored.rtx_ssrc != 0) receive_rtp_config_[stored.rtx_ssrc] = rtp_config;
    receive_rtp_config_[stored.remote_ssrc] = rtp_config;
    video_receive_streams_.insert(stream);
    ConfigureSync(stored.sync_group);
  }
  stream->SignalNetworkState(video_network_state_ != 0);
  UpdateAggregateNetworkState();
  ZAMO_LOG(kLogInfo) << "Call::CreateVideoReceiveStream :" << stream;
  return stream;
}

void Call::DestroyVideoReceiveStream(VideoReceiveStream* stream) {
  ZAMO_LOG(kLogInfo) << "Call::DestroyVideoReceiveStream :";
  // A reference into the stream, so each use of it has to come before the delete.
  const VideoReceiveStreamConfig& config = stream->config();
  {
    std::unique_lock<std::shared_mutex> lock(receive_crit_);
    receive_rtp_config_.erase(config.remote_ssrc);
    if (config.rtx_ssrc != 0) receive_rtp_config_.erase(config.rtx_ssrc);
    video_receive_streams_.erase(stream);
    // The stream has left the set by now, so the remaining video streams of its group are paired
    // afresh without it.
    ConfigureSync(config.sync_group);
  }
  AudioDelayStatistics::Instance().RemoveStream(config.remote_ssrc);
  UpdateAggregateNetworkState();
  delete stream;
}

AudioSendStream* Call::CreateAudioSendStream(const AudioSendStreamConfig& config) {
  // The delay statistics are shared by the whole process and start over with each new published
  // audio stream. The transport controller comes from the caller's configuration here, while
  // CreateVideoSendStream fills in its own.
  AudioDelayStatistics::Instance().Reset();
  auto* stream = new AudioSendStream(config);
  {
    // Two locks for two kinds of reader: DeliverRtcp walks the maps under send_crit_, while
    // OnPacketArrive can run inside it and so takes only send_maps_mutex_. A writer needs both, in
    // this order, which is also the order when feedback arrives during DeliverRtcp; the reverse
    // could deadlock.
    std::unique_lock<std::shared_mutex> lock(send_crit_);
    std::lock_guard<std::mutex> maps_lock(send_maps_mutex_);
    audio_send_ssrcs_[config.ssrc] = stream;
  }
  UpdateAggregateNetworkState();
  return stream;
}

void Call::DestroyAudioSendStream(AudioSendStream* stream) {
  {
    std::unique_lock<std::shared_mutex> lock(send_crit_);
    std::lock_guard<std::mutex> maps_lock(send_maps_mutex_);
    audio_send_ssrcs_.erase(stream->config().ssrc);
  }
  UpdateAggregateNetworkState();
  // Lookups use a stream while still holding their lock, so once the entry has been removed under
  // both locks no such use remains and the stream can be deleted.
  delete stream;
}

VideoSendStream* Call::CreateVideoSendStream(VideoSendConfig config) {
  // A borrowed pointer, null if there is no such thread. Stop frees the thread, so the stream must
  // not use it after that.
  config.fec_thread = fec_thread_.get();
  config.transport_controller = transport_send_.get();
  auto* stream = new VideoSendStream(config);
  {
    std::unique_lock<std::shared_mutex> lock(send_crit_);
    std::lock_guard<std::mutex> maps_lock(send_maps_mutex_);
    // SSRCs have to be unique among the video send streams. A second stream with the same SSRC
    // would take over the entry, and destroying the first would then fail the check in
    // DestroyVideoSendStream.
    video_send_ssrcs_[config.ssrc] = stream;
    video_send_streams_.insert(stream);
  }
  UpdateAggregateNetworkState();
  return stream;
}

void Call::DestroyVideoSendStream(VideoSendStream* stream) {
  stream->Stop();
  VideoSendStream* send_stream_impl = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(send_crit_);
    std::lock_guard<std::mutex> maps_lock(send_maps_mutex_);
    // Searched by pointer and not by SSRC, so each entry that leads to the stream goes. erase
    // returns the next position, which is why only the other branch advances.
    for (auto it = video_send_ssrcs_.begin(); it != video_send_ssrcs_.end();) {
      if (it->second == stream) {
        it = video_send_ssrcs_.erase(it);
        send_stream_impl = stream;
      } else {
        ++it;
      }
    }
    video_send_streams_.erase(stream);
  }
  // A stream without an entry in the map ends the process here, before the delete.
  RTC_CHECK(send_stream_impl != nullptr);
  UpdateAggregateNetworkState();
  delete stream;
}

// Pairs the video streams of a group with one audio stream. The caller must hold receive_crit_
// exclusively, since the mapping may change. An empty name means the stream belongs to no group.
void Call::ConfigureSync(const std::string& sync_group) {
  if (sync_group.empty()) return;
  AudioReceiveStream* partner = nullptr;
  auto mapped = sync_stream_mapping_.find(sync_group);
  // An existing partner is kept even if more audio streams join the group. Without one, the first
  // match in the set is chosen and remembered.
  if (mapped != sync_stream_mapping_.end()) {
    partner = mapped->second;
  } else {
    for (AudioReceiveStream* stream : audio_receive_streams_) {
      if (stream->config().sync_group != sync_group) continue;
      if (partner == nullptr) {
        partner = stream;
      } else {
        ZAMO_LOG(kLogWarning) << "Attempting to sync more than one audio stream within the same "
                                 "sync group. This is not supported in the current "
                                 "implementation.";
        break;
      }
    }
    if (partner) sync_stream_mapping_[sync_group] = partner;
  }
  int count = 0;
  for (VideoReceiveStream* stream : video_receive_streams_) {
    const VideoReceiveStreamConfig& config = stream->config();
    if (config.sync_group != sync_group) continue;
    if (++count > 1) {
      ZAMO_LOG(kLogWarning) << "Attempting to sync more than one audio/video pair within the same "
                               "sync group. This is not supported in the current implementation.";
    }
    // The camera label settles the matter: this stream gets the audio partner and the loop ends,
    // leaving streams further on as they were. A null partner is passed on too and takes the place
    // of an earlier one.
    if (config.track_label == kCameraTrackLabel) {
      stream->SetSync(partner);
      return;
    }
    // Without that label the track type decides: 1, 2 and 3 get the partner, while 0 or 4, for
    // instance, get null.
    const bool camera_kind = config.track_type >= 1 && config.track_type <= 3;
    stream->SetSync(camera_kind ? partner : nullptr);
  }
}

// Takes send_crit_ and then receive_crit_, each shared and one after the other, so the caller may
// hold neither exclusively. The result counts a media kind only if it has streams and its state is
// 0, and is then discarded.
void Call::UpdateAggregateNetworkState() {
  bool have_audio = false;
  bool have_video = false;
  {
    std::shared_lock<std::shared_mutex> lock(send_crit_);
    have_audio = !audio_send_ssrcs_.empty();
    have_video = !video_send_ssrcs_.empty();
  }
  {
    std::shared_lock<std::shared_mutex> lock(receive_crit_);
    have_audio = have_audio || !audio_receive_streams_.empty();
    have_video = have_video || !video_receive_streams_.empty();
  }
  const bool up =
      (have_video && video_network_state_ == 0) || (have_audio && audio_network_state_ == 0);
  // The controller's network-availability operation does nothing here.
  static_cast<void>(up);
}

// A type other than audio or video changes neither state, yet the current states are still sent to
// the receive streams. Audio streams get the number itself, video streams whether it is non-zero.
void Call::SignalChannelNetworkState(int media_type, int state) {
  if (media_type == kAudio) audio_network_state_ = state;
  if (media_type == kVideo) video_network_state_ = state;
  UpdateAggregateNetworkState();
  std::shared_lock<std::shared_mutex> lock(receive_crit_);
  for (AudioReceiveStream* stream : audio_receive_streams_) {
    stream->SignalNetworkState(audio_network_state_);
  }
  for (VideoReceiveStream* stream : video_receive_streams_) {
    stream->SignalNetworkState(video_network_state_ != 0);
  }
}

bool Call::ParseRtp(const uint8_t* packet, size_t length, bool header_only,
                    RtpPacketReceived* parsed) const {
  return packet != nullptr && parsed->Parse(packet, length, header_only);
}

PacketReceiver::DeliveryStatus Call::DeliverRtp(int media_type, const uint8_t* packet,
                                                size_t length, int64_t packet_time_us,
                                                bool just_bwe, bool just_media) {
  // Held shared until the demultiplexer returns, which keeps a receive stream from being destroyed
  // while it handles the packet.
  std::shared_lock<std::shared_mutex> lock(receive_crit_);
  RtpPacketReceived parsed(protocol_version_);
  std::string held_back;
  if (!ParseRtp(packet, length, just_bwe, &parsed)) {
    if (AllowPacketLine("parse", &held_back)) {
      ZAMO_LOG(kLogError) << "zamo parse pkt=" << PacketText(packet, length) << " failed ."
                          << held_back;
    }
    return kDeliveryPacketError;
  }
  // -1 means that no receive time was given and the clock is read instead. Otherwise microseconds
  // are rounded to the nearest millisecond: 1499 becomes 1 and 1500 becomes 2.
  parsed.set_arrival_time_ms(packet_time_us != -1 ? (packet_time_us + 500) / 1000
                                                  : clock_->NowMillis());
  if (just_bwe || just_media) {
    ZAMO_LOG(kLogVerbose) << "insert rtp: ssrc:" << parsed.Ssrc() << " type: " << media_type
                          << " sn: " << parsed.SequenceNumber() << " just bwe: " << just_bwe
                          << " just media: " << just_media;
  }
  auto it = receive_rtp_config_.find(parsed.Ssrc());
  if (it == receive_rtp_config_.end()) {
    // Media needs a configured SSRC. A packet delivered for bandwidth estimation alone does not:
    // it is read with a default map that knows just the transport sequence number under id 5, and
    // still reaches the feedback.
    if (!just_bwe) {
      if (AllowPacketLine("ssrc", &held_back)) {
        ZAMO_LOG(kLogError) << "zamo rtp rcv.config find failed, pkt=" << PacketText(packet, length)
                            << ", ssrc=" << parsed.Ssrc() << held_back;
      }
      return kDeliveryUnknownSsrc;
    }
    RtpHeaderExtensionMap default_map;
    default_map.RegisterByType(kDefaultTransportSequenceNumberId,
                               kRtpExtensionTransportSequenceNumber);
    parsed.IdentifyExtensions(default_map);
    NotifyBweOfReceivedPacket(parsed, media_type);
    return kDeliveryOk;
  }
  parsed.IdentifyExtensions(it->second.extensions);
  if (just_bwe) {
    NotifyBweOfReceivedPacket(parsed, media_type);
    return kDeliveryOk;
  }
  // just_media marks a packet that is meant for the demultiplexer alone and leaves the feedback
  // out.
  if (!just_media) NotifyBweOfReceivedPacket(parsed, media_type);
  RtpStreamReceiverController* demuxer = nullptr;
  if (media_type == kVideo) demuxer = &video_receiver_controller_;
  if (media_type == kAudio) demuxer = &audio_receiver_controller_;
  // Other media types, kAny included, have no demultiplexer. The feedback may already have noted
  // the packet by then, although the status says unknown SSRC.
  if (demuxer == nullptr) return kDeliveryUnknownSsrc;
  return demuxer->OnRtpPacket(parsed) ? kDeliveryOk : kDeliveryUnknownSsrc;
}

void Call::NotifyBweOfReceivedPacket(const RtpPacketReceived& packet, int media_type) {
  RTPHeader header;
  packet.GetHeader(&header);
  if (header.extension.hasTransportSequenceNumber) {
    // The size counts payload and padding without the RTP header. A packet that lacks the sequence
    // number cannot be reported and ends in a rate-limited log line instead.
    remote_estimator_proxy_.IncomingPacket(packet.arrival_time_ms(),
                                           packet.payload_size() + packet.padding_size(), header);
    return;
  }
  std::string held_back;
  if (!AllowPacketLine("twcc", &held_back)) return;
  ZAMO_LOG(kLogError) << "send-side bwe missing twcc-seq ssrc=" << header.ssrc
                      << ", media_type=" << media_type << ", seq=" << header.sequenceNumber
                      << ", pt=" << static_cast<int>(header.payloadType)
                      << ", ts=" << header.timestamp << ", mark=" << header.markerBit
                      << ", size=" << packet.size()
                      << ", hasRanking=" << header.extension.hasAudioRankingLevel
                      << ", level=" << static_cast<int>(header.extension.audioRankingLevel)
                      << held_back;
}

// Asks the limiter whether a line of this source may be written now. If so, the suffix tells how
// many were suppressed: 12 give " (12 similar lines held back)" and 0 an empty suffix. If not, the
// suffix is left untouched.
bool Call::AllowPacketLine(const char* source, std::string* suffix) {
  uint32_t held_back = 0;
  if (!packet_log_limiter_.Allow(source, clock_->NowMillis(), &held_back)) return false;
  suffix->clear();
  if (held_back > 0) *suffix = " (" + std::to_string(held_back) + " similar lines held back)";
  return true;
}

void Call::OnRecoveredPacket(const uint8_t* packet, size_t length) {
  std::shared_lock<std::shared_mutex> lock(receive_crit_);
  RtpPacketReceived parsed(protocol_version_);
  if (!ParseRtp(packet, length, false, &parsed)) return;
  parsed.set_arrival_time_ms(clock_->NowMillis());
  // A rebuilt packet goes to the video demultiplexer alone and is not reported to the feedback
  // proxy. Its arrival time is the moment of recovery.
  parsed.set_recovered(true);
  video_receiver_controller_.OnRtpPacket(parsed);
}

PacketReceiver::DeliveryStatus Call::DeliverRtcp(int media_type, const uint8_t* packet,
                                                 size_t length) {
  bool handled = false;
  const bool video = media_type == kAny || media_type == kVideo;
  const bool audio = media_type == kAny || media_type == kAudio;
  {
    std::shared_lock<std::shared_mutex> lock(receive_crit_);
    if (video) {
      for (VideoReceiveStream* stream : video_receive_streams_) {
        stream->DeliverRtcp(packet, length);
        // A video receive stream counts as handling the packet whatever it does with it; for the
        // other kinds the stream's own result decides.
        handled = true;
        const int32_t rtt_ms = engine_config_ ? engine_config_->send_side_rtt_ms.load() : -1;
        // -1 stands for an RTT that is not known yet, or for a missing engine configuration, and
        // leaves the stream's NACK timing alone.
        if (rtt_ms != -1) stream->rtp_video_stream_receiver()->UpdateNackRtt(rtt_ms);
      }
    }
    if (audio) {
      for (AudioReceiveStream* stream : audio_receive_streams_) {
        // The call stands left of the || so that it runs for each stream; the other way round, the
        // first success would keep the packet from the rest.
        handled = stream->DeliverRtcp(packet, length) || handled;
      }
    }
  }
  {
    std::shared_lock<std::shared_mutex> lock(send_crit_);
    if (video) {
      for (VideoSendStream* stream : video_send_streams_) {
        handled = stream->DeliverRtcp(packet, length) || handled;
        // Read after each stream has taken the packet, since that may have brought new feedback to
        // the controller.
        ReadTwccNetInfo();
      }
    }
    if (audio) {
      for (const auto& entry : audio_send_ssrcs_) {
        // The module returns 0 for success, hence the comparison.
        handled = entry.second->rtp_rtcp()->IncomingRtcpPacket(packet, length) == 0 || handled;
        ReadTwccNetInfo();
      }
    }
  }
  return handled ? kDeliveryOk : kDeliveryPacketError;
}

void Call::ReadTwccNetInfo() {
  std::lock_guard<std::mutex> lock(twcc_mutex_);
  int8_t loss = 0;
  transport_send_->send_side_cc()->GetTwccNetInfo(&loss, &twcc_rtt_ms_, &twcc_lost_packets_,
                                                  &twcc_expected_packets_);
  twcc_loss_rate_ = static_cast<uint8_t>(loss);
  // Keeps the peak between two GetStats calls, which swap it for 0: readings of 80, 120 and 95 are
  // reported as 120.
  if (twcc_rtt_ms_ > max_twcc_rtt_ms_) max_twcc_rtt_ms_ = twcc_rtt_ms_;
}

void Call::OnPacketArrive(const std::map<uint32_t, std::vector<ArrivedPacket>>& packets) {
  // Feedback arrives on the controller's threads, also from inside DeliverRtcp (send_crit_
  // held shared, which must not be taken again): the maps' own lock keeps a stream that is
  // being created or destroyed from changing them under the search or going away in use.
  std::lock_guard<std::mutex> lock(send_maps_mutex_);
  for (const auto& entry : packets) {
    auto video = video_send_ssrcs_.find(entry.first);
    if (video != video_send_ssrcs_.end()) {
      video->second->OnPacketArrive(entry.second);
      ZAMO_LOG(kLogVerbose) << "OnPacketArrive vidoe ssrc " << entry.first << " size "
                            << entry.second.size();
      // Video is searched first and an SSRC found there is not looked up among the audio streams.
      // One that is in neither map is skipped.
      continue;
    }
    auto audio = audio_send_ssrcs_.find(entry.first);
    if (audio != audio_send_ssrcs_.end()) {
      audio->second->OnPacketArrive(entry.second);
      ZAMO_LOG(kLogVerbose) << "OnPacketArrive audio ssrc " << entry.first << " size "
                            << entry.second.size();
    }
  }
}

void Call::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t reserved, uint8_t fraction_loss,
                            bool probing, int64_t rtt_ms, int64_t bwe_period_ms) {
  if (!started_) return;
  if (!worker_queue_->IsCurrent()) {
    // The task calls this method again on the queue, so started_ is tested a second time and an
    // update still waiting when Stop runs is dropped. Capturing this works because the destructor
    // frees the queue before the members that the task uses go away.
    worker_queue_->PostTask([this, target_bitrate_bps, reserved, fraction_loss, probing, rtt_ms,
                             bwe_period_ms] {
      OnNetworkChanged(target_bitrate_bps, reserved, fraction_loss, probing, rtt_ms, bwe_period_ms);
    });
    return;
  }
  RTC_DCHECK_RUN_ON(worker_queue_.get());
  if (network_observer_) {
    network_observer_->OnNetworkChanged(target_bitrate_bps, reserved, fraction_loss, probing,
                                        rtt_ms, bwe_period_ms);
  }
  if (engine_config_) {
    engine_config_->target_bitrate_bps.exchange(static_cast<int32_t>(target_bitrate_bps));
  }
  // With protocol version 4 the feedback proxy is told the new target as well; other versions
  // leave it as it is.
  if (protocol_version_ == kAdaptiveFeedbackProtocol) {
    remote_estimator_proxy_.OnBitrateChanged(static_cast<int>(target_bitrate_bps),
                                             protocol_version_);
  }
}

void Call::OnSentPacket(const SentPacketInfo& sent_packet) {
  transport_send_->send_side_cc()->OnSentPacket(sent_packet);
}

void Call::UpdateSendBitrateLimits(uint32_t min_total_bps, uint32_t profile_total_bps) {
  transport_send_->send_side_cc()->SetAllocatedSendBitrateLimits(
      static_cast<int32_t>(min_total_bps), static_cast<int32_t>(profile_total_bps));
}

// Reading changes state: the peak RTT starts over and the padding baseline may move. Two
// independent pollers would therefore split these figures between them.
Call::Stats Call::GetStats() {
  Stats stats;
  SendSideCongestionController* controller = transport_send_->send_side_cc();
  uint32_t bandwidth_bps = 0;
  // Without an estimate the field keeps its default.
  if (controller->AvailableBandwidth(&bandwidth_bps)) {
    stats.send_bandwidth_bps = static_cast<int32_t>(bandwidth_bps);
  }
  stats.pacer_delay_ms = controller->GetPacerQueuingDelayMs();
  stats.rtt_ms = call_stats_->rtcp_rtt_stats()->LastProcessedRtt();
  stats.max_twcc_rtt_ms = max_twcc_rtt_ms_.exchange(0);
  {
    std::lock_guard<std::mutex> lock(twcc_mutex_);
    stats.twcc_loss_rate = twcc_loss_rate_;
    stats.twcc_lost_packets = twcc_lost_packets_;
    stats.twcc_expected_packets = twcc_expected_packets_;
  }
  RemoteEstimatorProxy::FeedbackStats feedback;
  remote_estimator_proxy_.GetFeedbackStats(&feedback);
  stats.feedback_lost_packets = feedback.lost_packets;
  stats.feedback_expected_packets = feedback.expected_packets;
  stats.feedback_other_delta = feedback.reported_packets;
  stats.feedback_loss_percent = feedback.loss_percent;
  PacedSender* pacer = controller->GetPacer();
  stats.audio_queue_ms = pacer->AudioQueueOldestAgeMs();
  stats.video_queue_ms = pacer->VideoQueueOldestAgeMs();

  const int64_t now_ms = clock_->NowMillis();
  // The first call just starts the period, so it reports the default padding rate.
  if (last_padding_stats_ms_ == 0) last_padding_stats_ms_ = now_ms;
  if (last_padding_stats_ms_ >= 1 && now_ms - last_padding_stats_ms_ >= kMinPaddingPeriodMs) {
    const int64_t padding_bytes = pacer->PaddingBytesSent();
    const int64_t delta_bytes = padding_bytes - last_padding_bytes_;
    const int64_t delta_ms = now_ms - last_padding_stats_ms_;
    // Bytes times 8000 over milliseconds gives bits per second; the 500 rounds to the nearest for
    // a period of 1000 ms. 12500 bytes in 1000 ms give 100000.
    stats.padding_bps = (delta_bytes * 8000 + 500) / delta_ms;
    ZAMO_LOG(kLogVerbose) << "delta_bytes : " << delta_bytes << " delta_ts : " << delta_ms
                          << " stats.padding_bps : " << stats.padding_bps;
    last_padding_bytes_ = padding_bytes;
    last_padding_stats_ms_ = now_ms;
  }
  return stats;
}

// True only if all six flags are set; a call without an engine configuration counts as fine.
bool Call::IsNetworkOk() {
  if (engine_config_ == nullptr) return true;
  const bool small = engine_config_->small_ok;
  const bool large = engine_config_->large_ok;
  const bool super = engine_config_->super_ok;
  const bool screen = engine_config_->screen_ok;
  const bool network = engine_config_->network_ok;
  const bool downlink = engine_config_->downlink_ok;
  const bool ok = small && large && super && screen && network && downlink;
  ZAMO_LOG(kLogVerbose) << "IsNetworkOk. ret=" << ok << " small " << small << " large " << large
                        << " super " << super << " screen " << screen << " networl " << network
                        << " downlink " << downlink;
  return ok;
}

namespace {
constexpr int64_t kBandwidthWindowMs = 3000;
constexpr int64_t kRttLossWindowMs = 10000;
constexpr double kBandwidthShare = 0.9;
}  // namespace

// Bandwidth is judged over a 3 s window and RTT and loss over 10 s, so the bandwidth verdict can
// change sooner. The filters start at the time of the same clock that later stamps their samples,
// which is why clock_ has to be initialized before them.
CalulateNetWorkIsOK::CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold_ms,
                                         int64_t loss_threshold, int64_t bandwidth_threshold_kbps,
                                         rtcore::Clock* clock)
    : track_id_(std::move(track_id)),
      clock_(clock ? clock : rtcore::Clock::SystemClock()),
      k_rtt_threshold_(rtt_threshold_ms),
      k_loss_threshold_(loss_threshold),
      k_bandwidth_threshold_(bandwidth_threshold_kbps),
      bandwidth_filter_(kBandwidthWindowMs, 0, clock_->NowMillis()),
      rtt_filter_(kRttLossWindowMs, 0, clock_->NowMillis()),
      loss_filter_(kRttLossWindowMs, 0, clock_->NowMillis()) {}

// Applies from the next IsNetworkOK call; 0 or less switches the bandwidth test off. The samples
// already in the filter stay.
bool CalulateNetWorkIsOK::SetBandwidthThreshold(int64_t kbps) {
  k_bandwidth_threshold_ = kbps;
  ZAMO_LOG(kLogInfo) << "calc_net::set bw_th " << kbps << " track_id " << track_id_;
  return true;
}

bool CalulateNetWorkIsOK::IsNetworkOK(int64_t rtt_ms, int64_t loss, int64_t bandwidth_kbps) {
  const int64_t now_ms = clock_->NowMillis();
  // Each filter gets its sample even if its test is switched off, so a threshold set later has
  // recent values to judge.
  bandwidth_filter_.Update(static_cast<int32_t>(bandwidth_kbps), now_ms);
  rtt_filter_.Update(static_cast<int32_t>(rtt_ms), now_ms);
  loss_filter_.Update(static_cast<int32_t>(loss), now_ms);
  // A threshold below 1 turns its test off. The filter's best value is compared, not the sample
  // just passed in, so the verdict covers the whole window.
  bool ok = (loss_filter_.GetBest() <= k_loss_threshold_ || k_loss_threshold_ < 1) &&
            (rtt_filter_.GetBest() <= k_rtt_threshold_ || k_rtt_threshold_ < 1);
  const double floor_kbps = kBandwidthShare * static_cast<double>(k_bandwidth_threshold_);
  // A sample of 0 or less skips the test, whatever the window holds. With a threshold of 1000 kbps
  // the floor is 900: a best value of 899 fails, 900 passes.
  if (bandwidth_kbps > 0 && k_bandwidth_threshold_ > 0 &&
      static_cast<double>(bandwidth_filter_.GetBest()) < floor_kbps) {
    ok = false;
  }
  ZAMO_LOG(kLogVerbose) << "IsNetworkOK: ret " << ok << " max_bd " << bandwidth_filter_.GetBest()
                        << " max_rtt " << rtt_filter_.GetBest() << " max_loss "
                        << loss_filter_.GetBest() << " track_id " << track_id_
                        << " k_rtt_threshold_ " << k_rtt_threshold_ << " k_loss_threshold_ "
                        << k_loss_threshold_ << " k_bandwidth_threshold_ " << k_bandwidth_threshold_
                        << " " << floor_kbps << " in:bandwidth " << bandwidth_kbps << " in:rtt_ms "
                        << rtt_ms << " in:loss " << loss;
  return ok;
}

}  // namespace rtcore_qos
