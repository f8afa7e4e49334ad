/*
 * Feeds raw video frames to a replaceable encoder and sends the encoded packets to one linked
 * destination. Requests go through Invoke to the plugin's task queue, where DoInitEnc builds the
 * chain of encoder and callbacks and TearDownChain takes it apart. DataProcess converts a frame,
 * notes its enqueue time in pts_list_ and encodes it; VYXVideoEncoderCallback finds that time
 * again by pts, counts the output and sends the packet. Both sides share the statistics and
 * pts_list_, each under its own mutex. InitEnc has to come before frames, bitrate changes and
 * key-frame requests.
 */
#include "plugins/video_encoder_plugin.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/packet.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/frame_buffer/video_frame_i420.h"
#include "common/video/video_encoder/factory/dynamic_video_encoder_factory.h"
#include "common/video/video_encoder/generic_encoder.h"
#include "core/consume_notifier.h"
#include "core/core_location.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"
#include "plugins/image_filter.h"

namespace avcore {
namespace {

constexpr char kTag[] = "video_encoder";
constexpr char kFile[] = "video_encoder_plugin.cc";
constexpr rtc::Severity kLogHighest = static_cast<rtc::Severity>(6);

// Puts rtc:: in front of the severity, so it takes only names from that namespace; kLogHighest is
// local and is passed to LogPrintf directly.
#define VE_LOG(sev, ...) LogPrintf(rtc::sev, kTag, kFile, __LINE__, __VA_ARGS__)

int64_t WallClockMs() { return rtc::WallClockMicros() / 1000; }

std::string CreateLine(const avbase::VideoEncoderEventCreate& e) {
  std::ostringstream out;
  out << "encoder_create: imp_name:" << e.implementation_name
      << ", specific_imp_name:" << e.specific_implementation_name << ", result:" << e.result
      << ", cost_ms:" << e.cost << ", width:" << e.width << ", height:" << e.height;
  return out.str();
}

std::string DestroyLine(const avbase::VideoEncoderEventDestroy& e) {
  std::ostringstream out;
  out << "encoder_destroy: imp_name:" << e.implementation_name << ", result:" << e.result
      << ", cost_ms:" << e.cost;
  return out.str();
}

std::string ReconfigureLine(const avbase::VideoEncoderEventReconfigure& e) {
  std::ostringstream out;
  out << "encoder_reconfigure: imp_name:" << e.implementation_name << ", result:" << e.result
      << ", cost_ms:" << e.cost << ", reason:" << e.reason << ", old_width:" << e.old_width
      << ", old_height" << e.old_height << ", new_width:" << e.new_width
      << ", new_height:" << e.new_height;
  return out.str();
}

std::string ErrorLine(const avbase::VideoEncoderEventError& e) {
  std::ostringstream out;
  out << "encoder_error: imp_name:" << e.implementation_name << " label:" << e.label
      << " ssrc:" << e.ssrc << " direction:" << e.direction << ", major_error_code:" << e.major_code
      << ", minor_error_code:" << e.minor_code;
  return out.str();
}

std::string SwitchLine(const avbase::VideoEncoderEventImpSwitch& e) {
  std::ostringstream out;
  out << "encoder_imp_switch: direction:" << e.direction << ", result:" << e.result
      << ", is_fallback:" << e.is_fallback
      << ", cached_hardware_encoder:" << e.cached_hardware_encoder << ", cost_ms:" << e.cost;
  return out.str();
}

}  // namespace

// Rounds (key_frame_interval - 1) / frame_rate up to whole seconds. At 30 fps an interval of 60
// gives 88 / 30 = 2, 62 gives 90 / 30 = 3, and 1 gives 29 / 30 = 0. The sum is 64-bit so that it
// cannot overflow. frame_rate must be positive, which DoInitEnc checks first.
uint32_t KeyFrameIntervalSeconds(int32_t key_frame_interval, int32_t frame_rate) {
  const int64_t frames = static_cast<int64_t>(key_frame_interval) + frame_rate - 2;
  return static_cast<uint32_t>(frames > 0 ? frames / frame_rate : 0);
}

// Remembers when a frame went to the encoder. Dropping from the front keeps the list within
// kMaxRecords even if some frames never come out, at the price of losing the oldest times.
void PtsDelayList::Add(int64_t enqueue_ms, int64_t pts_us) {
  std::lock_guard<std::mutex> lock(mutex);
  records.push_back({enqueue_ms, pts_us});
  while (records.size() > kMaxRecords) records.pop_front();
}

// Removes the first record with this pts and returns its enqueue time, or -1 if there is none.
// size_before counts the list before the removal, so a lone matching record reports 1. The search
// goes by pts and not by position, because output need not come in input order.
int64_t PtsDelayList::Take(int64_t pts_us, size_t* size_before) {
  std::lock_guard<std::mutex> lock(mutex);
  *size_before = records.size();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->pts_us == pts_us) {
      const int64_t enqueue_ms = it->enqueue_ms;
      records.erase(it);
      return enqueue_ms;
    }
  }
  return -1;
}

size_t PtsDelayList::Size() {
  std::lock_guard<std::mutex> lock(mutex);
  return records.size();
}

// plugin_ and queue_ are held weakly: the plugin owns this callback, and a strong pointer back
// would keep both alive for good. The statistics and the pts list are shared, so they outlive
// whichever side goes first.
VYXVideoEncoderCallback::VYXVideoEncoderCallback(const std::shared_ptr<VideoEncoderPlugin>& plugin,
                                                 const std::shared_ptr<SerialTaskQueue>& queue,
                                                 std::shared_ptr<EncoderStatistics> statistics,
                                                 std::shared_ptr<PtsDelayList> pts_list)
    : plugin_(plugin),
      queue_(queue),
      statistics_(std::move(statistics)),
      pts_list_(std::move(pts_list)) {}

// May run while an encoded frame is being delivered, hence the mutex. A null link stops delivery,
// but encoding and counting go on.
void VYXVideoEncoderCallback::SetLink(std::shared_ptr<PluginLinkInfo> link) {
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_ = std::move(link);
}

// Turns one encoder output into a packet, counts it and sends it to the link. Returns -1 for a
// null frame or a payload that could not be allocated, and 0 without sending once the task queue
// is gone.
int32_t VYXVideoEncoderCallback::OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) {
  if (!frame) return -1;
  if (queue_.expired()) return 0;
  // A frame without data still makes a packet, with an empty payload, whatever size_ says.
  const int32_t size = frame->Data() ? frame->size_ : 0;
  auto packet = std::make_shared<VideoPacket>(size);
  if (size > 0 && packet->payload == nullptr) return -1;

  const bool info_frame = frame->frame_type_ == avbase::kEncodedFrameInfo;
  // Parameter sets on their own match no input frame, so they take no record from the pts list and
  // are left out of the statistics.
  if (!info_frame) {
    size_t records = 0;
    const int64_t enqueue_ms = pts_list_->Take(frame->pts_us_, &records);
    // More than one record means other frames were still inside the encoder when this one came
    // out.
    if (records > 1) {
      VE_LOG(kLogError, "VideoEncoderPlugin::mVideoFramePtsDelayList.size() > 1 , size %d",
             static_cast<int>(records));
    }
    if (records > 0) {
      packet->encoder_output_time = WallClockMs();
      // A list without this pts falls back to the end of rendering as the input time. With an
      // empty list neither time is set.
      packet->encoder_input_time = enqueue_ms >= 0 ? enqueue_ms : frame->render_end_ms_;
    }
  }
  packet->pts_ms = frame->pts_ms_;
  packet->capture_time_ms = frame->capture_time_ms_;
  packet->render_end_ms = frame->render_end_ms_;
  packet->width = frame->width_;
  packet->height = frame->height_;
  packet->encode_duration = frame->encode_end_ms_ - frame->encode_start_ms_;
  if (size > 0) std::memcpy(packet->payload, frame->Data(), static_cast<size_t>(size));
  packet->timestamp = frame->dts_us_;
  packet->dts = frame->dts_us_;
  // The distance from decode to presentation, brought from microseconds to milliseconds: pts 80000
  // and dts 40000 give 40.
  packet->cts = (frame->pts_us_ - frame->dts_us_) / 1000;
  packet->kind = info_frame                                       ? kPacketKindVideoParamSets
                 : frame->frame_type_ == avbase::kEncodedFrameKey ? kPacketKindVideoKeyFrame
                                                                  : kPacketKindVideoFrame;
  // The exchange runs only for parameter sets and key frames, so ordinary frames leave the flag
  // waiting. The first packet that can carry new parameter sets takes it, and the ones after are
  // not marked again.
  if (packet->kind != kPacketKindVideoFrame && param_sets_updated_.exchange(false)) {
    packet->param_sets_updated = true;
  }
  packet->codec =
      frame->codec_type_ == avbase::kVideoCodecHevc ? kPacketCodecHevc : kPacketCodecH264;
  VE_LOG(kLogDebug,
         "video.encode=%p, OnEncodedImage, video.pkt=%p, frame.size=%d, pts=%lld, dts=%lld, "
         "cts=%lld, frame.type=%d pspupdate=%d",
         static_cast<void*>(this), static_cast<void*>(packet.get()), size,
         static_cast<long long>(frame->pts_us_), static_cast<long long>(frame->dts_us_),
         static_cast<long long>(packet->cts), packet->kind, packet->param_sets_updated ? 1 : 0);
  // Counted before it leaves, so whoever sees the packet downstream sees it counted.
  if (!info_frame) {
    std::lock_guard<std::mutex> lock(statistics_->mutex);
    EncoderRealtimeInfo& info = statistics_->info;
    // 0 means that no start is set yet. DoUpdateConfigReq puts it back to 0, so encoded_duration
    // is measured afresh after a bitrate change.
    if (info.first_pts == 0) info.first_pts = frame->pts_us_;
    info.last_pts = frame->pts_us_;
    info.encoded_duration = info.last_pts - info.first_pts;
    ++info.frames;
    ++info.window_frames;
    info.bits += 8ll * size;
    info.window_bits += 8ll * size;
    info.last_qp = frame->qp_;
    // One encoded frame arms the error report again, so the next failure reaches the host.
    error_reported_ = false;
  }
  std::shared_ptr<PluginLinkInfo> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    // Copied so that SendData runs without the mutex; otherwise SetLink would wait for everything
    // downstream of the send.
    link = link_;
  }
  if (link) link->SendData(packet);
  return 0;
}

// Picks the event's class by its type field and casts without a check, so type and class must
// agree. Types without a case are ignored.
void VYXVideoEncoderCallback::OnEncoderEvent(std::shared_ptr<avbase::VideoEncoderEventBase> event) {
  if (!event) return;
  switch (event->type) {
    case avbase::kVideoEncoderEventCreate: {
      const auto& e = static_cast<const avbase::VideoEncoderEventCreate&>(*event);
      // A new encoder brings its own parameter sets; the next packet able to carry them is marked
      // as updated. Reconfiguring and switching the implementation set the flag for the same
      // reason.
      param_sets_updated_ = true;
      std::lock_guard<std::mutex> lock(statistics_->mutex);
      VE_LOG(kLogInfo, "VideoEncoderEventCreate event: %s", CreateLine(e).c_str());
      statistics_->info.height = e.height;
      statistics_->info.width = e.width;
      break;
    }
    case avbase::kVideoEncoderEventAndroidSurfaceWindowUpdate: {
      const auto& e = static_cast<const avbase::VideoEncoderAndroidSurfaceWindowUpdate&>(*event);
      VE_LOG(kLogInfo, "VideoEncoderAndroidSurfaceWindowUpdate event: %s",
             ("encoder_surface_window:" + std::to_string(e.surface_window)).c_str());
      auto plugin = plugin_.lock();
      // A window of 0 is logged but not passed on.
      if (e.surface_window != 0 && plugin) {
        // Posted: the plugin's message destination is reached from its own queue.
        plugin->NotifySurfaceWindow(e.surface_window);
      }
      break;
    }
    case avbase::kVideoEncoderEventDestroy:
      VE_LOG(kLogInfo, "VideoEncoderEventDestroy event: %s",
             DestroyLine(static_cast<const avbase::VideoEncoderEventDestroy&>(*event)).c_str());
      break;
    case avbase::kVideoEncoderEventReconfigure: {
      const auto& e = static_cast<const avbase::VideoEncoderEventReconfigure&>(*event);
      param_sets_updated_ = true;
      VE_LOG(kLogWarning, "VideoEncoderEventReconfigure event: %s", ReconfigureLine(e).c_str());
      std::lock_guard<std::mutex> lock(statistics_->mutex);
      statistics_->info.height = e.new_height;
      statistics_->info.width = e.new_width;
      break;
    }
    case avbase::kVideoEncoderEventError: {
      const auto& e = static_cast<const avbase::VideoEncoderEventError&>(*event);
      VE_LOG(kLogError, "VideoEncoderError event: %s", ErrorLine(e).c_str());
      // The engine tells the host. A failing encoder fails every frame: once until a frame is
      // encoded again.
      auto plugin = plugin_.lock();
      if (plugin && !error_reported_.exchange(true)) plugin->ReportEncoderError(e.major_code);
      break;
    }
    case avbase::kVideoEncoderEventImpSwitch: {
      const auto& e = static_cast<const avbase::VideoEncoderEventImpSwitch&>(*event);
      param_sets_updated_ = true;
      VE_LOG(kLogWarning, "VideoEncoderEventImpSwitch event: %s", SwitchLine(e).c_str());
      // The statistics mutex is not taken in this case, because NotifyRealCodecEncoderUpdate locks
      // it itself and a second lock on the same thread would deadlock.
      if (auto plugin = plugin_.lock()) {
        plugin->NotifyRealCodecEncoderUpdate(e.direction == avbase::kVideoEncoderSwitchToHardware);
      }
      break;
    }
    default:
      break;
  }
}

VideoEncoderPlugin::VideoEncoderPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "video_encoder", "ve", nullptr, 1),
      factory_(std::make_unique<avbase::DynamicVideoEncoderFactory>()) {}

VideoEncoderPlugin::~VideoEncoderPlugin() {
  // The platform encoder's output thread must be gone before the callbacks it calls.
  TearDownChain();
  {
    std::lock_guard<std::mutex> lock(pts_list_->mutex);
    pts_list_->records.clear();
  }
  if (image_filter_) image_filter_->Release();
}

// Runs a request on the plugin's queue and hands back its result. If the task never runs, the
// caller gets kVideoEncoderNotInitialised. The lambda captures by reference, so InvokeInternal
// must not return while the task can still run.
int32_t VideoEncoderPlugin::Invoke(const char* name, const std::function<int32_t()>& request) {
  int32_t result = kVideoEncoderNotInitialised;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION(name), [&] { result = request(); });
  return result;
}

int32_t VideoEncoderPlugin::InitEnc(const VideoEncoderInitReq& request) {
  return Invoke("InitEnc", [&] { return DoInitEnc(request); });
}
// The argument is ignored, as are the second one of UpdateConfigReq and the one of ForceIdr.
int32_t VideoEncoderPlugin::UnInitEnc(int32_t) {
  return Invoke("UnInitEnc", [&] { return DoUnInitEnc(); });
}
int32_t VideoEncoderPlugin::UpdateConfigReq(int32_t bitrate_kbps, int32_t) {
  return Invoke("UpdateConfigReq", [&] { return DoUpdateConfigReq(bitrate_kbps); });
}
int32_t VideoEncoderPlugin::SwitchEncoderType(int32_t type) {
  return Invoke("SwitchEncoderType", [&] { return DoSwitchEncoderType(type); });
}
int32_t VideoEncoderPlugin::ForceIdr(int32_t) {
  return Invoke("ForceIdr", [&] { return DoForceIdr(); });
}

void VideoEncoderPlugin::SendState(int32_t code, int32_t value, int32_t value2) {
  VE_LOG(kLogDebug, "send event msgid %d %d", code, value);
  if (core()) core()->SendExternMsg(std::make_shared<VideoEncoderStateRsp>(code, value, value2));
}

// The error code travels in the third field; the second, which carries the frame rate in the queue
// states, is 0 here.
void VideoEncoderPlugin::ReportEncoderError(int32_t error) {
  SendState(kVideoEncoderFailed, 0, error);
}

// Does nothing until a message destination has been set: a negative msg_dest_id_ means none.
// value6 is the 64-bit field, which is why the surface window travels in it.
void VideoEncoderPlugin::SendEvent(uint64_t id, int32_t value1, int32_t value2, int64_t value6) {
  const int32_t destination = msg_dest_id_.load();
  if (!core() || destination < 0) return;
  core()->SendMsg(destination,
                  std::make_shared<ExEventMsg>(id, value1, value2, 0, 0, 0, value6, "", ""));
}

void VideoEncoderPlugin::NotifySurfaceWindow(int64_t window) {
  SendEvent(kEncoderEventSurfaceWindow, 0, 0, window);
}

// Records which kind of encoder is really running and tells the message destination which input
// format suits it. Called from DoInitEnc on the plugin's queue and from the encoder's switch
// event, so what it reads is atomic or locked.
void VideoEncoderPlugin::NotifyRealCodecEncoderUpdate(bool is_hard) {
  std::shared_ptr<EncoderStatistics> statistics;
  {
    // Only the pointer is taken under statistics_mutex_; the record is then changed under its own
    // mutex, so the two locks are never nested here.
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    statistics = statistics_;
  }
  if (statistics) {
    std::lock_guard<std::mutex> lock(statistics->mutex);
    statistics->info.software = is_hard ? 0 : 1;
  }
  const int32_t input_format = input_format_.load();
  VE_LOG(kLogInfo, "NotifyRealCodecEncoderUpdate formate %d is_hard %d", input_format,
         is_hard ? 1 : 0);
  // Pixel buffers are asked for only when a hardware encoder runs and the input was set up as
  // pixel buffers. In all other cases, such as a fallback to software, the answer is I420.
  const int32_t format = is_hard && input_format == kEncoderInputPixelBuffer
                             ? kEncoderInputPixelBuffer
                             : kEncoderInputI420;
  SendEvent(kEncoderEventImplementation, is_hard ? 1 : 0, format, 0);
}

// clock_, when set, replaces the wall clock for enqueue times and for the measuring window.
int64_t VideoEncoderPlugin::NowMs() const { return clock_ ? clock_() : WallClockMs(); }

// Closes the measuring window once more than 1000 ms have passed and returns a copy of the record.
// 60 frames and 4000000 bits in 2000 ms give 30 fps and 2000000 bits per second. Before that, the
// previous measurements are returned and the window keeps filling. The first call only sets the
// starting time.
EncoderRealtimeInfo RefreshEncoderStatistics(EncoderStatistics* statistics, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(statistics->mutex);
  if (statistics->last_refresh_ms == 0) statistics->last_refresh_ms = now_ms;
  const int64_t elapsed = now_ms - statistics->last_refresh_ms;
  EncoderRealtimeInfo& info = statistics->info;
  if (elapsed > 1000) {
    info.measured_frame_rate = static_cast<int32_t>(info.window_frames * 1000.0 / elapsed);
    info.measured_bitrate = static_cast<int64_t>(info.window_bits * 1000.0 / elapsed);
    info.window_frames = 0;
    info.window_bits = 0;
    statistics->last_refresh_ms = now_ms;
  }
  return info;
}

// Gives a default record when no encoder exists. Otherwise this is not a plain read: it can close
// the measuring window, and CheckQueueFull does so on its way too.
EncoderRealtimeInfo VideoEncoderPlugin::GetEncoderRealtimeInfo() {
  std::shared_ptr<EncoderStatistics> statistics;
  {
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    if (!encoder_present_) return EncoderRealtimeInfo();
    statistics = statistics_;
  }
  return RefreshEncoderStatistics(statistics.get(), NowMs());
}

// Sends one message when the queue fills and one when it drains. queue_full_ and the two separate
// limits keep a count that hovers between them from sending messages over and over. The count is
// the one DataProcess stored after its last encoded frame.
void VideoEncoderPlugin::CheckQueueFull() {
  const int32_t fps = GetEncoderRealtimeInfo().measured_frame_rate;
  const int32_t pending = pending_data_tasks_.load();
  if (pending >= kQueueFullCount && !queue_full_.load()) {
    queue_full_ = true;
    VE_LOG(kLogWarning, "queue full, size = %d, fps = %d", pending, fps);
    SendState(kVideoEncoderQueueFull, fps);
  } else if (pending <= kQueueDrainedCount && queue_full_.load()) {
    queue_full_ = false;
    SendState(kVideoEncoderQueueDrained, fps);
  }
}

// Throws away the waiting frames and the monitor's counts, and clears the full flag without
// sending a drained state.
void VideoEncoderPlugin::Flush() {
  GetTaskQueue()->ClearDataTasks();
  if (GetTaskQueue()->monitor()) GetTaskQueue()->monitor()->Reset();
  queue_full_ = false;
}

// Asks the running encoder which implementation it uses now; -1 if it cannot say.
int32_t VideoEncoderPlugin::EncoderImplementation() {
  auto option = std::make_shared<avbase::VideoEncoderOptionBase>(
      avbase::kVideoEncoderOptionImplementation, 0);
  return generic_encoder_->GetOption(option) == 0 ? option->value : -1;
}

// Takes the chain apart from the top. The generic encoder holds raw pointers to encoder_ and
// generic_callback_, which in turn holds one to plugin_callback_, so each user has to go before
// what it points to. The null checks make it harmless to call with no chain or twice.
void VideoEncoderPlugin::TearDownChain() {
  {
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    // Cleared first, so GetEncoderRealtimeInfo answers with a default record from here on.
    encoder_present_ = false;
  }
  if (generic_encoder_) generic_encoder_->Release();
  generic_encoder_.reset();
  if (encoder_) encoder_->Release();
  encoder_.reset();
  generic_callback_.reset();
  plugin_callback_.reset();
}

int32_t VideoEncoderPlugin::DoInitEnc(const VideoEncoderInitReq& request) {
  VE_LOG(kLogDebug, "encoder init");
  // Only logs: an init on top of a running encoder carries on and replaces the chain below.
  if (state_.load() != MORVO_VENCODER_RESET) {
    LogPrintf(kLogHighest, "check", kFile, __LINE__, "CHECK(mState == MORVO_VENCODER_RESET)");
  }
  CheckQueueFull();
  // The key-frame interval divides by the frame rate.
  if (request.frame_rate <= 0) {
    VE_LOG(kLogError, "init encoder failed, invalid frame rate %d", request.frame_rate);
    return kVideoEncoderInitFailed;
  }
  const bool hevc = request.codec == 1;
  avbase::VideoEncoderFormat format;
  format.codec_type = hevc ? avbase::kVideoCodecHevc : avbase::kVideoCodecH264;
  format.specific.h264_profile = hevc ? 0 : 5;
  format.specific.hevc_profile = hevc ? avbase::kHevcProfileMain : 0;
  format.implementation_type =
      request.prefer_software ? avbase::kVideoEncoderSoftware : avbase::kVideoEncoderHardware;
  format.parameters[avbase::kVideoEncoderParamEnableDynamic] = "true";
  // Created before the old chain is touched, so a failure here or at the frame rate check leaves a
  // running encoder as it was.
  std::shared_ptr<avbase::VideoEncoder> encoder = factory_->CreateVideoEncoder(format);
  if (!encoder) {
    VE_LOG(kLogError, "init encoder failed, create encoder failed.");
    return kVideoEncoderInitFailed;
  }
  // A second InitEnc replaces the chain: the old one stops before its callbacks go.
  TearDownChain();
  // A fresh record for each init, so counts and measurements start from zero and nothing from the
  // previous encoder runs into them.
  auto statistics = std::make_shared<EncoderStatistics>();
  statistics->info.target_frame_rate = request.frame_rate;
  statistics->info.target_bitrate = request.bitrate;
  // Needs the plugin to be owned by a shared_ptr already; shared_from_this fails otherwise.
  auto self = std::static_pointer_cast<VideoEncoderPlugin>(shared_from_this());
  plugin_callback_ =
      std::make_shared<VYXVideoEncoderCallback>(self, GetTaskQueue(), statistics, pts_list_);
  // A link made before init is waiting in link_, and the new callback would send nowhere without
  // it.
  plugin_callback_->SetLink(link_);
  // Parameter sets stay in front of each key frame: the RTMP pusher builds its sequence header
  // from them, and drops a key frame that lacks them.
  generic_callback_ = std::make_shared<avbase::GenericVideoEncoderCallback>(
      plugin_callback_.get(), avbase::GenericVideoEncoderCallback::kConvertToLengthPrefixes, 0);
  encoder_ = encoder;
  generic_encoder_ =
      std::make_shared<avbase::GenericEncoder>(encoder_.get(), generic_callback_.get());
  {
    // The pointer and the flag change together, so a reader that sees encoder_present_ set also
    // finds the new record.
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    statistics_ = statistics;
    encoder_present_ = true;
  }

  avbase::VideoEncoderSettings settings;
  settings.width = static_cast<uint16_t>(request.width);
  settings.height = static_cast<uint16_t>(request.height);
  settings.target_bitrate_kbps = static_cast<uint32_t>(request.bitrate);
  settings.max_bitrate_kbps = static_cast<uint32_t>(request.max_bitrate);
  settings.max_framerate = static_cast<uint16_t>(request.frame_rate);
  settings.key_frame_interval =
      KeyFrameIntervalSeconds(request.key_frame_interval, request.frame_rate);
  settings.periodic_key_frames = false;
  settings.key_frame_interval_ms = 0;
  settings.b_frames = request.b_frames;
  settings.thread_count = static_cast<uint8_t>(request.thread_count & 0xFF);
  settings.content_type = 0;
  settings.switch_to_software_in_background = false;
  settings.codec_type = format.codec_type;
  settings.specific = format.specific;
  const int32_t result = generic_encoder_->InitEncode(settings, 1);
  VE_LOG(kLogInfo, "init encoder, ret=%d formate %d ", result, request.input_format);

  auto alignment = std::make_shared<avbase::VideoEncoderOptionBase>(
      avbase::kVideoEncoderOptionWidthAlignment, 0);
  // 16 is used when the encoder does not answer or gives a value that is not positive, which also
  // keeps the modulo below from dividing by zero.
  const int32_t width_alignment =
      generic_encoder_->GetOption(alignment) == 0 && alignment->value > 0 ? alignment->value : 16;
  if (image_filter_) image_filter_->Release();
  image_filter_.reset();
  if (request.width % width_alignment != 0) {
    image_filter_ = std::make_unique<ImageFilter>();
    image_filter_->Init(width_alignment, request.input_format);
  }
  // Stored before the notification below, which reads input_format_ to choose the format it asks
  // for.
  input_format_ = request.input_format;
  input_is_i420_ = request.input_format == kEncoderInputI420;
  NotifyRealCodecEncoderUpdate(EncoderImplementation() == avbase::kVideoEncoderHardware);
  state_ = MORVO_VENCODER_INITED;
  return 0;
}

// Stops the encoder and empties the queue. Without an encoder it reports the state to the host and
// returns the same code.
int32_t VideoEncoderPlugin::DoUnInitEnc() {
  CheckQueueFull();
  if (!generic_encoder_) {
    VE_LOG(kLogError, "VideoEncoderPlugin encoder is not initialized");
    SendState(kVideoEncoderNotInitialised, 0);
    return kVideoEncoderNotInitialised;
  }
  TearDownChain();
  if (image_filter_) image_filter_->Release();
  image_filter_.reset();
  VE_LOG(kLogInfo, "EncoderUnInitReq leave msg %d", pending_data_tasks_.load());
  // Set before the queue is cleared, so that a frame which still gets through is turned away by
  // DataProcess.
  state_ = MORVO_VENCODER_RESET;
  GetTaskQueue()->ClearDataTasks();
  if (GetTaskQueue()->monitor()) GetTaskQueue()->monitor()->Reset();
  VE_LOG(kLogInfo, "EncoderUnInitReq finish leave msg %d", pending_data_tasks_.load());
  return 0;
}

// Changes the bitrate while encoding and keeps the frame rate given at init. Besides the state,
// the encoder pointer is checked as well, and only that second refusal is also sent to the host.
int32_t VideoEncoderPlugin::DoUpdateConfigReq(int32_t bitrate_kbps) {
  if (state_.load() == MORVO_VENCODER_RESET) {
    VE_LOG(kLogError, "updateconfig ,video encoder without init");
    return kVideoEncoderNotInitialised;
  }
  CheckQueueFull();
  if (!generic_encoder_) {
    SendState(kVideoEncoderNotInitialised, 0);
    return kVideoEncoderNotInitialised;
  }
  // A rate below 1 kbps would reach the encoders as 0 or as a wrapped huge value.
  if (bitrate_kbps <= 0) {
    VE_LOG(kLogError, "updateconfig, invalid bitrate %d", bitrate_kbps);
    return avbase::kVideoEncoderErrInvalidArgs;
  }
  int32_t frame_rate;
  {
    // The encoder's callback writes to the same record, so the target values are read and changed
    // under its mutex, which is released before the encoder is called.
    std::lock_guard<std::mutex> lock(statistics_->mutex);
    frame_rate = statistics_->info.target_frame_rate;
    statistics_->info.target_bitrate = bitrate_kbps;
    statistics_->info.first_pts = 0;
  }
  // SetRates takes bits per second: 2500 kbps becomes 2500000.
  const uint32_t bps = static_cast<uint32_t>(bitrate_kbps) * 1000u;
  VE_LOG(kLogDebug, "Encoder set bitrate %d", static_cast<int>(bps));
  return generic_encoder_->SetRates(bps, static_cast<uint32_t>(frame_rate));
}

// Any type other than hardware asks for software. This sets a preference; the switch itself is
// reported later through OnEncoderEvent.
int32_t VideoEncoderPlugin::DoSwitchEncoderType(int32_t type) {
  if (state_.load() == MORVO_VENCODER_RESET) {
    VE_LOG(kLogError, "SwitchEncoderType, but video encoder without init");
    return kVideoEncoderNotInitialised;
  }
  if (!generic_encoder_) {
    VE_LOG(kLogError, "SwitchEncoderType, but generic_encoder_ is null");
    SendState(kVideoEncoderNotInitialised, 0);
    return kVideoEncoderNotInitialised;
  }
  return generic_encoder_->SetOption(std::make_shared<avbase::VideoEncoderOptionBase>(
      avbase::kVideoEncoderOptionPreferredImplementation, type == avbase::kVideoEncoderHardware
                                                              ? avbase::kVideoEncoderHardware
                                                              : avbase::kVideoEncoderSoftware));
}

// Only sets a flag that the next frame to be encoded consumes, so 0 means accepted, not done.
// Several requests before that frame give one key frame.
int32_t VideoEncoderPlugin::DoForceIdr() {
  if (state_.load() == MORVO_VENCODER_INITED && encoder_ && generic_callback_) {
    VE_LOG(kLogInfo, "VideoEncoderPlugin ForceIdr");
    force_key_frame_ = true;
    return 0;
  }
  VE_LOG(kLogError, "force idr, video encoder without init");
  SendState(kVideoEncoderNotInitialised, 0);
  return kVideoEncoderNotInitialised;
}

void VideoEncoderPlugin::SetOutputHeld(bool held) {
  // Asked for as the hold ends, before frames are taken again: set as it began, the request
  // could go to the frame being encoded at that moment, and the frame after the hold would not
  // be a key frame.
  if (!held && output_held_.load()) restart_stream_.store(true);
  // The exchange returns the old value, so repeating the same state logs nothing. A resume without
  // a hold before it asks for no key frame either.
  if (output_held_.exchange(held) != held) {
    VE_LOG(kLogInfo, "video encoder %s", held ? "held: no transport can send" : "resumed");
  }
}

int32_t VideoEncoderPlugin::MsgProcess(const std::shared_ptr<PluginMsg>& msg) {
  VE_LOG(kLogDebug, "plugin a msg process");
  auto event = std::dynamic_pointer_cast<ExEventMsg>(msg);
  if (!event || event->type != kPluginMsgExEvent) return 0;
  if (event->id == kEncoderEventBitrate) {
    // The event carries bits per second, the request takes kbps: 1500000 becomes 1500, while 999
    // becomes 0 and is refused by DoUpdateConfigReq.
    UpdateConfigReq(event->value1 / 1000, event->value2);
  } else if (event->id == kEncoderEventForceIdr) {
    ForceIdr(0);
  }
  return 0;
}

int32_t VideoEncoderPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  VE_LOG(kLogDebug, "plugin a link process");
  if (!link) return 0;
  // There is one destination at a time: a new link takes the place of the old one. It is kept here
  // as well as in the callback so that a later init can pass it on.
  link_ = link;
  if (plugin_callback_) plugin_callback_->SetLink(link);
  // A new destination (a push starting) can decode nothing before a key frame, whatever was
  // encoded before it was linked.
  restart_stream_.store(true);
  return 0;
}

// The encoder keeps running without a link; its packets are still counted, then dropped.
int32_t VideoEncoderPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  VE_LOG(kLogDebug, "plugin a unlink process");
  if (!link) return 0;
  link_.reset();
  if (plugin_callback_) plugin_callback_->SetLink(nullptr);
  return 0;
}

// Turns a plugin frame into the record the encoders take, or returns null when it cannot be used.
// The break paths end at the log line after the switch.
std::shared_ptr<avbase::VideoFrame> VideoEncoderPlugin::ToEncoderFrame(
    const vyx::VideoFrame& source, int32_t implementation) {
  const int32_t w = source.width;
  const int32_t h = source.height;
  switch (source.format) {
    case kEncoderInputPixelBuffer: {
      if (!source.pixelBuffer || w < 1 || h < 1) break;
      auto frame = std::make_shared<avbase::VideoFrame>(source.pixelBuffer, source.dataSize, w, h,
                                                        avbase::kVideoPixelBuffer, source.rotation);
      // Software encoding needs planes in memory, so the buffer is converted to I420. For other
      // implementations the pixel buffer is passed on without a conversion.
      if (implementation != avbase::kVideoEncoderSoftware) return frame;
      std::shared_ptr<avbase::VideoFrame> i420 = avbase::ToI420(*frame);
      if (!i420) {
        VE_LOG(kLogError, "pixel buffer to I420 conversion failed (width=%d, height=%d)", w, h);
        return nullptr;
      }
      i420->rotation_ = source.rotation;
      return i420;
    }
    case kEncoderInputI420: {
      // Every plane row the encoder will read must lie inside the block.
      const int64_t cw = (w + 1) / 2;
      const int64_t ch = (h + 1) / 2;
      const int64_t u_offset = static_cast<int64_t>(w) * h;
      const int64_t v_offset = u_offset + cw * ch;
      // The last row counts only its visible width, not a full stride. At 640x480 a luma stride of
      // 640 ends at 479 * 640 + 640 = 307200 and fits; a stride of 656 ends at 314864, runs into
      // the U plane and is refused.
      if (!source.data || w < 1 || h < 1 || source.strides[0] < w || source.strides[1] < cw ||
          source.strides[2] < cw ||
          (h - 1) * static_cast<int64_t>(source.strides[0]) + w > u_offset ||
          u_offset + (ch - 1) * source.strides[1] + cw > v_offset ||
          v_offset + (ch - 1) * source.strides[2] + cw > source.dataSize) {
        break;
      }
      auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(source.dataSize)));
      if (!block) return nullptr;
      // The whole block is copied, so the plane pointers given to the encoder do not depend on how
      // long the source frame lives.
      std::memcpy(block, source.data, static_cast<size_t>(source.dataSize));
      const int32_t strides[4] = {source.strides[0], source.strides[1], source.strides[2], 0};
      return std::make_shared<avbase::VideoFrame>(block, block, block + u_offset, block + v_offset,
                                                  source.dataSize, strides, w, h,
                                                  avbase::kVideoI420, source.rotation);
    }
    case kEncoderInputTexture:
      return std::make_shared<avbase::VideoFrame>(static_cast<int32_t>(source.textureId), w, h,
                                                  nullptr, avbase::kVideoTexture, source.rotation);
    default:
      break;
  }
  VE_LOG(kLogError, "video encoder received an unusable frame (format=%d, width=%d, height=%d)",
         source.format, w, h);
  return nullptr;
}

// Encodes one frame on the plugin's queue. The checks run from cheap to costly, and a frame
// refused by one of them never reaches the pts list or the encoder.
int32_t VideoEncoderPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                        const std::shared_ptr<PluginLinkInfo>&) {
  if (!data) {
    VE_LOG(kLogError, "video encoder received null data");
    SendState(kVideoEncoderNoData, 0);
    return kVideoEncoderNoData;
  }
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), data->type));
  if (state_.load() == MORVO_VENCODER_RESET) {
    VE_LOG(kLogError, "add video frame without encoder init");
    SendState(kVideoEncoderNotInitialised, 0);
    return kVideoEncoderNotInitialised;
  }
  CheckQueueFull();
  if (!generic_encoder_) {
    VE_LOG(kLogError, "generic_encoder_ is null");
    SendState(kVideoEncoderNotInitialised, 0);
    return kVideoEncoderNotInitialised;
  }
  // Only raw video frames can be encoded; anything else would be read as one.
  auto source = std::dynamic_pointer_cast<vyx::VideoFrame>(data);
  if (!source) {
    VE_LOG(kLogError, "video encoder received data of type %d, not a raw video frame", data->type);
    return kVideoEncoderNoData;
  }
  // Dropped before the conversion and before a pts record is made, so held frames leave nothing
  // behind, and a waiting restart request stays for the first frame after the hold.
  if (output_held_.load()) return 0;
  // The encoders take the runtime's frame record, as the camera gave it: the picture moves back
  // into one, with its pts and the wall-clock times the packets carry to the writer.
  std::shared_ptr<avbase::VideoFrame> frame = ToEncoderFrame(*source, EncoderImplementation());
  if (!frame) return kVideoEncoderNoData;
  frame->pts_ms_ = source->pts / 1000;
  frame->pts_us_ = source->pts;
  // The wall-clock times latency is measured from: capture and the render's end.
  frame->capture_time_ms_ = source->captureTimeMs;
  frame->render_end_ms_ = source->renderEndMs;
  // Has to come before Encode: the output may arrive during that call or on another thread, and
  // OnEncodedImage looks for this pts.
  pts_list_->Add(NowMs(), source->pts);
  if (restart_stream_.exchange(false)) {
    // The stream starts again for its receiver: the key frame is not one the encoders may turn
    // down as too soon after their last, which the receiver never got.
    generic_encoder_->SetOption(std::make_shared<avbase::VideoEncoderOptionBase>(
        avbase::kVideoEncoderOptionStreamRestart, 1));
    force_key_frame_ = true;
  }
  // Serves both ForceIdr and a restarted stream. The flag is cleared at once, so one request makes
  // one key frame.
  const int32_t frame_type =
      force_key_frame_ ? avbase::kVideoFrameRequestKey : avbase::kVideoFrameRequestNormal;
  force_key_frame_ = false;
  const int32_t result = generic_encoder_->Encode(frame, frame_type);
  // A failure is only logged here; the host hears of it through the encoder's error events and
  // ReportEncoderError.
  if (result != 0) {
    VE_LOG(kLogError, "Encode this frame (width=%d, height=%d) failed as ret=%d", frame->width_,
           frame->height_, result);
  }
  notifier.SetState(kConsumeTaken);
  // The count of frames still waiting, kept for the next CheckQueueFull.
  pending_data_tasks_ = GetTaskQueue()->GetDataTaskSize();
  return 0;
}

}  // namespace avcore
