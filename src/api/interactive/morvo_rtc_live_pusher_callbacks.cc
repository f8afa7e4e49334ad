// The proxy's notices to the interactive pusher, the host calls and reports they make, the
// report routines and the reconnect countdown.
#include <cstdio>

#include "api/interactive/morvo_rtc_live_pusher.h"
#include "api/interactive/morvo_rtc_live_pusher_log.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "api/services/morvo_live_pusher_hardware_info.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/video/pixel_buffer.h"

namespace {

// Passes the notices that reach the interactive pusher on to the host's delegates and sends the
// matching event and error reports. A notice that changes the push status sets it first; the
// delegate is then loaded inside Deliver and called with the weak pusher and the converted data,
// or skipped when none is set. Several bodies capture locals by reference and the results are read
// right after the call, so this code depends on Deliver having finished the body when it returns.
// Push size, push URL and countdown timer are shared between calls, each under its own mutex.
constexpr int64_t kCountDownIntervalMs = 1000;
// The counter starts here and loses one per tick: ticks one to five take it from 5 to 0, and the
// sixth finds 0 and ends the countdown. The timer therefore fires once more than this number.
constexpr int32_t kCountDownTicks = 5;

}  // namespace

void MorvoRTCLivePusher::onPreviewStarted() {
  // The status changes before the host hears of it, so a host that calls back into the pusher from
  // its delegate meets the new state.
  pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
  Deliver([this] {
    if (auto* d = info_delegate_.load()) d->onPreviewStarted(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::onFirstFramePreviewed() {
  Deliver([this] {
    if (auto* d = info_delegate_.load()) d->onFirstFramePreviewed(weak_live_pusher_.load());
  });
}

// The exchange sets the flag and reads its old value in one step, so of two notices arriving
// together just one goes on to change the status, tell the host and send the report. A later push
// is announced only after the flag has been cleared again.
void MorvoRTCLivePusher::onPushStarted() {
  // Only the first report of a push counts.
  if (is_call_back_push_success_.exchange(true)) return;
  pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  Deliver([this] {
    if (auto* d = info_delegate_.load()) d->onPushStarted(weak_live_pusher_.load());
  });
  Report(kPusherReportEvent, {{"value", "startPushSuccess"}});
}

void MorvoRTCLivePusher::onPushStoped() {
  // Ending a push falls back to previewing rather than to an idle state.
  pusherTypeChangedWithStatus(MorvoLivePushStatusPreviewing);
  Deliver([this] {
    if (auto* d = info_delegate_.load()) d->onPushStoped(weak_live_pusher_.load());
  });
  Report(kPusherReportEvent, {{"value", "stopPushSuccess"}});
}

// A failed push goes to the network delegate, while onError goes to the error delegate. Neither
// changes the push status or sends a report of its own.
void MorvoRTCLivePusher::onPushFailed(int32_t code, const std::string& message) {
  Deliver([&] {
    if (auto* d = network_delegate_.load()) {
      d->onConnectFail(weak_live_pusher_.load(), MorvoLivePushError{code, message});
    }
  });
}

void MorvoRTCLivePusher::onUpdateLiveMixTranscodingConfig(bool, const std::string&) {
  // The Pusher API's info delegate has no mixed-stream notice; nothing to tell the host.
}

void MorvoRTCLivePusher::onPushStatistics(QivRtcChannelStats stats,
                                          const std::shared_ptr<QivRtcLocalAudioStats>& audio,
                                          const std::shared_ptr<QivRtcLocalVideoStats>& video) {
  Deliver([&] {
    MorvoLivePusherInfoDelegate* d = info_delegate_.load();
    // Leaving here without a delegate also saves the CPU and memory readings below.
    if (!d) return;
    MorvoLivePushStatsInfo info;
    info.CPUHold = MorvoLivePusherHardwareInfo::getCurrentCPU();
    info.memoryHold = MorvoLivePusherHardwareInfo::getCurrentMemoryUsed();
    MorvoSize size;
    {
      // setResolution writes push_size_ under the same mutex. Copying it out keeps width and
      // height from the same setting and frees the lock before the host is called.
      std::lock_guard<std::mutex> lock(push_size_mu_);
      size = push_size_;
    }
    info.videoWidth = static_cast<int32_t>(size.width);
    info.videoHeight = static_cast<uint64_t>(size.height);
    // Either stats pointer may be null, for instance the video one in a push without video; the
    // fields of that half then keep the values the info object was created with.
    if (video) {
      info.videoCaptureFps = static_cast<int32_t>(video->capture_fps);
      info.videoEncodedBitrate = static_cast<int32_t>(video->actual_encode_bitrate);
      info.videoEncodedFps = static_cast<int32_t>(video->encode_fps);
      info.videoUploadBitrate = static_cast<int32_t>(video->sent_bitrate);
      info.videoUploadFps = static_cast<int32_t>(video->sent_fps);
    }
    if (audio) {
      info.channel = static_cast<int32_t>(audio->num_channel);
      info.audioSampleRate = static_cast<int32_t>(audio->sent_samplerate);
      info.audioUploadBitrate = static_cast<int32_t>(audio->sent_bitrate);
    }
    info.publishType = 2;
    info.totalTimeOfUploading = static_cast<uint64_t>(stats.v8);
    info.totalSizeOfUploadedPackets = static_cast<uint64_t>(stats.v4);
    info.rtt = static_cast<int32_t>(static_cast<uint32_t>(stats.v17));
    info.videoLostRate = static_cast<int32_t>(static_cast<uint32_t>(stats.v14));
    d->onPushStatistics(weak_live_pusher_.load(), &info);
  });
}

void MorvoRTCLivePusher::onError(int32_t code, const std::string& message) {
  Deliver([&] {
    if (auto* d = error_delegate_.load()) {
      d->onSDKError(weak_live_pusher_.load(), MorvoLivePushError{code, message});
    }
  });
}

void MorvoRTCLivePusher::onNetworkPoor() {
  // The network notices report before they call the host, so the report goes out even when no
  // network delegate is set.
  Report(kPusherReportEvent, {{"value", "networkPoor"}});
  Deliver([this] {
    if (auto* d = network_delegate_.load()) d->onNetworkPoor(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::onConnectRecovery() {
  Report(kPusherReportEvent, {{"value", "networkRecovery"}});
  Deliver([this] {
    if (auto* d = network_delegate_.load()) d->onConnectRecovery(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::onReconnectStart() {
  Report(kPusherReportEvent, {{"value", "reconnectStart"}});
  Deliver([this] {
    if (auto* d = network_delegate_.load()) d->onReconnectStart(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::onReconnectSuccess() {
  Report(kPusherReportEvent, {{"value", "reconnectSuccess"}});
  Deliver([this] {
    if (auto* d = network_delegate_.load()) d->onReconnectSuccess(weak_live_pusher_.load());
  });
}

void MorvoRTCLivePusher::onConnectionLost() {
  // Sent under the error report name, unlike the other network notices, which count as events.
  Report(kPusherReportError, {{"value", "connectionLost"}});
  Deliver([this] {
    if (auto* d = network_delegate_.load()) d->onConnectionLost(weak_live_pusher_.load());
  });
}

// Asks the host for a new push URL and reconnects with it. The host is called before url_mu_ is
// taken, so a delegate that calls back into the pusher does not meet a lock this thread already
// holds.
void MorvoRTCLivePusher::onPushURLAuthenticationOverdue() {
  std::string fresh;
  Deliver([&] {
    if (auto* d = network_delegate_.load()) {
      fresh = d->onPushURLAuthenticationOverdue(weak_live_pusher_.load());
    }
  });
  // Empty covers both a missing delegate and a host that has no new URL to give; the current URL
  // then stays and no reconnect starts.
  if (fresh.empty()) return;
  {
    std::lock_guard<std::mutex> lock(url_mu_);
    // Reconnecting with the URL that has just been reported as overdue would gain nothing, so an
    // unchanged answer ends here.
    if (fresh == current_url_) return;
    current_url_ = fresh;
  }
  // Runs after the lock is released: std::mutex is not recursive, so a reconnect that reads
  // current_url_ under url_mu_ on this thread would otherwise deadlock.
  reconnectPushAsync();
}

void MorvoRTCLivePusher::onCustomFilterCreateContext(void* context) {
  Deliver([&] {
    if (auto* d = custom_filter_delegate_.load()) d->onCreate(weak_live_pusher_.load(), context);
  });
}

int32_t MorvoRTCLivePusher::onCustomFilterProcess(int32_t texture, int32_t width, int32_t height,
                                                  int64_t) {
  // Without a delegate the input texture goes back unchanged, so the picture passes through
  // unfiltered.
  int32_t result = texture;
  Deliver([&] {
    if (auto* d = custom_filter_delegate_.load()) {
      result = d->onProcess(weak_live_pusher_.load(), texture, width, height, 0);
    }
  });
  return result;
}

void MorvoRTCLivePusher::onCustomFilterDestory() {
  Deliver([this] {
    if (auto* d = custom_filter_delegate_.load()) d->onDestory(weak_live_pusher_.load());
  });
}

int64_t MorvoRTCLivePusher::onDetectorProcess(int64_t data, int32_t w, int32_t h, int32_t rotation,
                                              int32_t format, int64_t) {
  Deliver([&] {
    if (auto* d = custom_detector_delegate_.load()) {
      d->onDetectorProcess(weak_live_pusher_.load(), data, w, h, rotation, format, 0);
    }
  });
  // The detector only looks at the data; the host's answer is not collected and the caller gets 0
  // in all cases.
  return 0;
}

// Offers a captured picture to the custom filter delegate and returns the host's answer. False
// comes back when the sample has no picture object, even if it carries plane addresses, and when
// no delegate is set.
bool MorvoRTCLivePusher::onCaptureVideoSample(const QivRtcVideoDataSample& s) {
  if (!s.pixelBuffer) return false;
  bool used = false;
  Deliver([&] {
    MorvoLivePusherCustomFilterDelegate* d = custom_filter_delegate_.load();
    if (!d) return;
    MorvoLiveVideoDataSample sample;
    // The host's format numbers differ from the engine's: an engine format of 0 reaches the host
    // as 3.
    sample.format = convertFormRtcVideoFormat(s.format);
    sample.type = s.type;
    sample.dataPtr = s.dataPtr;
    sample.dataYPtr = s.dataYPtr;
    sample.dataUPtr = s.dataUPtr;
    sample.dataVPtr = s.dataVPtr;
    sample.dataLength = s.dataLength;
    sample.strideY = s.strideY;
    sample.strideU = s.strideU;
    sample.strideV = s.strideV;
    sample.stride = s.stride;
    sample.height = s.height;
    sample.width = s.width;
    sample.rotation = s.rotation;
    sample.timeStamp = s.timeStamp;
    sample.encodeCostMs = s.encodeCostMs;
    // The host sees planes, not the picture object: a sample that came as a picture only gets
    // its planes' addresses, valid while it stays locked for the call.
    auto* image = static_cast<platform::PixelBuffer*>(s.pixelBuffer);
    // The order of the tests matters: the lock is tried only when the sample brought neither
    // address, and the flag is true only if the lock succeeded. If locking fails, the host still
    // gets the sample, with both of those addresses 0.
    const bool planes_from_image =
        sample.dataYPtr == 0 && sample.dataPtr == 0 &&
        image->Lock(platform::kPixelBufferLockReadWrite) == platform::kPixelBufferOk;
    if (planes_from_image) {
      auto address = [&](int plane) {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(image->BaseAddress(plane)));
      };
      auto stride = [&](int plane) { return static_cast<int32_t>(image->BytesPerRow(plane)); };
      // Size and strides are taken from the picture together with the addresses, because rows may
      // be padded and the host must step by the picture's own bytes per row.
      sample.width = image->Width();
      sample.height = image->Height();
      sample.dataPtr = address(0);
      sample.dataYPtr = address(0);
      sample.dataUPtr = address(1);
      sample.dataVPtr = address(2);
      sample.strideY = stride(0);
      sample.strideU = stride(1);
      sample.strideV = stride(2);
      sample.stride = stride(0);
      // The length is that of the whole picture, not of plane 0, whose address dataPtr holds.
      sample.dataLength = static_cast<int64_t>(image->DataSize());
    }
    used = d->onProcessVideoSampleBuffer(weak_live_pusher_.load(), sample);
    // Must come after the host call and use the same flags as the lock. After it the plane
    // addresses are no longer valid, so the host must not keep them.
    if (planes_from_image) image->Unlock(platform::kPixelBufferLockReadWrite);
  });
  return used;
}

void MorvoRTCLivePusher::onSnapshotComplete(const std::shared_ptr<QivRtcImage>& image) {
  // A snapshot without an image is dropped and the host gets no notice of it.
  if (!image) return;
  Deliver([&] {
    MorvoLivePusherSnapshotDelegate* d = snapshot_delegate_.load();
    if (!d) return;
    MorvoImage picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.bytesPerRow = image->bytesPerRow;
    picture.pixels = image->pixels;
    d->onSnapshot(weak_live_pusher_.load(), picture);
  });
}

bool MorvoRTCLivePusher::onCapturedAudioFrame(const QivRtcAudioFrame& frame) {
  Deliver([&] {
    MorvoLivePusherAudioSampleDelegate* d = audio_sample_delegate_.load();
    if (!d) return;
    MorvoLivePusherAudioDataSample sample;
    sample.numOfSamples = frame.numOfSamples;
    sample.bytesPerSample = frame.bytesPerSample;
    sample.numOfChannels = frame.numOfChannels;
    sample.samplesPerSec = frame.samplesPerSec;
    sample.dataPtr = frame.dataPtr;
    d->onAudioSampleCallback(weak_live_pusher_.load(), sample);
  });
  // True is returned with or without a delegate; the host cannot turn a frame down.
  return true;
}

// ---- report routines ----

void MorvoRTCLivePusher::sendBitrateChangeReportWithBefore(int32_t before, int32_t after) {
  // Interactive mode has no push statistics: the current values read 0.
  Report(kPusherReportEvent, {{"value", "adjustBitrate"},
                              {"oldEncodeBitrate", std::to_string(before / 1000)},
                              {"newEncodeBitrate", std::to_string(after / 1000)},
                              {"currentEncodeBitrate", "0"},
                              {"currentUploadBitrate", "0"},
                              {"lastSocketBufferingSize", "0"},
                              {"lastSocketSendTime", "0"}});
}

// Reports the settings a push starts with. Camera, flash, mirrors and watermark count come from
// the pusher's own members, which follow the setters during use; the rest comes from config_.
void MorvoRTCLivePusher::sendStartPushReportAudioDuration(int32_t audio_duration,
                                                          int32_t video_duration) {
  const MorvoLivePushConfig& c = *config_;
  int64_t init = c.initialVideoBitrate(), max = c.targetVideoBitrate(), min = c.minVideoBitrate();
  // The two preset modes report fixed bitrates in place of the configured ones. In quality-first
  // mode the report says 1000, 1200 and 600 whatever config_ holds; in other modes the configured
  // three stand.
  if (c.qualityMode == MorvoLivePushQualityModeQualityFirst) {
    init = 1000, max = 1200, min = 600;
  } else if (c.qualityMode == MorvoLivePushQualityModeSmoothFirst) {
    init = 800, max = 1000, min = 300;
  }
  char interval[32];
  // %g drops trailing zeros, so an interval of 1000.0 is written as "1000".
  snprintf(interval, sizeof(interval), "%g", c.connectRetryInterval);
  char timeout[32];
  // Interval times count, divided by 1000: an interval of 1000 with 5 retries gives "5".
  snprintf(timeout, sizeof(timeout), "%g", c.connectRetryInterval * c.connectRetryCount / 1000);
  // The value spellings are mixed and whoever reads the report depends on them: audioOnly and
  // pushMirror use 1 and 0, flash and previewMirror use true and false. An encoder mode of 0 is
  // written as "1", and any other as "0".
  Report(kPusherReportEvent, {{"value", "pushConfigInfo"},
                              {"audioUploadTime", std::to_string(audio_duration)},
                              {"videoUploadTime", std::to_string(video_duration)},
                              {"resolution", getResolutionSting(c.resolution())},
                              {"audioChannel", c.audioChannel == 1 ? "single" : "dual"},
                              {"audioOnly", c.audioOnly ? "1" : "0"},
                              {"videoEncoderMode", c.videoEncoderMode == 0 ? "1" : "0"},
                              {"pushMirror", is_push_mirror_ ? "1" : "0"},
                              {"fps", std::to_string(c.fps)},
                              {"initVideoBitrate", std::to_string(init)},
                              {"maxVideoBitrate", std::to_string(max)},
                              {"minVideoBitrate", std::to_string(min)},
                              {"audioSampleRate", std::to_string(c.audioSampleRate)},
                              {"orientation", std::to_string(c.orientation)},
                              {"cameraType", std::to_string(camera_type_)},
                              {"flash", flash_ ? "true" : "false"},
                              {"connectRetryCount", std::to_string(c.connectRetryCount)},
                              {"connectRetryInterval", interval},
                              {"previewMirror", is_preview_mirror_ ? "true" : "false"},
                              {"gop", std::to_string(c.videoEncodeGop)},
                              {"uploadTimeout", timeout},
                              {"watermark", std::to_string(watermark_count_)}});
}

void MorvoRTCLivePusher::sendErrorReport(int32_t code, const std::string& description) {
  Report(kPusherReportError, {{"value", "sdkError"},
                              {"errCode", std::to_string(code)},
                              {"errMsg", description},
                              {"totalUploadSize", "0"},
                              {"totalTime", "0"}});
}

// Starts a new countdown, first ending one that still runs. The counter is held jointly by the
// timer's closure and count_down_, so it also serves as the identity of this countdown.
void MorvoRTCLivePusher::sendReconnectInfoDelegate() {
  destoryCountDownTimer();
  auto counter = std::make_shared<std::atomic<int32_t>>(kCountDownTicks);
  // Held while the timer is created and stored, so a final tick, which takes the same lock, cannot
  // look at count_down_timer_ before it is set.
  std::lock_guard<std::mutex> lock(timer_mu_);
  count_down_ = counter;
  count_down_timer_ = timer_factory_(kCountDownIntervalMs, [this, counter] {
    if (counter->load() > 0) {
      counter->fetch_sub(1);
      return;
    }
    // The sixth tick, five seconds after the start: the countdown ends here.
    std::unique_ptr<MorvoRepeatingTimer> self;
    {
      std::lock_guard<std::mutex> lock(timer_mu_);
      // A countdown that was cancelled or replaced while this tick waited for the lock no longer
      // matches. Without the test, an old tick would take away the new countdown's timer and
      // notify the host early.
      if (count_down_ != counter) return;
      self = std::move(count_down_timer_);
      count_down_.reset();
    }
    self.reset();
    Deliver([this] {
      if (auto* d = network_delegate_.load()) d->onReconnectSuccess(weak_live_pusher_.load());
    });
  });
}

// The timer is moved out under the lock and destroyed after it. If its destructor waits for a
// running tick, and that tick wants timer_mu_, destroying it inside the lock would deadlock. With
// no timer running this does nothing.
void MorvoRTCLivePusher::destoryCountDownTimer() {
  std::unique_ptr<MorvoRepeatingTimer> timer;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    timer = std::move(count_down_timer_);
    count_down_.reset();
  }
  timer.reset();
}
