// Mixed streams laid over a push: pictures the host feeds frame by frame, which the render plugin
// composes into the output at a rectangle, and PCM sources, which the audio process plugin mixes
// into the pushed sound. Every mixed picture enters through the one custom video plugin (the
// holder stream mode uses too); video streams are known by the render's view id, audio streams
// by the mixer's source id. All on the caller's thread.
#include <cstdlib>
#include <memory>

#include "common/pusher_records/custom_video_frame.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::EngineLog;

constexpr int kMixVideoLine = 4700;
constexpr int kMixAudioLine = 4900;
constexpr int32_t kSourceApplication = 2;
constexpr int32_t kPcm16 = 1;

bool IsTextureFormat(int32_t format) {
  return format == avcore::kImageFormatTexture2D || format == avcore::kImageFormatTextureOES;
}

}  // namespace

int32_t NativeLivePusher::AddMixVideoStream(avcore::CustomVideoStreamInfo request) {
  EngineLog(rtc::kLogInfo, kMixVideoLine,
            "AddMixVideoStream width=%d, height=%d, stride=%d, fps=%d, format=%d, rotation=%d, "
            "mix x=%f, y=%f, w=%f, h=%f, adjust=%d",
            request.width, request.height, request.stride, request.fps, request.format,
            request.rotation, request.x, request.y, request.w, request.h, request.adjust ? 1 : 0);
  if (!initialized_ || !video_render_ || state_ != kStatePreviewing) {
    EngineLog(rtc::kLogError, kMixVideoLine, "AddMixVideoStream return invalid state");
    return kErrInvalidState;
  }
  if (config_->audioOnly) return kErrInvalidState;
  if (!custom_video_) {
    MakePlugin(&custom_video_, avcore::kCustomVideoPluginId);
    const int32_t linked = micro_core_.LinkSourceDest(custom_video_, video_render_, nullptr);
    if (linked != 0) {
      EngineLog(rtc::kLogError, kMixVideoLine, "AddMixVideoStream link custom video failed %d",
                linked);
      return linked;
    }
  }
  uint32_t texture = 0;
  const bool has_texture = IsTextureFormat(request.format) &&
                           video_render_->CreateTexture(request.format, &texture) == 0;
  avcore::MixFlowDesc view;
  view.texture = has_texture ? static_cast<int32_t>(texture) : -1;
  view.format = request.format;
  view.sourceWidth = request.width;
  view.sourceHeight = request.height;
  view.x = request.x;
  view.y = request.y;
  view.width = request.w;
  view.height = request.h;
  view.keepAspectFromWidth = request.adjust;
  int32_t video_id = -1;
  const int32_t created = video_render_->CreateRenderMixFlowView(&view, &video_id);
  if (created < 0) {
    // The texture would otherwise stay allocated with nothing to name it.
    if (has_texture) video_render_->DestroyTexture(texture);
    EngineLog(rtc::kLogError, kMixVideoLine, "AddMixVideoStream() result %d", created);
    return created;
  }
  // Kept per view, so that the removal releases the texture the engine made; without a view
  // nothing could release it later.
  if (video_id >= 0) mix_video_ids_.insert(video_id);
  if (has_texture && video_id >= 0) {
    mix_textures_[video_id] = texture;
  } else if (has_texture) {
    video_render_->DestroyTexture(texture);
  }
  avcore::MixFlowVisibleReq visible;
  visible.visible = true;
  visible.viewId = video_id;
  visible.x = request.x;
  visible.y = request.y;
  visible.width = request.w;
  visible.height = request.h;
  video_render_->MixFlowVisible(&visible);
  const int32_t result = custom_video_->InitReq(video_id, request);
  EngineLog(rtc::kLogVerbose, kMixVideoLine, "AddMixVideoStream video_id %d, result %d", video_id,
            result);
  return video_id;
}

void NativeLivePusher::InputMixVideoStreamData(int32_t video_id, uint8_t* data, int32_t size,
                                               int64_t pts, int32_t width, int32_t height,
                                               int32_t stride, int32_t rotation) {
  if (!initialized_ || !custom_video_ || state_ != kStatePreviewing) {
    EngineLog(rtc::kLogError, kMixVideoLine, "InputMixVideoStreamData return invalid state");
    std::free(data);
    return;
  }
  const bool no_render = !video_render_;
  if (config_->audioOnly ||
      (no_render && std::make_pair(width, height) != EncodingSize())) {
    std::free(data);
    return;
  }
  stream_input_.SendHostVideo(video_id, data, size, pts, width, height, stride, rotation);
}

int32_t NativeLivePusher::MixVideoChangePosition(int32_t video_id, float x, float y, float w,
                                                 float h) {
  EngineLog(rtc::kLogInfo, kMixVideoLine, "MixVideoChangePosition vid=%d, x=%f, y=%f, w=%f, h=%f",
            video_id, x, y, w, h);
  if (!initialized_ || state_ != kStatePreviewing || !video_render_) {
    EngineLog(rtc::kLogWarning, kMixVideoLine, "MixVideoChangePosition return invalid param");
    return kErrInvalidState;
  }
  if (config_->audioOnly) return kErrInvalidState;
  const int32_t result = video_render_->MixFlowPosChange(video_id, x, y, w, h);
  EngineLog(rtc::kLogVerbose, kMixVideoLine, "MixVideoChangePosition return %d", result);
  return result;
}

int32_t NativeLivePusher::MixVideoMirror(int32_t video_id, bool mirror) {
  EngineLog(rtc::kLogInfo, kMixVideoLine, "MixVideoMirror vid=%d, mirror=%d", video_id,
            mirror ? 1 : 0);
  if (!initialized_ || (state_ != kStateInitialized && state_ != kStatePreviewing)) {
    EngineLog(rtc::kLogWarning, kMixVideoLine, "MixVideoMirror return invalid param");
    return kErrInvalidState;
  }
  if (config_->audioOnly) return kErrInvalidState;
  const int32_t result = video_render_ ? video_render_->MixFlowMirror(video_id) : 0;
  EngineLog(rtc::kLogVerbose, kMixVideoLine, "MixVideoMirror() return %d", result);
  return result;
}

void NativeLivePusher::RemoveMixVideoStream(int32_t video_id) {
  EngineLog(rtc::kLogInfo, kMixVideoLine, "RemoveMixVideoStream handler=%d", video_id);
  if (!initialized_ || !custom_video_ || !video_render_) {
    EngineLog(rtc::kLogWarning, kMixVideoLine, "RemoveMixVideoStream return invalid state");
    return;
  }
  if (config_->audioOnly) return;
  // Any other id names a stream the host did not add (0 is stream mode's main picture, others
  // the camera's or a watermark's view): removing it would end that picture for good.
  if (mix_video_ids_.erase(video_id) == 0) {
    EngineLog(rtc::kLogWarning, kMixVideoLine, "RemoveMixVideoStream return unknown stream");
    return;
  }
  const int32_t host_texture = custom_video_->GetTextureId(video_id);
  if (host_texture > 0) video_render_->DestroyTexture(static_cast<uint32_t>(host_texture));
  const auto made = mix_textures_.find(video_id);
  if (made != mix_textures_.end()) {
    // The host's texture id may name the one the engine made: released once.
    if (static_cast<int64_t>(made->second) != host_texture) {
      video_render_->DestroyTexture(made->second);
    }
    mix_textures_.erase(made);
  }
  video_render_->DestroyRenderMixFlowView(video_id);
  const int32_t result = custom_video_->UnInitReq(video_id);
  EngineLog(rtc::kLogVerbose, kMixVideoLine, "RemoveMixVideoStream result %d", result);
}

int32_t NativeLivePusher::AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) {
  EngineLog(rtc::kLogInfo, kMixAudioLine, "AddMixAudioStream Sample=%d, Channel=%d, Format=%d",
            sample_rate, channels, format);
  if (!initialized_ || state_ != kStatePreviewing || !audio_process_) {
    EngineLog(rtc::kLogWarning, kMixAudioLine, "AddMixAudioStream return invalid param");
    return kErrInvalidState;
  }
  if (format != kPcm16 || config_->videoOnly) return kErrInvalidState;
  const int32_t source = audio_process_->AddAudioSource(kSourceApplication, config_->audioScene);
  mix_audio_streams_[source] = MixAudioFormat{sample_rate, channels};
  EngineLog(rtc::kLogVerbose, kMixAudioLine, "AddMixAudioStream ssrc %d", source);
  return source;
}

bool NativeLivePusher::InputMixAudioStreamData(int32_t source_id, int16_t* samples, int32_t size,
                                               int64_t pts) {
  if (!initialized_ || state_ != kStatePreviewing) {
    EngineLog(rtc::kLogError, kMixAudioLine, "InputMixAudioStreamData return invalid state");
    std::free(samples);
    return false;
  }
  const auto stream = mix_audio_streams_.find(source_id);
  if (config_->videoOnly || stream == mix_audio_streams_.end()) {
    std::free(samples);
    return false;
  }
  const MixAudioFormat& format = stream->second;
  const int32_t per_channel = format.channels < 1 ? 0 : size / 2 / format.channels;
  auto audio = std::make_shared<avbase::AudioFrame>(
      reinterpret_cast<uint8_t*>(samples), size, avbase::kAudioFormatS16, format.channels,
      format.sample_rate, per_channel, source_id, pts, pts, pts);
  // Refused, the block goes with the frame.
  return micro_core_.SendData(audio_process_, std::make_shared<vyx::VYXAudioFrame>(audio)) == 0;
}

void NativeLivePusher::RemoveMixAudioStream(int32_t source_id) {
  EngineLog(rtc::kLogInfo, kMixAudioLine, "RemoveMixAudioStream ssrc=%d", source_id);
  if (!initialized_ || state_ != kStatePreviewing || !audio_process_) {
    EngineLog(rtc::kLogWarning, kMixAudioLine, "RemoveMixAudioStream() return invalid param");
    return;
  }
  if (config_->videoOnly) return;
  // Any other id is a source the host did not add (the microphone, stream mode's own sound):
  // removing it would silence the push.
  const auto stream = mix_audio_streams_.find(source_id);
  if (stream == mix_audio_streams_.end()) {
    EngineLog(rtc::kLogWarning, kMixAudioLine, "RemoveMixAudioStream return unknown source");
    return;
  }
  audio_process_->RemoveAudioSource(source_id);
  mix_audio_streams_.erase(stream);
  EngineLog(rtc::kLogVerbose, kMixAudioLine, "RemoveMixAudioStream");
}

}  // namespace engine
