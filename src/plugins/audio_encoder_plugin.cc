/*
 * Runs an audio encoder as a stage between the PCM source and the linked pusher. InitEnc clamps
 * the record, makes an encoder and moves mState to 0; from then on DataProcess hands each frame to
 * the encoder, whose results come back through AudioEncoderCallback, are wrapped as packets and
 * sent down the link. UnInitEnc releases the encoder and returns to the reset state. The control
 * calls hop onto the plugin's queue through RunOnQueue, so they share their state with the data
 * path without a lock.
 */
#include "plugins/audio_encoder_plugin.h"

#include <cstring>

#include "common/pusher_records/audio_encoder_state_rsp.h"
#include "common/pusher_records/packet.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "core/consume_notifier.h"
#include "core/core_errors.h"
#include "core/core_location.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "logging/log_printf.h"
#include "plugins/audio_encoder_factory.h"

#define AE_LOG(sev, ...) \
  LogPrintf(rtc::sev, "AudioEncoderPlugin", "audio_encoder_plugin", __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

constexpr int32_t kAotHeAac = 5;
constexpr int32_t kAotHeAacPs = 29;
constexpr int32_t kBitStreamAdts = 1;
constexpr int64_t kPacketWindowMs = 1000;
// "The level above error": check lines.
constexpr rtc::Severity kLogCheck = static_cast<rtc::Severity>(6);

int64_t WallClockMs() { return rtc::WallClockMicros() / 1000; }

// Only logs: the callers carry on after a failed check.
void LogStateCheck() {
  LogPrintf(kLogCheck, "check", "audio_encoder_plugin", __LINE__,
            "CHECK(mState == MORVO_AENCODER_RESET)");
}

// One row of the clamp: up to `max_rate` Hz, a bitrate of at least `high_from` becomes
// `high_to` and one of at most `low_from` becomes `low_to`.
struct ClampBand {
  int32_t max_rate;
  int32_t high_from, high_to;
  int32_t low_from, low_to;
};

// Rows must stay in ascending max_rate, since ApplyClamp takes the first that fits. At 24000 Hz
// mono, 12000 becomes 11999 and 7999 becomes 8000; anything between is kept.
const ClampBand kMonoHeAac[] = {
    {24000, 12000, 11999, 7999, 8000},
    {32000, 18000, 17999, 11999, 12000},
    {44100, 40000, 40000, 17999, 18000},
};
// In the last row 39999 is raised to 40000, so bitrates from 18000 to 39998 are kept and
// everything above ends at 40000.
const ClampBand kStereoPs[] = {
    {24000, 12000, 11999, 7999, 8000},
    {32000, 18000, 17999, 11999, 12000},
    {44100, 39999, 40000, 17999, 18000},
};
const ClampBand kStereoHeAac[] = {
    {32000, 28000, 27999, 15999, 16000},
    {44100, 64000, 64000, 27999, 28000},
};

template <size_t N>
void ApplyClamp(const ClampBand (&bands)[N], avbase::AudioEncoderConfig* config) {
  // A rate above the last row, such as 48000 with these tables, matches nothing and keeps its
  // bitrate.
  for (const ClampBand& band : bands) {
    if (config->sampleRate > band.max_rate) continue;
    if (config->bitrate >= band.high_from) {
      config->bitrate = band.high_to;
    } else if (config->bitrate <= band.low_from) {
      config->bitrate = band.low_to;
    }
    return;
  }
}

}  // namespace

// Parametric stereo needs two channels, so a mono record of type 29 becomes type 5 and takes the
// mono table: 64000 at 44100 Hz becomes 40000. Other records of type 29 get ADTS whatever their
// channel count, but only two channels have a table.
void ClampHeAacBitrate(avbase::AudioEncoderConfig* config) {
  if (config->aacObjectType == kAotHeAacPs) {
    if (config->channels == 1) {
      config->aacObjectType = kAotHeAac;
      ApplyClamp(kMonoHeAac, config);
      return;
    }
    config->aacBitStreamType = kBitStreamAdts;
    if (config->channels == 2) ApplyClamp(kStereoPs, config);
    return;
  }
  if (config->aacObjectType == kAotHeAac) {
    if (config->channels == 1) ApplyClamp(kMonoHeAac, config);
    if (config->channels == 2) ApplyClamp(kStereoHeAac, config);
  }
}

int AudioEncoderCallback::OnEncodedData(const std::shared_ptr<avbase::EncodedAudioFrame>& frame) {
  if (!frame) return -1;
  auto packet = std::make_shared<AudioPacket>(frame->size_);
  if (frame->size_ > 0) {
    if (!packet->payload || !frame->Data()) return -1;
    std::memcpy(packet->payload, frame->Data(), static_cast<size_t>(frame->size_));
  }
  packet->timestamp = frame->pts_us_;
  packet->kind = frame->payload_kind_ == avbase::EncodedAudioFrame::kPayloadCodecConfig
                     ? kPacketKindAudioConfig
                     : kPacketKindAudio;
  packet->audio_value = config.channels;
  packet->sample_rate = config.sampleRate;
  packet->frame_value = frame->stream_value_;
  packet->codec_tag = kAudioPacketCodecTag;

  const int64_t now = clock();
  // 0 means that no window is open. InitEncOnQueue restores it, so the first packet after a new
  // setup opens a fresh window.
  if (windowStartMs == 0) windowStartMs = now;
  ++packetsInWindow;
  // Packets drive the window, no timer does: one opened at 5000 closes with the first packet at
  // 6000 or later, and that packet still counts in it.
  if (now - windowStartMs >= kPacketWindowMs) {
    windowStartMs = now;
    packetsPerSecond = packetsInWindow;
    packetsInWindow = 0;
  }
  AE_LOG(kLogDebug,
         "fdk-aac encode encoder.cb audio.pkt=%p, type=%d, frame.size=%lu, audio.pkt.fps=%d, "
         "pts=%lld, pkt.out=%d, first.pkt.time=%lld, now=%lld, cb.obj=%p",
         static_cast<void*>(packet.get()), packet->kind, static_cast<unsigned long>(packet->size),
         packetsPerSecond, static_cast<long long>(packet->timestamp), packetsInWindow,
         static_cast<long long>(windowStartMs), static_cast<long long>(now),
         static_cast<void*>(this));
  if (!link) return -1;
  return link->SendData(packet) == 0 ? 0 : -1;
}

int AudioEncoderCallback::OnError(int code) {
  core->SendExternMsg(std::make_shared<AudioEncoderStateRsp>(code));
  return 0;
}

AudioEncoderPlugin::AudioEncoderPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "a_encode", "ae", nullptr, kPluginThreadModeFixed),
      callback(std::make_unique<AudioEncoderCallback>(core, &WallClockMs)) {}

AudioEncoderPlugin::~AudioEncoderPlugin() {
  if (mState != MORVO_AENCODER_RESET) LogStateCheck();
  // Released here too: an engine that dropped the plugin without UnInitEnc would leak it.
  if (encoder) encoder->Release();
  // The encoder was given a raw pointer to the callback, so it must go first.
  encoder.reset();
  callback.reset();
}

void AudioEncoderPlugin::SetClockForTesting(AudioEncoderCallback::ClockMs clock) {
  RunOnQueue("SetClockForTesting", [&] {
    callback->SetClock(clock);
    return 0;
  });
}

// The result stays kErrCoreStopped when the queue does not run the body. Capturing by reference
// relies on InvokeInternal returning only after the body has finished.
int AudioEncoderPlugin::RunOnQueue(const char* name, const std::function<int()>& body) {
  int result = kErrCoreStopped;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION(name), [&] { result = body(); });
  return result;
}

int AudioEncoderPlugin::InitEnc(avbase::AudioEncoderConfig* config) {
  return RunOnQueue("InitEnc", [&] { return InitEncOnQueue(config); });
}

int AudioEncoderPlugin::UnInitEnc(int /*unused*/) {
  return RunOnQueue("UnInitEnc", [&] { return UnInitEncOnQueue(); });
}

int AudioEncoderPlugin::getAudioEncoderInfo(int index) {
  return RunOnQueue("getAudioEncoderInfo", [&] {
    // 32-bit arithmetic that wraps like the engine expects, without signed overflow.
    if (index == 0) return static_cast<int>(static_cast<uint32_t>(bitrate) * 1000u);
    if (index == 1) return static_cast<int>(callback->packetsPerSecond);
    return 0;
  });
}

void AudioEncoderPlugin::SendState(int32_t code) {
  AE_LOG(kLogDebug, "send event msgid %d", code);
  core()->SendExternMsg(std::make_shared<AudioEncoderStateRsp>(code));
}

// Works on the count stored by the last DataProcess. Above 100 it warns on each check, from 100
// down to 2 it stays silent, and at 1 or 0 it sends one all-clear if a warning went out. The gap
// keeps a queue that hovers near the limit from toggling between the two.
void AudioEncoderPlugin::CheckBacklog() {
  if (pendingDataTasks > backlogLimit) {
    backlogWarned = true;
    SendState(kAudioEncoderBacklog);
  } else if (pendingDataTasks <= 1 && backlogWarned) {
    backlogWarned = false;
    SendState(kAudioEncoderBacklogCleared);
  }
}

int AudioEncoderPlugin::InitEncOnQueue(avbase::AudioEncoderConfig* config) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  if (mState != MORVO_AENCODER_RESET) LogStateCheck();
  CheckBacklog();
  if (config) ClampHeAacBitrate(config);
  factory = std::make_shared<avbase::AudioEncoderFactory>(nullptr);
  // A second InitEnc would otherwise drop the first encoder without releasing it.
  if (encoder) encoder->Release();
  encoder = factory->CreateAudioEncoder(config);
  if (!encoder) {
    AE_LOG(kLogError, "init encoder failed, create encoder failed.");
    return kAudioEncoderMissing;
  }
  callback->windowStartMs = 0;
  callback->packetsPerSecond = 0;
  // Set before Init, so anything the encoder reports while starting already has a receiver.
  encoder->SetEncoderHandler(callback.get());
  const int result = encoder->Init(config);
  if (result != 0) {
    AE_LOG(kLogError, "audio encoder=%p init failure=%d, and will release, plugin=%p",
           static_cast<void*>(encoder.get()), result, static_cast<void*>(this));
    encoder->Release();
    encoder.reset();
    return result;
  }
  bitrate = config->bitrate;
  callback->config = *config;
  // 0 is the only state in which DataProcess accepts frames, so it is set once the steps above
  // have succeeded.
  mState = 0;
  AE_LOG(kLogWarning, "audio encoder=%p init success, plugin=%p", static_cast<void*>(encoder.get()),
         static_cast<void*>(this));
  return 0;
}

int AudioEncoderPlugin::UnInitEncOnQueue() {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  CheckBacklog();
  if (!encoder) {
    AE_LOG(kLogError, "audio encoder plugin uninit, failed to uninit audio encoder");
    SendState(avbase::kAudioEncoderErrNoEncoder);
    return avbase::kAudioEncoderErrNoEncoder;
  }
  encoder->Release();
  encoder.reset();
  mState = MORVO_AENCODER_RESET;
  AE_LOG(kLogWarning, "audio encoder plugin uninit encoder, left.msg=%d", pendingDataTasks);
  return 0;
}

int32_t AudioEncoderPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                        const std::shared_ptr<PluginLinkInfo>& /*link*/) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  // Casting a null pointer gives null, so missing data and data of a wrong type end in the same
  // branch.
  auto audio = std::dynamic_pointer_cast<vyx::VYXAudioFrame>(data);
  if (!audio || !audio->frame) {
    AE_LOG(kLogError, "data process failure, invalid param, data=%p",
           static_cast<void*>(data.get()));
    SendState(kAudioEncoderInvalidData);
    return kAudioEncoderInvalidData;
  }
  // Created before the state checks so that a frame refused below is reported to the queue's
  // monitor as not taken.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), data->type));
  if (mState != 0) {
    SendState(avbase::kAudioEncoderErrNoEncoder);
    return avbase::kAudioEncoderErrNoEncoder;
  }
  // An InitEnc that fails after a successful one leaves mState at 0 with no encoder, so the
  // pointer needs its own check.
  if (!encoder) return kAudioEncoderMissing;
  CheckBacklog();
  const avbase::AudioFrame& frame = *audio->frame;
  AE_LOG(kLogDebug, "data process, add audio frame=%p, data=%p, size=%d, pts=%lld",
         static_cast<const void*>(&frame), static_cast<void*>(frame.Data()), frame.size_,
         static_cast<long long>(frame.timestamp1_us_));
  // Marked before encoding, so a frame the encoder rejects still counts as taken.
  notifier.SetState(kConsumeTaken);
  // Stored after CheckBacklog has run, so this size is judged by the next call and a warning comes
  // one frame later.
  pendingDataTasks = GetTaskQueue()->GetDataTaskSize();
  const int result = encoder->EncodeBuffer(&frame);
  // Any non-zero result is a failure: the AAC encoder's failure codes are positive.
  if (result != 0) {
    AE_LOG(kLogError, "encoder failed ret %d", result);
    SendState(result);
    return result;
  }
  return 0;
}

int32_t AudioEncoderPlugin::MsgProcess(const std::shared_ptr<PluginMsg>& /*msg*/) {
  AE_LOG(kLogDebug, "plugin a msg process");
  return 0;
}

int32_t AudioEncoderPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& new_link) {
  AE_LOG(kLogInfo, "plugin a link process");
  if (new_link) {
    link = new_link;
    // The callback sends through its own copy, so both pointers have to change together.
    callback->link = new_link;
  }
  return 0;
}

int32_t AudioEncoderPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& old_link) {
  AE_LOG(kLogInfo, "plugin a unlink process");
  // Any non-null link clears the stored one; the two are not compared.
  if (old_link) {
    link.reset();
    callback->link.reset();
  }
  return 0;
}

}  // namespace avcore
