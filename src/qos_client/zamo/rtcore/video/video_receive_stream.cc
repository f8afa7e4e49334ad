/*
 * Ties together the receiving side of one video stream. Packets enter the RTP receiver, complete
 * frames come back through OnCompleteFrame into the frame buffer, and PullFrame hands them to the
 * consumer still encoded. The consumer decodes them and reports each outcome through
 * OnDecodedResult, which updates timing and statistics and sends recovery requests. What is known
 * about the last decode is kept in video_receiver_ and is shared by the decode, timeout and RPSI
 * paths. Start must come before frames can flow, and Stop takes its registrations back.
 */
#include "qos_client/zamo/rtcore/video/video_receive_stream.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/logging.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/profile_level_id.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_buffer2.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/jitter_estimator.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"
#include "qos_client/zamo/rtcore/video/encoded_frame_observer.h"
#include "qos_client/zamo/rtcore/video/rtp_streams_synchronizer.h"
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kFirstFrameWaitMs = 500;
constexpr int64_t kMaxWaitMs = 1500;
constexpr int64_t kPullGapWarningMs = 200;
constexpr int64_t kNoPacketStartWindowMs = 3000;
constexpr int64_t kInactiveAfterMs = 4999;  // more than this without packets: inactive
constexpr int64_t kRecentKeyPacketMs = 500;
constexpr int64_t kStandardStreamRequestGapMs = 301;
constexpr int64_t kSlowDecodeRequestGapMs = 300;
constexpr int kProtectionNackFec = 3;
constexpr int kCodecTypeH264 = 2;
constexpr int kDefaultCodecSize[2] = {320, 180};
constexpr uint32_t kDefaultCodecBitrateKbps = 300;
constexpr int32_t kDefaultH264KeyFrameInterval = 3000;
constexpr char kSyncLocation[] = "video_receive_stream.cc:182";
constexpr char kStartLocation[] = "video_receive_stream.cc:253";

// A relaxed load is enough because the flag is read on its own and no other data depends on its
// order.
bool AvsyncOpt() {
  return QivGlobalConfig::qos_config.enable_avsync_opt.load(std::memory_order_relaxed);
}

VideoCodec CodecFor(const VideoReceiveStreamConfig::Decoder& decoder) {
  VideoCodec codec;
  codec.plType = static_cast<uint8_t>(decoder.payload_type);
  // A longer name is cut to kPayloadNameSize - 1 characters. The last byte is not written here, so
  // a cut name relies on VideoCodec starting out zeroed.
  std::strncpy(codec.plName, decoder.payload_name.c_str(), VideoCodec::kPayloadNameSize - 1);
  codec.codecType = PayloadNameToCodecType(decoder.payload_name).value_or(kVideoCodecGeneric);
  if (codec.codecType == kVideoCodecH264) {
    VideoCodecH264* h264 = codec.H264();
    h264->frameDroppingOn = true;
    h264->keyFrameInterval = kDefaultH264KeyFrameInterval;
    // A missing or unparsable profile-level-id is no error: the codec keeps the profile it started
    // with.
    auto profile = decoder.codec_params.find("profile-level-id");
    if (profile != decoder.codec_params.end()) {
      if (auto parsed = H264::ParseProfileLevelIdString(profile->second)) {
        h264->profile = parsed->profile;
      }
    }
  }
  // Nominal values, the same for each decoder; nothing from signaling goes into them.
  codec.width = kDefaultCodecSize[0];
  codec.height = kDefaultCodecSize[1];
  codec.startBitrate = kDefaultCodecBitrateKbps;
  codec.minBitrate = kDefaultCodecBitrateKbps;
  codec.maxBitrate = kDefaultCodecBitrateKbps;
  return codec;
}

// Keeps the first decoder of each payload type: the list comes from signaling.
std::vector<VideoReceiveStreamConfig::Decoder> UniqueDecoders(
    const std::vector<VideoReceiveStreamConfig::Decoder>& decoders, uint32_t ssrc) {
  std::vector<VideoReceiveStreamConfig::Decoder> unique;
  std::set<int> payload_types;
  for (const auto& decoder : decoders) {
    if (!payload_types.insert(decoder.payload_type).second) {
      ZAMO_LOG(kLogError) << "Duplicate payload type (" << decoder.payload_type
                          << ") for different decoders, ssrc " << ssrc << "; "
                          << decoder.payload_name << " left out";
      continue;
    }
    unique.push_back(decoder);
  }
  return unique;
}

// Filters the list before config_ is built, so that the members given &config_ and the loop in
// Start see each payload type once.
VideoReceiveStreamConfig WithUniqueDecoders(VideoReceiveStreamConfig config) {
  config.decoders = UniqueDecoders(config.decoders, config.remote_ssrc);
  return config;
}

}  // namespace

// Several members are built from pointers to others: timing_ goes to the video receiver, frame
// buffer and RTP receiver, and jitter_estimator_ to the frame buffer. Members are initialised in
// the order the class declares them, whatever the order of this list, so a provider must stay
// declared ahead of its users.
VideoReceiveStream::VideoReceiveStream(RtpStreamReceiverController* demuxer, int num_cpu_cores,
                                       PacketRouter* packet_router, VideoReceiveStreamConfig config,
                                       ProcessThread* process_thread, CallStats* call_stats)
    : config_(WithUniqueDecoders(std::move(config))),
      num_cpu_cores_(num_cpu_cores),
      process_thread_(process_thread),
      clock_(config_.clock ? config_.clock : rtcore::Clock::SystemClock()),
      call_stats_(call_stats),
      demuxer_(demuxer),
      timing_(std::make_unique<VCMTiming>(clock_)),
      video_receiver_(clock_, timing_.get(), this, config_.track_label, this, this),
      stats_proxy_(config_.remote_ssrc, config_.rtx_ssrc, clock_),
      jitter_estimator_(std::make_unique<VCMJitterEstimator>(clock_, 0, 0)),
      frame_buffer_(std::make_unique<video_coding::FrameBuffer>(
          config_.remote_ssrc, clock_, jitter_estimator_.get(), timing_.get(), &stats_proxy_)),
      rtp_video_stream_receiver_(std::make_unique<RtpVideoStreamReceiver>(
          config_.outgoing_transport, call_stats ? call_stats->rtcp_rtt_stats() : nullptr,
          packet_router, &config_, &stats_proxy_, process_thread, this, this, this, timing_.get())),
      rtp_stream_sync_(std::make_unique<RtpStreamsSynchronizer>(this)),
      create_ms_(clock_->NowMillis()) {
  video_receiver_.SetRenderDelay(0);
  if (process_thread_) {
    process_thread_->RegisterModule(rtp_stream_sync_.get(),
                                    rtc::Location("VideoReceiveStream", kSyncLocation));
  }
  // Only the media SSRC is registered here. With a null demuxer the owner has to feed the RTP
  // receiver itself.
  if (demuxer_) demuxer_->AddSink(config_.remote_ssrc, rtp_video_stream_receiver_.get());
  render_tools_.SetStreamInfo(config_.track_label, config_.remote_ssrc, config_.track_type);
}

// Leaves the demuxer first, so that no new packet is routed here while the rest is taken down. The
// sync module is taken off the process thread before it is freed. The RTP receiver is freed by
// hand while config_, stats_proxy_ and timing_, whose addresses it was given, still exist.
VideoReceiveStream::~VideoReceiveStream() {
  if (demuxer_) demuxer_->RemoveSink(rtp_video_stream_receiver_.get());
  // Runs even if the owner has already called Stop or never called Start, so each step in Stop has
  // to bear being repeated or having nothing to undo.
  Stop();
  if (process_thread_) process_thread_->DeRegisterModule(rtp_stream_sync_.get());
  rtp_stream_sync_.reset();
  rtp_video_stream_receiver_.reset();
}

void VideoReceiveStream::SignalNetworkState(bool network_down) {
  rtp_video_stream_receiver_->SignalNetworkState(network_down);
}

void VideoReceiveStream::SetRtpReceiverParam(MediaExtensionObserver* observer) {
  if (rtp_video_stream_receiver_) rtp_video_stream_receiver_->SetRtpReceiverParam(observer);
}

// Receiving is switched on last: by then the frame buffer runs, the codecs are known and the
// callbacks are in place for the first packet.
void VideoReceiveStream::Start() {
  frame_buffer_->Start();
  if (call_stats_) call_stats_->RegisterStatsObserver(rtp_video_stream_receiver_.get());
  // The combined mode is set only when both NACK and FEC are on; with one of them alone the frame
  // buffer keeps the mode it had.
  if (rtp_video_stream_receiver_->IsRetransmissionsEnabled() &&
      rtp_video_stream_receiver_->IsUlpfecEnabled()) {
    frame_buffer_->SetProtectionMode(kProtectionNackFec);
  }
  for (const auto& decoder : config_.decoders) {
    // A refused decoder is logged and passed over, so the stream still starts with the remaining
    // ones.
    if (!rtp_video_stream_receiver_->AddReceiveCodec(CodecFor(decoder), decoder.codec_params)) {
      ZAMO_LOG(kLogError) << "VideoReceiveStream: decoder " << decoder.payload_name
                          << " payload type " << decoder.payload_type << " refused, ssrc "
                          << config_.remote_ssrc;
    }
  }
  video_receiver_.RegisterFrameTypeCallback(rtp_video_stream_receiver_.get());
  video_receiver_.RegisterReceiveStatisticsCallback(&stats_proxy_);
  if (rtp_video_stream_receiver_->IsRetransmissionsEnabled()) {
    video_receiver_.RegisterPacketRequestCallback(rtp_video_stream_receiver_.get());
  }
  if (process_thread_) {
    process_thread_->RegisterModule(&video_receiver_, rtc::Location("Start", kStartLocation));
  }
  rtp_video_stream_receiver_->StartReceive();
}

// Stops the intake first, then undoes the registrations made by Start. The receive codecs are not
// removed, so a second Start adds them again.
void VideoReceiveStream::Stop() {
  rtp_video_stream_receiver_->StopReceive();
  frame_buffer_->Stop();
  if (call_stats_) call_stats_->DeregisterStatsObserver(rtp_video_stream_receiver_.get());
  video_receiver_.RegisterFrameTypeCallback(nullptr);
  video_receiver_.RegisterReceiveStatisticsCallback(nullptr);
  video_receiver_.RegisterPacketRequestCallback(nullptr);
  if (process_thread_) process_thread_->DeRegisterModule(&video_receiver_);
}

void VideoReceiveStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  rtp_video_stream_receiver_->DeliverRtcp(packet, length);
}

void VideoReceiveStream::SetSync(Syncable* audio_syncable) {
  rtp_stream_sync_->ConfigureSync(audio_syncable);
}

// Loss figures come from the RTP receiver and the rest from the proxy. When the receiver has no
// record, packet_loss stays as the proxy returned it.
ReceiveStats VideoReceiveStream::GetStats() {
  ReceiveStats stats = stats_proxy_.GetStats();
  RecvPacketStatisResult loss;
  if (rtp_video_stream_receiver_->GetRecvPacketStatistics(&loss)) stats.packet_loss = loss;
  return stats;
}

// Returns true with a filled frame, or false with out untouched. The consumer should answer each
// frame with OnDecodedResult, because the wait time, the recovery requests and the decode timing
// all build on it.
bool VideoReceiveStream::PullFrame(PulledVideoFrame* out) {
  const int64_t now_ms = clock_->NowMillis();
  // Zero stands for no pull so far; the wait is counted from construction.
  if (last_pull_ms_ == 0) {
    ZAMO_LOG(kLogInfo) << "first v pulled wait:" << (now_ms - create_ms_);
  }
  if (now_ms - last_pull_ms_ > kPullGapWarningMs) {
    ZAMO_LOG(kLogWarning) << "video pulled gap too long: " << (now_ms - last_pull_ms_);
  }
  last_pull_ms_ = now_ms;

  // The short wait lasts until a decode has succeeded, not until a frame has been pulled, since
  // OnDecodeSucceeded is what clears the flag.
  const int64_t wait_ms = first_frame_pending_ ? kFirstFrameWaitMs : kMaxWaitMs;
  std::unique_ptr<video_coding::FrameObject> frame;
  const video_coding::FrameBuffer::ReturnReason reason = frame_buffer_->NextFrame(wait_ms, &frame);
  ZAMO_LOG(kLogVerbose) << "VideoReceiveStream::Decode "
                        << " maxwait " << kMaxWaitMs << " return_reason "
                        << static_cast<int>(reason);
  // Only the timeout asks the sender for help; an empty or stopped buffer just ends this pull.
  switch (reason) {
    case video_coding::FrameBuffer::kNoFrameYet:
      return false;
    case video_coding::FrameBuffer::kStopped:
      ZAMO_LOG(kLogWarning) << "Decoder is stopped,"
                            << " ssrc " << config_.remote_ssrc;
      return false;
    case video_coding::FrameBuffer::kTimeout:
      HandleNoDecodableFrame(wait_ms);
      return false;
    case video_coding::FrameBuffer::kFrameFound:
      break;
  }

  const auto log_first = [&](const char* what, int64_t time_ms) {
    ZAMO_LOG(kLogInfo) << what << time_ms << " elapsed:" << (time_ms - create_ms_)
                       << " pid:" << frame->picture_id << " ts:" << frame->TimeStamp()
                       << " rend_tm:" << frame->RenderTimeMs() << " ssrc:" << config_.remote_ssrc;
  };
  // Zero marks that nothing has come yet. The observer gets the time since construction, not a
  // clock time. A stream that opens with a key frame passes both this check and the next on the
  // same pull.
  if (first_frame_ms_ == 0) {
    first_frame_ms_ = now_ms;
    log_first("[first_frame] is_first_frame rcv_tm:", first_frame_ms_);
    if (config_.stat_event_observer) {
      config_.stat_event_observer->OnSubVideoFirstFrame(first_frame_ms_ - create_ms_,
                                                        config_.remote_ssrc);
    }
  }
  if (first_key_frame_ms_ == 0 && frame->GetFrameType() == kVideoFrameKey) {
    first_key_frame_ms_ = now_ms;
    log_first("[first_frame] is_first_keyframe rcv_tm:", first_key_frame_ms_);
  }
  render_tools_.OnFramePulled(now_ms, frame->RenderTimeMs(), frame->picture_id);
  stats_proxy_.OnFramePulled();
  stats_proxy_.SetPayloadType(frame->PayloadType());
  stats_proxy_.SetDecoderName(frame->Codec() == kCodecTypeH264 ? "H264" : "unknow");
  video_receiver_.DecodeUnlocked(*frame);

  out->payload_type = frame->PayloadType();
  out->codec_type = frame->Codec();
  out->codec_specific = *frame->CodecSpecific();
  out->render_time_ms = frame->RenderTimeMs();
  out->picture_id = frame->picture_id;
  // Taken last, once DecodeUnlocked and the copies above have read the frame.
  out->encoded_image = frame->TakeEncodedImage();
  // The observer runs on the pulling thread and sees the frame before the caller does, so a slow
  // observer delays the pull.
  if (config_.encoded_frame_observer) {
    config_.encoded_frame_observer->OnEncodedFrameReady(config_.remote_ssrc, *out);
  }
  return true;
}

// Decides what to do when the wait ran out: ask for a key frame, ask for LTR recovery, or stay
// silent because no packets arrive or a key frame is already coming in.
void VideoReceiveStream::HandleNoDecodableFrame(int64_t wait_ms) {
  const int64_t now_ms = clock_->NowMillis();
  const std::optional<int64_t> last_packet_ms = rtp_video_stream_receiver_->LastReceivedPacketMs();
  const std::optional<int64_t> last_key_packet_ms =
      rtp_video_stream_receiver_->LastReceivedKeyframePacketMs();
  // In the first 3000 ms without a single packet, each timeout asks for a key frame. After that, a
  // stream that never had a packet counts as inactive below.
  if (!last_packet_ms && now_ms - create_ms_ <= kNoPacketStartWindowMs) {
    ZAMO_LOG(kLogInfo) << "no pkt, requesting keyframe, ssrc:" << config_.remote_ssrc
                       << ", wait:" << (now_ms - create_ms_);
    RequestKeyFrame();
    return;
  }
  // A last packet 4999 ms old still counts as active; at 5000 ms the stream is inactive.
  const bool inactive = !last_packet_ms || now_ms - *last_packet_ms > kInactiveAfterMs;
  stats_proxy_.SetNoPackets(inactive);
  // An inactive stream gets no request. Neither does one whose last key-frame packet is under 500
  // ms old, as that frame may still complete: 499 ms stays silent, 500 ms sends.
  if (inactive || (last_key_packet_ms && now_ms - *last_key_packet_ms < kRecentKeyPacketMs)) {
    return;
  }
  std::string message = "No decodable frame in " + std::to_string(wait_ms) + " ms, " + " ssrc " +
                        std::to_string(config_.remote_ssrc) + ",requesting keyframe.";
  // LTR recovery builds on a frame the decoder already holds, so until the first successful decode
  // only a key frame can help.
  if (!config_.ltr_recovery_enabled || first_frame_pending_) {
    RequestKeyFrame();
  } else {
    const vcm::DecodeResultInfo info = video_receiver_.GetDecodeResultInfo();
    ZAMO_LOG(kLogInfo) << "lastCorFn()=" << info.last_correct_frame_num;
    message += ", send ltr_recovery_request: idr_nr=" + std::to_string(info.idr_num);
    // Sets bit 47, puts the low 16 bits of idr_num in bits 16 to 31 and a marker in the low word.
    // With idr_num 3 this gives 0x800000030001, or 0x80000003FFFF when no frame has decoded
    // correctly yet.
    const uint64_t low_word = info.last_correct_frame_num == -1 ? 0xFFFF : 1;
    SendLtrRecoveryRequest((uint64_t{1} << 47) |
                           (static_cast<uint64_t>(info.idr_num & 0xFFFF) << 16) | low_word);
  }
  ZAMO_LOG(kLogInfo) << message;
}

// Takes the consumer's report on one pulled frame. The state is stored first, because
// OnDecodeSucceeded and MaybeSendRpsi read it back from video_receiver_ instead of getting it as
// an argument.
void VideoReceiveStream::OnDecodedResult(const DecodedVideoResult& result) {
  // Starts from the stored state, not an empty one, to keep last_correct_frame_num: the result
  // does not carry it, and only a successful decode moves it on.
  vcm::DecodeResultInfo info = video_receiver_.GetDecodeResultInfo();
  info.idr_num = result.idr_num;
  info.current_frame_num = result.frame_num;
  info.rpsi = result.rpsi;
  info.need_rpsi = result.need_rpsi != 0;
  video_receiver_.SetDecodeResultInfo(info);
  video_receiver_.HandleDecodeResult(result.error_code, result.complete != 0, false);

  timing_->ReportDecodeTime(0, result.decode_time_ms, clock_->NowMillis(), result.render_time_ms);
  frame_buffer_->IncrementDecodedCount();
  const int64_t now_ms = clock_->NowMillis();
  // The non-standard streams are turned down here only for a hardware decoder; a slow decoder of
  // the scc kind is handled in OnDecodeSucceeded.
  if ((result.non_stand_scc || result.non_stand_rcc) && result.hw_decoder) {
    RequestStandardStream(result.non_stand_scc != 0, result.non_stand_rcc != 0, now_ms);
  }
  if (result.error_code != 0) {
    stats_proxy_.OnDecodeError();
    ZAMO_LOG(kLogInfo) << "decode error code " << result.error_code << " idr " << result.idr_num
                       << " fn " << result.frame_num << " need "
                       << static_cast<int>(result.need_rpsi) << " rpsi " << result.rpsi << " pid "
                       << result.picture_id;
    // The RTP receiver hears of a failed picture too, but last_correct_frame_num and
    // first_frame_pending_ stay as they were, so later requests still name the last good frame.
    rtp_video_stream_receiver_->FrameDecoded(result.picture_id);
  } else {
    stats_proxy_.OnDecoded(result.qp, static_cast<uint8_t>(result.content_type));
    OnDecodeSucceeded(result.non_stand_scc != 0, result.picture_id);
  }
  // Must follow the success branch, so that the request carries the frame number just marked
  // correct.
  MaybeSendRpsi();
}

// Records the frame as the last correct one and ends the first-frame state. For a non_stand_scc
// stream it also watches whether decoding keeps up with the network.
void VideoReceiveStream::OnDecodeSucceeded(bool non_stand_scc, uint16_t picture_id) {
  vcm::DecodeResultInfo info = video_receiver_.GetDecodeResultInfo();
  info.last_correct_frame_num = info.current_frame_num;
  video_receiver_.SetDecodeResultInfo(info);
  first_frame_pending_ = false;
  rtp_video_stream_receiver_->FrameDecoded(picture_id);
  if (!non_stand_scc) return;
  const ReceiveStats stats = stats_proxy_.GetStatsWithDeltas();
  ZAMO_LOG(kLogVerbose) << "Decode(): network_fps=" << stats.network_fps
                        << ", decode_fps=" << stats.decode_fps
                        << ", render_fps=" << stats.render_fps;
  // Slow means below 80 % of the network rate, in whole numbers: at 30 fps received, 23 decoded
  // counts (230 < 240) and 24 sets the count back to 0.
  slow_decode_count_ = stats.decode_fps * 10 < stats.network_fps * 8 ? slow_decode_count_ + 1 : 0;
  const int64_t now_ms = clock_->NowMillis();
  // The count has to pass ten times the network rate without a break: at 30 fps the request comes
  // with the 301st slow result in a row. The count is not cleared by it, so the request repeats
  // after the gap while decoding stays slow.
  if (slow_decode_count_ > stats.network_fps * 10 &&
      (last_standard_stream_request_ms_ == 0 ||
       now_ms - last_standard_stream_request_ms_ > kSlowDecodeRequestGapMs)) {
    ZAMO_LOG(kLogWarning) << "VideoReceiveStream::Decode(): non_stand_scc stream decoding too "
                             "slow! request standard stream! network_fps="
                          << stats.network_fps << ", decode_fps=" << stats.decode_fps;
    SendVbcm(kVbcmRemoveNonStandardScc);
    last_standard_stream_request_ms_ = now_ms;
  }
}

// Asks the sender to drop the non-standard scc or rcc stream, at most once per 301 ms. The time
// stamp is shared with the slow-decode request in OnDecodeSucceeded, so either one holds the other
// back.
void VideoReceiveStream::RequestStandardStream(bool scc, bool rcc, int64_t now_ms) {
  struct Request {
    bool wanted;
    const char* warning;
    NotifyForwarder forwarder;
    uint64_t vbcm;
  };
  EngineConfig* settings = config_.settings;
  // The order counts: when both kinds are wanted in one call, the scc request sets the time stamp
  // and the rcc one is then skipped, since 0 < 301.
  const Request requests[] = {
      {scc,
       "VideoReceiveStream::Decode() received non_stand_scc_stream but used hardware decoder, "
       "request to remove ns-scc stream!",
       settings ? settings->scc_forwarder : nullptr, kVbcmRemoveNonStandardScc},
      {rcc,
       "VideoReceiveStream::Decode() received non_stand_rcc_stream but used hardware decoder, "
       "request to remove ns-rcc stream!",
       settings ? settings->rcc_forwarder : nullptr, kVbcmRemoveNonStandardRcc},
  };
  for (const Request& request : requests) {
    if (!request.wanted ||
        (last_standard_stream_request_ms_ != 0 &&
         now_ms - last_standard_stream_request_ms_ < kStandardStreamRequestGapMs)) {
      continue;
    }
    ZAMO_LOG(kLogWarning) << request.warning;
    // In an extended FEC mode the request goes through the forwarder from the settings instead of
    // a VBCM message. Without settings both forwarders are null and nothing is forwarded.
    if (IsExtendedFecMode(config_.fec_mode)) {
      if (request.forwarder) {
        request.forwarder(config_.track_label.c_str(), 0, config_.remote_ssrc,
                          config_.notify_callback);
      }
    } else {
      SendVbcm(request.vbcm);
    }
    last_standard_stream_request_ms_ = now_ms;
  }
}

void VideoReceiveStream::MaybeSendRpsi() {
  const vcm::DecodeResultInfo info = video_receiver_.GetDecodeResultInfo();
  ZAMO_LOG(kLogVerbose) << "current frame number=" << info.current_frame_num
                        << ", need to send rpsi_nat_str=" << info.need_rpsi
                        << ", rpsi_nat_str=" << info.rpsi
                        << ", markedFn=" << ((info.rpsi >> 32) & 0x7FFF);
  if (!info.need_rpsi) return;
  uint64_t rpsi = info.rpsi;
  // With bit 47 or a higher one set, the last correct frame number is added into the low word:
  // 0x800000030000 and frame 18 give 0x800000030012. A frame number of -1 adds 0xFFFF, the marker
  // HandleNoDecodableFrame uses as well. Other values go out unchanged.
  if ((rpsi >> 47) != 0) rpsi += static_cast<uint64_t>(info.last_correct_frame_num & 0xFFFF);
  SendLtrRecoveryRequest(rpsi);
}

void VideoReceiveStream::OnFrame(const RenderedVideoFrame& frame) {
  if (config_.track_label != VideoReceiveStreamConfig::kScreenShareLabel) {
    RtpStreamsSynchronizer::SyncOffset offset;
    // Set beforehand so that, if the synchronizer writes no offset, the statistics get an
    // impossible value and not one that looks like good sync.
    offset.offset_ms = INT32_MAX;
    rtp_stream_sync_->GetStreamSyncOffsetInMs(frame.rtp_timestamp, frame.render_time_ms, &offset);
    stats_proxy_.OnSyncOffset(offset.offset_ms, offset.target_audio_delay_ms,
                              offset.video_audio_diff_ms, offset.current_audio_delay_ms,
                              offset.relative_delay_ms, offset.estimated_freq_khz);
  }
  stats_proxy_.OnRenderedFrame(frame.width, frame.height, frame.ntp_time_ms);
}

// Decodes nothing: it records the frame and the time from its arrival until now, then reports
// success with the frame's RTP timestamp.
EncodedImageCallback::Result VideoReceiveStream::OnEncodedImage(
    const EncodedImage& image, const CodecSpecificInfo* codec_specific_info,
    const RTPFragmentationHeader* /*fragmentation*/) {
  stats_proxy_.OnBeforeDecode(image, codec_specific_info);
  stats_proxy_.OnDecodeLag(clock_->NowMillis() - image.arrival_time_ms_);
  return Result(Result::OK, image._timeStamp);
}

void VideoReceiveStream::SendNack(const std::vector<uint16_t>& sequence_numbers) {
  rtp_video_stream_receiver_->RequestPacketRetransmit(sequence_numbers);
}

void VideoReceiveStream::RequestKeyFrame() { rtp_video_stream_receiver_->RequestKeyFrame(); }

void VideoReceiveStream::GetLtrRecoveryInfo(LtrRecoveryInfo* info) {
  const vcm::DecodeResultInfo result = video_receiver_.GetDecodeResultInfo();
  info->idr_number = result.idr_num;
  info->current_frame_number = result.current_frame_num;
  info->last_correct_frame_number = result.last_correct_frame_num;
}

bool VideoReceiveStream::IsLtrEnabled() { return config_.ltr_recovery_enabled; }

void VideoReceiveStream::SendLtrRecoveryRequest(uint64_t rpsi) {
  rtp_video_stream_receiver_->SendRpsi(rpsi);
}

void VideoReceiveStream::SendVbcm(uint64_t vbcm) { rtp_video_stream_receiver_->SendVbcm(vbcm); }

// The frame goes into the buffer whatever the flag says; the flag only keeps the RTP receiver from
// hearing how far the frames are continuous.
void VideoReceiveStream::OnCompleteFrame(std::unique_ptr<video_coding::RtpFrameObject> frame) {
  const int64_t last_continuous = frame_buffer_->InsertFrame(std::move(frame));
  if (QivGlobalConfig::qos_config.enable_down_nack_optimize_.load(std::memory_order_relaxed)) {
    return;
  }
  // -1 means there is no continuous frame to report. Otherwise the cast keeps the low 16 bits, so
  // 65537 is passed on as 1.
  if (last_continuous != -1) {
    rtp_video_stream_receiver_->FrameContinuous(static_cast<uint16_t>(last_continuous));
  }
}

// An SSRC above 0x7FFFFFFF comes out negative, so use the id for comparing, not for printing the
// SSRC.
int VideoReceiveStream::id() const { return static_cast<int>(config_.remote_ssrc); }

// Gives the synchronizer this stream's timing, or nothing until a packet has supplied both an RTP
// timestamp and a receive time.
std::optional<Syncable::Info> VideoReceiveStream::GetInfo() const {
  RtpReceiver* receiver = rtp_video_stream_receiver_->rtp_receiver();
  Syncable::Info info;
  if (!receiver->Timestamp(&info.latest_received_capture_timestamp) ||
      !receiver->LastReceivedTimeMs(&info.latest_receive_time_ms)) {
    return std::nullopt;
  }
  // Nonzero means no sender NTP time is known. That normally ends the query, but with the avsync
  // option on the info is returned all the same, so its reader cannot count on the NTP fields
  // being filled.
  if (rtp_video_stream_receiver_->rtp_rtcp()->RemoteNTP(
          &info.capture_time_ntp_secs, &info.capture_time_ntp_frac, nullptr, nullptr,
          &info.capture_time_source_clock) != 0 &&
      !AvsyncOpt()) {
    return std::nullopt;
  }
  info.current_delay_ms = video_receiver_.Delay();
  return info;
}

// The other half of the sync loop: the delay set here goes to the same video_receiver_ whose
// Delay() GetInfo reports back.
void VideoReceiveStream::SetMinimumPlayoutDelay(int delay_ms) {
  video_receiver_.SetMinimumPlayoutDelay(delay_ms);
}

}  // namespace rtcore_qos
