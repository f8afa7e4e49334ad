#include "plugins/video_encoder_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "common/pusher_records/media_frame.h"
#include "common/pusher_records/packet.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/video/video_encoder/encoder_adapter_helpers.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/compression_test_support.h"
#include "plugins/plugin_test_util.h"
#include "testing/reconstruction_recorder/reconstruction_recorder.h"

namespace avcore {
namespace {

using testing_util::LogLines;
using testing_util::SinkPlugin;

constexpr int kWidth = 160;
constexpr int kHeight = 96;

// Keeps the event messages sent to it.
class MsgSink : public SinkPlugin {
 public:
  MsgSink(MicroCoreHandler* core, int32_t id) : SinkPlugin(core, id) {}
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override {
    if (auto event = std::dynamic_pointer_cast<ExEventMsg>(msg)) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(
          {static_cast<int64_t>(event->id), event->value1, event->value2, event->value6});
    }
    return 0;
  }
  std::vector<std::vector<int64_t>> Events() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int64_t>> events_;
};

std::shared_ptr<vyx::VideoFrame> I420Frame(int index) {
  const int32_t strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(kWidth, kHeight, strides, kImageFormatI420,
                                                 40000ll * (index + 1), 0);
  for (int i = 0; i < frame->dataSize; ++i) {
    frame->data[i] = static_cast<uint8_t>(i < kWidth * kHeight ? (i + 3 * index) & 0xFF : 128);
  }
  return frame;
}

std::shared_ptr<vyx::VideoFrame> BufferFrame(platform::PixelFormat format, int index) {
  platform::PixelBuffer* buffer = platform::PixelBuffer::Create(format, kWidth, kHeight);
  if (format == platform::PixelFormat::kBGRA) {
    buffer->Lock(platform::kPixelBufferLockReadWrite);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = buffer->BaseAddress(0) + y * buffer->BytesPerRow(0);
      for (int x = 0; x < kWidth * 4; ++x) row[x] = static_cast<uint8_t>(x + y + index);
    }
    buffer->Unlock(platform::kPixelBufferLockReadWrite);
  } else {
    platform::FillPattern(buffer, index);
  }
  const int32_t strides[4] = {kWidth, 0, 0, 0};
  return std::make_shared<vyx::VideoFrame>(buffer, kWidth, kHeight, kEncoderInputPixelBuffer,
                                           strides, 40000ll * (index + 1), 0);
}

// Annex B of a length-prefixed payload; empty when a prefix runs past it.
std::vector<uint8_t> ToAnnexB(const VideoPacket& packet, std::vector<int>* nal_types) {
  std::vector<uint8_t> out;
  size_t offset = 0;
  while (offset + 4 <= static_cast<size_t>(packet.size)) {
    const uint8_t* p = packet.payload + offset;
    const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (length == 0 || offset + 4 + length > static_cast<size_t>(packet.size)) return {};
    nal_types->push_back(p[4] & 0x1F);
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), p + 4, p + 4 + length);
    offset += 4 + length;
  }
  return offset == static_cast<size_t>(packet.size) ? out : std::vector<uint8_t>();
}

class VideoEncoderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      if (auto state = std::dynamic_pointer_cast<const VideoEncoderStateRsp>(msg)) {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(state->code);
        if (state->code == kVideoEncoderFailed) failures_.push_back(state->value2);
      }
      return 0;
    });
    plugin_ = std::make_shared<VideoEncoderPlugin>(&core_, kVideoEncoderPluginId);
    pusher_ = std::make_shared<SinkPlugin>(&core_, 12);
    render_ = std::make_shared<MsgSink>(&core_, 6);
    for (PluginInterface* p : {static_cast<PluginInterface*>(plugin_.get()),
                               static_cast<PluginInterface*>(pusher_.get()),
                               static_cast<PluginInterface*>(render_.get())}) {
      p->Init();
    }
    plugin_->SetMsgDestId(6);
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, pusher_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    plugin_->UnInit();
    pusher_->UnInit();
    render_->UnInit();
    platform::ResetCompressionTestControls();
  }

  VideoEncoderInitReq Request(int32_t input_format = kEncoderInputI420) {
    VideoEncoderInitReq request;
    request.width = kWidth;
    request.height = kHeight;
    request.bitrate = 600;
    request.max_bitrate = 800;
    request.input_format = input_format;
    return request;
  }
  int32_t Feed(const std::shared_ptr<PluginData>& frame) {
    int32_t result = -1;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { result = plugin_->DataProcess(frame, nullptr); });
    return result;
  }
  // The video packets the pusher got, once `count` pictures came out (bounded wait).
  std::vector<std::shared_ptr<VideoPacket>> WaitForPictures(size_t count) {
    std::vector<std::shared_ptr<VideoPacket>> packets;
    for (int attempt = 0; attempt < 500; ++attempt) {
      packets.clear();
      size_t pictures = 0;
      for (const auto& item : pusher_->Items()) {
        auto packet = std::dynamic_pointer_cast<VideoPacket>(item);
        if (!packet) continue;
        packets.push_back(packet);
        if (packet->kind != kPacketKindVideoParamSets) ++pictures;
      }
      if (pictures >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return packets;
  }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  // The error codes of the encoder failures sent to the engine.
  std::vector<int32_t> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoEncoderPlugin> plugin_;
  std::shared_ptr<SinkPlugin> pusher_;
  std::shared_ptr<MsgSink> render_;
  std::mutex mutex_;
  std::vector<int32_t> states_;
  std::vector<int32_t> failures_;
};

// Every input layout reaches the pusher as length-prefixed H.264 that a decoder takes: key
// frames come as a parameter-set packet (SPS, then PPS) followed by the picture.
TEST_F(VideoEncoderPluginTest, EveryInputLayoutBecomesDecodableLengthPrefixedH264) {
  struct Case {
    const char* name;
    int32_t input_format;
    std::function<std::shared_ptr<vyx::VideoFrame>(int)> make;
  };
  const Case cases[] = {
      {"i420", kEncoderInputI420, I420Frame},
      {"nv12", kEncoderInputPixelBuffer,
       [](int i) { return BufferFrame(platform::PixelFormat::kNV12FullRange, i); }},
      {"bgra", kEncoderInputPixelBuffer,
       [](int i) { return BufferFrame(platform::PixelFormat::kBGRA, i); }},
  };
  constexpr int kFrames = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(plugin_->InitEnc(Request(c.input_format)), 0);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(Feed(c.make(i)), 0);
    auto packets = WaitForPictures(kFrames);
    ASSERT_EQ(plugin_->UnInitEnc(0), 0);
    pusher_->GetTaskQueue()->Flush(true, true);
    // Each key frame carries its parameter sets in front (the RTMP pusher reads them there).
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(packets[0]->kind, kPacketKindVideoKeyFrame);
    EXPECT_TRUE(packets[0]->param_sets_updated);
    std::vector<std::vector<uint8_t>> units;
    for (const auto& packet : packets) {
      std::vector<int> types;
      std::vector<uint8_t> annex_b = ToAnnexB(*packet, &types);
      ASSERT_FALSE(annex_b.empty());
      if (packet->kind == kPacketKindVideoKeyFrame) {
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 2), (std::vector<int>{7, 8}));
      }
      EXPECT_EQ(packet->width, kWidth);
      units.push_back(annex_b);
    }
    EXPECT_EQ(platform::DecodeAll(false, units, kWidth, kHeight), kFrames);
    // Drop what this case left so the next one starts clean.
    pusher_->UnInit();
    pusher_ = std::make_shared<SinkPlugin>(&core_, 12);
    pusher_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, pusher_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
}

TEST_F(VideoEncoderPluginTest, TellsTheRenderSideWhichFormatToDeliver) {
  ASSERT_EQ(plugin_->InitEnc(Request(kEncoderInputPixelBuffer)), 0);
  auto events = render_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<int64_t>{4, 1, kEncoderInputPixelBuffer, 0}));
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().software, 0);
}

TEST_F(VideoEncoderPluginTest, RequestsAndFramesWithoutAnEncoderAreRefused) {
  EXPECT_EQ(Feed(I420Frame(0)), kVideoEncoderNotInitialised);
  EXPECT_EQ(Feed(nullptr), kVideoEncoderNoData);
  EXPECT_EQ(plugin_->ForceIdr(0), kVideoEncoderNotInitialised);
  EXPECT_EQ(plugin_->SwitchEncoderType(1), kVideoEncoderNotInitialised);
  EXPECT_EQ(plugin_->UpdateConfigReq(500, 0), kVideoEncoderNotInitialised);
  EXPECT_EQ(plugin_->UnInitEnc(0), kVideoEncoderNotInitialised);
  EXPECT_EQ(States(),
            (std::vector<int32_t>{kVideoEncoderNotInitialised, kVideoEncoderNoData,
                                  kVideoEncoderNotInitialised, kVideoEncoderNotInitialised}));
  const EncoderRealtimeInfo info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.frames, 0);
  EXPECT_EQ(info.target_bitrate, 0);
  EXPECT_EQ(plugin_->state(), MORVO_VENCODER_RESET);
}

TEST_F(VideoEncoderPluginTest, RefusesBadRequestsAndFramesItCannotRead) {
  VideoEncoderInitReq request = Request();
  request.frame_rate = 0;  // the key-frame interval would divide by it
  EXPECT_EQ(plugin_->InitEnc(request), kVideoEncoderInitFailed);
  EXPECT_EQ(plugin_->state(), MORVO_VENCODER_RESET);

  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  EXPECT_EQ(plugin_->UpdateConfigReq(-5, 0), avbase::kVideoEncoderErrInvalidArgs);
  EXPECT_EQ(plugin_->UpdateConfigReq(700, 0), 0);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().target_bitrate, 700);
  // A block shorter than its planes, and data that is not a raw frame.
  auto short_block = I420Frame(0);
  short_block->dataSize = kWidth * kHeight;
  EXPECT_EQ(Feed(short_block), kVideoEncoderNoData);
  EXPECT_EQ(Feed(std::make_shared<VideoPacket>(8)), kVideoEncoderNoData);
  EXPECT_EQ(plugin_->SwitchEncoderType(7), 0);  // anything but 1 asks for software
  EXPECT_EQ(plugin_->ForceIdr(0), 0);
}

TEST_F(VideoEncoderPluginTest, QueueFullIsReportedOnceAndClearedOnce) {
  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  LogLines logs;
  std::promise<void> started;
  std::promise<void> release;
  std::thread blocker([&] {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      started.set_value();
      release.get_future().wait();
    });
  });
  started.get_future().wait();
  constexpr int kFrames = 16;
  // EXPECT, not ASSERT: the blocked queue must be released whatever happens.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(core_.SendData(plugin_, I420Frame(i)), 0);
  release.set_value();
  blocker.join();
  plugin_->GetTaskQueue()->Flush(true, true);  // the whole backlog has been taken
  // The drained state comes once: while the last backlog frames are taken, or at the next
  // check, depending on when the flush joined the queue.
  ASSERT_EQ(Feed(I420Frame(kFrames)), 0);
  ASSERT_EQ(Feed(I420Frame(kFrames + 1)), 0);
  EXPECT_EQ(States(), (std::vector<int32_t>{kVideoEncoderQueueFull, kVideoEncoderQueueDrained}));
  EXPECT_EQ(logs.Count("queue full, size = "), 1);
}

// A preference for software runs the stream on the software encoder core (its CABAC stream).
TEST_F(VideoEncoderPluginTest, APreferenceForSoftwareRunsTheStreamOnTheSoftwareEncoder) {
  LogLines logs;
  VideoEncoderInitReq request = Request();
  request.prefer_software = true;
  ASSERT_EQ(plugin_->InitEnc(request), 0);
  EXPECT_EQ(logs.Count("VideoEncoderError event: encoder_error: imp_name:ViroD264"), 0);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().software, 1);
  ASSERT_EQ(Feed(I420Frame(0)), 0);
  ASSERT_EQ(Feed(I420Frame(1)), 0);
  EXPECT_GE(WaitForPictures(2).size(), 2u);
}

// A picture of any size with detail and motion, different in every frame.
std::shared_ptr<vyx::VideoFrame> MovingI420Frame(int width, int height, int index) {
  const int32_t strides[4] = {width, width / 2, width / 2, 0};
  auto frame = std::make_shared<vyx::VideoFrame>(width, height, strides, kImageFormatI420,
                                                 40000ll * (index + 1), 0);
  uint8_t* y = frame->data;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      y[row * width + x] = static_cast<uint8_t>(((x + 3 * index) ^ (row + index)) + x / 7);
    }
  }
  const int chroma = (width / 2) * (height / 2);
  for (int i = 0; i < 2 * chroma; ++i) {
    y[width * height + i] =
        static_cast<uint8_t>(96 + (i % (width / 2) + index + i / chroma * 40) % 64);
  }
  return frame;
}

// The software road, plugin to library: at each size every packet turns back into Annex B that
// decodes at that size, every key frame (the first and a requested one) starts with SPS then PPS,
// and each decoded picture equals the encoder's own reconstruction of that picture.
TEST_F(VideoEncoderPluginTest, TheSoftwareRoadDecodesToTheEncodersReconstruction) {
  struct Size {
    int width;
    int height;
  };
  constexpr int kFrames = 5;
  for (const Size size : {Size{640, 360}, Size{1280, 720}, Size{642, 362}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    morvo_testing::ReconstructionRecorder recorder;
    VideoEncoderInitReq request = Request();
    request.width = size.width;
    request.height = size.height;
    request.bitrate = 1500;
    request.max_bitrate = 2000;
    request.prefer_software = true;
    ASSERT_EQ(plugin_->InitEnc(request), 0);
    ASSERT_FALSE(plugin_->has_image_filter());
    for (int i = 0; i < kFrames; ++i) {
      if (i == 2) {
        ASSERT_EQ(plugin_->ForceIdr(0), 0);
      }
      ASSERT_EQ(Feed(MovingI420Frame(size.width, size.height, i)), 0);
    }
    plugin_->GetTaskQueue()->Flush(true, true);
    pusher_->GetTaskQueue()->Flush(true, true);
    auto packets = WaitForPictures(kFrames);
    ASSERT_EQ(plugin_->UnInitEnc(0), 0);

    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    std::vector<std::vector<uint8_t>> units;
    int key_frames = 0;
    for (const auto& packet : packets) {
      std::vector<int> types;
      units.push_back(ToAnnexB(*packet, &types));
      ASSERT_FALSE(units.back().empty());
      const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
      EXPECT_EQ(packet->kind == kPacketKindVideoKeyFrame, idr);
      if (idr) {
        ++key_frames;
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 2), (std::vector<int>{7, 8}));
      }
    }
    EXPECT_EQ(key_frames, 2);
    h264_test::DecodeResult decoded = h264_test::DecodeH264(units, true);
    ASSERT_FALSE(decoded.error);
    ASSERT_EQ(decoded.pictures.size(), packets.size());
    EXPECT_EQ(decoded.width, size.width);
    EXPECT_EQ(decoded.height, size.height);
    for (size_t i = 0; i < packets.size(); ++i) {
      std::vector<uint8_t> reconstruction;
      ASSERT_TRUE(recorder.Find(packets[i]->pts_ms, &reconstruction)) << "frame " << i;
      EXPECT_TRUE(reconstruction == decoded.pictures[i]) << "frame " << i;
    }
    pusher_->UnInit();
    pusher_ = std::make_shared<SinkPlugin>(&core_, 12);
    pusher_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, pusher_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
}

// On the platform encoder, a failure to start the session a new picture size needs falls back
// to the software encoder, which goes on coding.
TEST_F(VideoEncoderPluginTest, APlatformSessionFailureFallsBackToTheSoftwareEncoder) {
  LogLines logs;
  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().software, 0);
  ASSERT_EQ(Feed(I420Frame(0)), 0);
  ASSERT_EQ(Feed(I420Frame(1)), 0);
  EXPECT_GE(WaitForPictures(2).size(), 2u);

  platform::CompressionTestControls controls;
  controls.create_status = platform::kCompressionErrEncoderMalfunction;
  platform::SetCompressionTestControls(controls);
  auto resized = [](int64_t pts_us) {
    const int32_t strides[4] = {kWidth / 2, kWidth / 4, kWidth / 4, 0};
    auto frame = std::make_shared<vyx::VideoFrame>(kWidth / 2, kHeight / 2, strides,
                                                   kImageFormatI420, pts_us, 0);
    std::memset(frame->data, 90, static_cast<size_t>(frame->dataSize));
    return frame;
  };
  ASSERT_EQ(Feed(resized(200000)), 0);  // the new size needs a new session, which fails
  ASSERT_EQ(Feed(resized(240000)), 0);
  EXPECT_GE(WaitForPictures(3).size(), 3u);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().software, 1);
  EXPECT_EQ(logs.Count("failed as ret="), 0);
}

std::shared_ptr<avbase::EncodedVideoFrame> Encoded(int32_t type, int64_t pts_us, int32_t size) {
  auto* payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  std::memset(payload, 0, static_cast<size_t>(size));
  auto frame = std::make_shared<avbase::EncodedVideoFrame>(
      payload, size, 64, 48, 0, pts_us / 1000, pts_us, type, 0, avbase::kVideoCodecH264);
  frame->dts_us_ = pts_us - 40000;
  frame->capture_time_ms_ = 7;
  frame->render_end_ms_ = 9;
  frame->qp_ = 30;
  return frame;
}

TEST_F(VideoEncoderPluginTest, CallbackWrapsFramesMatchesPtsAndCountsPictures) {
  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  auto statistics = std::make_shared<EncoderStatistics>();
  auto pts_list = std::make_shared<PtsDelayList>();
  VYXVideoEncoderCallback callback(plugin_, plugin_->GetTaskQueue(), statistics, pts_list);
  // Without a link frames are counted and dropped.
  pts_list->Add(1000, 80000);
  EXPECT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameKey, 80000, 10)), 0);
  EXPECT_EQ(statistics->info.frames, 1);
  EXPECT_EQ(statistics->info.bits, 80);
  EXPECT_EQ(statistics->info.last_qp, 30);
  EXPECT_EQ(callback.OnEncodedImage(nullptr), -1);

  auto link = std::make_shared<PluginLinkInfo>(plugin_, pusher_, nullptr);
  callback.SetLink(link);
  pts_list->Add(2000, 120000);
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameInfo, 120000, 6)), 0);
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameDelta, 120000, 20)), 0);
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameDelta, 160000, 20)), 0);
  auto items = pusher_->Items();
  ASSERT_EQ(items.size(), 3u);
  auto info = std::dynamic_pointer_cast<VideoPacket>(items[0]);
  auto first = std::dynamic_pointer_cast<VideoPacket>(items[1]);
  auto unmatched = std::dynamic_pointer_cast<VideoPacket>(items[2]);
  // The parameter-set packet carries no picture: it takes no pts record and is not counted.
  EXPECT_EQ(info->kind, kPacketKindVideoParamSets);
  EXPECT_FALSE(info->param_sets_updated);  // the key frame before it took the flag
  EXPECT_EQ(first->kind, kPacketKindVideoFrame);
  EXPECT_EQ(first->encoder_input_time, 2000);
  EXPECT_EQ(first->timestamp, 80000);
  EXPECT_EQ(first->cts, 40);
  EXPECT_EQ(first->capture_time_ms, 7);
  EXPECT_EQ(unmatched->encoder_input_time, 0);  // the list was empty
  EXPECT_EQ(statistics->info.frames, 3);
  EXPECT_EQ(statistics->info.encoded_duration, 80000);

  // A reconfiguration makes the next parameter sets announce themselves, and sets the size.
  auto reconfigure = std::make_shared<avbase::VideoEncoderEventReconfigure>();
  reconfigure->new_width = 320;
  reconfigure->new_height = 180;
  callback.OnEncoderEvent(reconfigure);
  callback.OnEncoderEvent(std::make_shared<avbase::VideoEncodingFirstFrame>());
  EXPECT_EQ(statistics->info.width, 320);
  pts_list->Add(3000, 200000);
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameInfo, 200000, 6)), 0);
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameDelta, 240000, 6)), 0);
  items = pusher_->Items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoPacket>(items[3])->param_sets_updated);
  // A picture that matches no record takes the frame's second side time.
  EXPECT_EQ(std::dynamic_pointer_cast<VideoPacket>(items[4])->encoder_input_time, 9);

  auto window = std::make_shared<avbase::VideoEncoderAndroidSurfaceWindowUpdate>();
  window->surface_window = 77;
  callback.OnEncoderEvent(window);
  EXPECT_EQ(render_->Events().back(), (std::vector<int64_t>{3, 0, 0, 77}));

  // A switch to the software encoder asks the render side for I420.
  auto to_software = std::make_shared<avbase::VideoEncoderEventImpSwitch>();
  to_software->direction = avbase::kVideoEncoderSwitchToSoftware;
  callback.OnEncoderEvent(to_software);
  EXPECT_EQ(render_->Events().back(), (std::vector<int64_t>{4, 0, kEncoderInputI420, 0}));
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().software, 1);
}

// A failing encoder fails every picture: the engine hears of the first failure of each run,
// with its code, and of the next failure only after a picture came out again.
TEST_F(VideoEncoderPluginTest, EncoderFailuresReachTheEngineOncePerRun) {
  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  VYXVideoEncoderCallback callback(plugin_, plugin_->GetTaskQueue(),
                                   std::make_shared<EncoderStatistics>(),
                                   std::make_shared<PtsDelayList>());
  const auto fail = [&](int32_t major) {
    callback.OnEncoderEvent(avbase::MakeErrorEvent("VideoToolbox", major, -12911));
  };
  fail(-11101007);
  fail(-11101007);
  fail(-11101004);
  EXPECT_EQ(Failures(), (std::vector<int32_t>{-11101007}));
  // Parameter sets alone are no picture.
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameInfo, 40000, 6)), 0);
  fail(-11101004);
  EXPECT_EQ(Failures(), (std::vector<int32_t>{-11101007}));
  ASSERT_EQ(callback.OnEncodedImage(Encoded(avbase::kEncodedFrameDelta, 80000, 10)), 0);
  fail(-11101004);
  fail(-11101004);
  EXPECT_EQ(Failures(), (std::vector<int32_t>{-11101007, -11101004}));
}

TEST_F(VideoEncoderPluginTest, StatisticsWindowAndEngineMessages) {
  int64_t now = 100000;
  plugin_->SetClockForTesting([&] { return now; });
  ASSERT_EQ(plugin_->InitEnc(Request()), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(I420Frame(i)), 0);
  WaitForPictures(5);
  now += 500;
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().measured_frame_rate, 0);  // window still open
  now += 1500;
  const EncoderRealtimeInfo info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.frames, 5);
  EXPECT_EQ(info.measured_frame_rate, 2);  // 5 pictures over 2 s
  EXPECT_GT(info.measured_bitrate, 0);
  EXPECT_EQ(info.window_frames, 0);

  // The pusher's key-frame request and a bitrate change arrive as event messages.
  ASSERT_EQ(core_.SendMsg(kVideoEncoderPluginId,
                          std::make_shared<ExEventMsg>(2, 900000, 0, 0, 0, 0, 0, "", "")),
            0);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().target_bitrate, 900);
}

// Frames that arrive while the output is held (no transport can send) are not encoded; the
// first picture after the hold is a key frame, since the transport waits for one. (On the
// software road, which takes a key-frame request at once; the platform road turns down those
// that come within 600 ms of its last key frame.)
TEST_F(VideoEncoderPluginTest, AHeldOutputEncodesNothingAndResumesWithAKeyFrame) {
  VideoEncoderInitReq request = Request();
  request.prefer_software = true;
  ASSERT_EQ(plugin_->InitEnc(request), 0);
  int index = 0;
  for (; index < 3; ++index) ASSERT_EQ(Feed(I420Frame(index)), 0);
  ASSERT_EQ(WaitForPictures(3).size(), 3u);
  plugin_->SetOutputHeld(true);
  for (; index < 6; ++index) ASSERT_EQ(Feed(I420Frame(index)), 0);
  plugin_->SetOutputHeld(false);
  ASSERT_EQ(Feed(I420Frame(index++)), 0);
  const std::vector<std::shared_ptr<VideoPacket>> packets = WaitForPictures(4);
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets[3]->kind, kPacketKindVideoKeyFrame);
}

// The first picture after a hold, and the first after a link to a new destination (a push
// starting), is a key frame at once on both roads, however soon after the encoder's last key
// frame: the receiver has nothing to decode from. The platform road turned such a request down
// for 600 ms after its last key frame, and the receiver dropped every picture meanwhile.
TEST_F(VideoEncoderPluginTest, AHoldOrANewDestinationRestartsWithAKeyFrameAtOnceOnBothRoads) {
  for (const bool software : {false, true}) {
    SCOPED_TRACE(software ? "software" : "platform");
    VideoEncoderInitReq request = Request();
    request.prefer_software = software;
    ASSERT_EQ(plugin_->InitEnc(request), 0);
    pusher_->Clear();
    // The kinds of the pictures the pusher got, once `count` came out.
    const auto kinds = [&](size_t count) {
      std::vector<int32_t> pictures;
      for (const auto& packet : WaitForPictures(count)) {
        if (packet->kind != kPacketKindVideoParamSets) pictures.push_back(packet->kind);
      }
      return pictures;
    };
    int index = 0;
    for (; index < 3; ++index) ASSERT_EQ(Feed(I420Frame(index)), 0);
    ASSERT_EQ(kinds(3).size(), 3u);

    plugin_->SetOutputHeld(true);
    ASSERT_EQ(Feed(I420Frame(index++)), 0);
    plugin_->SetOutputHeld(false);
    ASSERT_EQ(Feed(I420Frame(index++)), 0);
    ASSERT_EQ(Feed(I420Frame(index++)), 0);
    std::vector<int32_t> pictures = kinds(5);
    ASSERT_EQ(pictures.size(), 5u);
    EXPECT_EQ(pictures[3], kPacketKindVideoKeyFrame);
    EXPECT_NE(pictures[4], kPacketKindVideoKeyFrame);

    ASSERT_EQ(core_.UnLinkSourceDest(plugin_, pusher_, nullptr), 0);
    ASSERT_EQ(core_.LinkSourceDest(plugin_, pusher_, nullptr), 0);
    ASSERT_EQ(Feed(I420Frame(index++)), 0);
    pictures = kinds(6);
    ASSERT_EQ(pictures.size(), 6u);
    EXPECT_EQ(pictures[5], kPacketKindVideoKeyFrame);
    ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  }
}

TEST_F(VideoEncoderPluginTest, AnUnalignedWidthKeepsAnImageFilterUntilUnInit) {
  VideoEncoderInitReq request = Request();
  ASSERT_EQ(plugin_->InitEnc(request), 0);
  EXPECT_FALSE(plugin_->has_image_filter());
  request.width = kWidth + 1;
  ASSERT_EQ(plugin_->InitEnc(request), 0);  // over a running chain: rebuilt
  EXPECT_TRUE(plugin_->has_image_filter());
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  EXPECT_FALSE(plugin_->has_image_filter());
}

TEST_F(VideoEncoderPluginTest, KeyFrameSecondsRoundUpTheFrameInterval) {
  struct Case {
    int32_t frames;
    int32_t fps;
    uint32_t seconds;
  };
  const Case cases[] = {{25, 25, 1}, {26, 25, 1}, {27, 25, 2}, {50, 25, 2}, {0, 1, 0}, {1, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(KeyFrameIntervalSeconds(c.frames, c.fps), c.seconds) << c.frames << "/" << c.fps;
  }
}

TEST(PtsDelayListTest, MatchesInOrderOfInsertionAndStaysBounded) {
  PtsDelayList list;
  list.Add(1, 100);
  list.Add(2, 100);
  size_t size = 0;
  EXPECT_EQ(list.Take(100, &size), 1);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(list.Take(100, &size), 2);
  EXPECT_EQ(list.Take(100, &size), -1);
  for (int64_t i = 0; i < 1000; ++i) list.Add(i, i);
  EXPECT_EQ(list.Size(), PtsDelayList::kMaxRecords);
  EXPECT_EQ(list.Take(0, &size), -1);  // the oldest went first
}

}  // namespace
}  // namespace avcore
