#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_live_pusher_test_util.h"
#include "common/pusher_records/media_frame.h"
#include "morvo/morvo_image.h"
#include "platform/gl/headless_layer.h"
#include "render/png_test_util.h"

namespace {

using pusher_test::PusherFixture;
using pusher_test::WaitFor;

class WatermarkTest : public PusherFixture {
 protected:
  // A PNG of the size, one colour.
  std::string Png(const std::string& name, int width, int height) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(avcore::WriteSolidPng(path, width, height, 200, 30, 30));
    return path;
  }
  // An animated-image package: a directory with one frame and its description.
  std::string Package(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_TRUE(avcore::WriteSolidPng(path + "/a0.png", 2, 2, 200, 200, 200));
    FILE* description = fopen((path + "/config.json").c_str(), "w");
    EXPECT_NE(description, nullptr);
    if (description) {
      fputs(R"({"n": "a", "du": 1, "w": 200, "h": 100,
               "frameArry": [{"time": 0, "pic": 0}], "timeArry": []})",
            description);
      fclose(description);
    }
    return path;
  }
};

TEST_F(WatermarkTest, ThreeWatermarksInPictureFractionsKeepTheImagesAspect) {
  config_ = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution720P);
  Create();
  Preview(360, 640);
  const std::string mark = Png("mark.png", 200, 100);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.1, 0.2, 0.2), 0);
  EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.1, 0.2, 0.2), -1);
  // Height 0.2 x 100/200 x 720/1280; the engine takes the centre.
  EXPECT_EQ(logs_.Count("AddWaterMarkBuffer() buff="), 3);
  EXPECT_EQ(logs_.Count("width=200, height=100, stride=200, x=0.200000, y=0.228125, "
                        "w=0.200000, h=0.056250"),
            3);
  EXPECT_DOUBLE_EQ(pusher_->getWatermarkHeightWithPath(mark, 72), 36);
  pusher_->destory();
}

TEST_F(WatermarkTest, PreviewPointsBecomeFractionsOfThePreviewView) {
  Create();
  Preview(360, 640);
  pusher_->addWaterMarkWithPath(Png("wide.png", 200, 100), 36, 64, 72, 0);
  EXPECT_EQ(logs_.Count("width=0.200000, height=0.056250, x=0.200000, y=0.128125"), 1);
  // Set watermarks only go through the counted method: visibility needs one.
  pusher_->setWatermarkVisible(false);
  EXPECT_EQ(logs_.Count("SetWaterMarkVisible visible"), 0);
  pusher_->destory();
}

TEST_F(WatermarkTest, TheConfigurationsWatermarksArePlacedAtPreviewStartAndCounted) {
  const std::string mark = Png("mark.png", 40, 40);
  config_->addWatermarkWithPath(mark, 0.1, 0.1, 0.1);
  config_->addWatermarkWithPath(mark, 0.5, 0.5, 0.1);
  Create();
  Preview(360, 640);
  EXPECT_TRUE(WaitFor([&] { return logs_.Count("AddWaterMarkBuffer() buff=") == 2; }));
  EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.7, 0.7, 0.1), 0);
  EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.7, 0.7, 0.1), -1);
  pusher_->setWatermarkVisible(false);
  EXPECT_EQ(logs_.Count("SetWaterMarkVisible visible 0"), 1);
  pusher_->destory();
}

TEST_F(WatermarkTest, AnUnreadableImageIsRefusedWithoutAnEngineCall) {
  Create();
  Preview(360, 640);
  const std::string not_png = dir_ + "/text.png";
  FILE* file = fopen(not_png.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("not a picture", file);
  fclose(file);
  for (const std::string& path : {dir_ + "/missing.png", not_png, std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(pusher_->addWatermarkWithPath(path, 0.1, 0.1, 0.2), -1);
    pusher_->addWaterMarkImageDataWithPath(path, 0.1, 0.1, 0.2, 0);
    EXPECT_EQ(pusher_->getWatermarkHeightWithPath(path, 72), 0);
    pusher_->addWaterMarkWithPath(path, 10, 10, 72, 0);
  }
  EXPECT_EQ(logs_.Count("AddWaterMarkBuffer()"), 0);
  EXPECT_EQ(logs_.Count("AddWaterMark addr="), 0);
  EXPECT_EQ(logs_.Count("image unreadable"), 12);  // four reads of each
  // Refusals are not counted: three readable watermarks still fit.
  const std::string mark = Png("mark.png", 20, 20);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.1, 0.1, 0.1), 0);
  pusher_->destory();
}

// Places that are not numbers, or widths of zero or less, show nothing: they are refused
// without an engine call and use up none of the three places.
TEST_F(WatermarkTest, PlacesThatShowNothingAreRefused) {
  Create();
  Preview(360, 640);
  const std::string mark = Png("mark.png", 20, 20);
  struct Place {
    double x, y, w, h;
  };
  const Place places[] = {{NAN, 0.1, 0.2, 0},   {0.1, NAN, 0.2, 0},      {0.1, 0.1, NAN, 0},
                          {0.1, 0.1, 0.2, NAN}, {INFINITY, 0.1, 0.2, 0}, {0.1, 0.1, INFINITY, 0},
                          {0.1, 0.1, 0, 0},     {0.1, 0.1, -0.2, 0}};
  for (const Place& p : places) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y << ", " << p.w << ", " << p.h);
    if (std::isfinite(p.h)) {
      EXPECT_EQ(pusher_->addWatermarkWithPath(mark, p.x, p.y, p.w), -1);
    }
    pusher_->addWaterMarkImageDataWithPath(mark, p.x, p.y, p.w, p.h);
    // In points of the 360 x 640 preview.
    pusher_->addWaterMarkWithPath(mark, p.x * 360, p.y * 640, p.w * 360, p.h * 640);
  }
  EXPECT_EQ(logs_.Count("AddWaterMarkBuffer()"), 0);
  EXPECT_EQ(logs_.Count("AddWaterMark addr="), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.1, 0.1, 0.1), 0);
  pusher_->destory();
}

TEST_F(WatermarkTest, AnAudioOnlyPushPlacesNoWatermark) {
  config_->audioOnly = true;
  Create();
  const std::string mark = Png("mark.png", 20, 20);
  EXPECT_EQ(pusher_->addWatermarkWithPath(mark, 0.1, 0.1, 0.1), 0);
  pusher_->addWaterMarkWithPath(mark, 10, 10, 20, 20);
  EXPECT_EQ(logs_.Count("addWaterMarkImageDataWithPath audio only"), 1);
  EXPECT_EQ(logs_.Count("addWaterMarkWithPath audio only"), 1);
  EXPECT_EQ(logs_.Count("AddWaterMark"), 0);  // not even an engine refusal
  pusher_->destory();
}

TEST_F(WatermarkTest, OnlyPlacedAnimatedImagesCount) {
  Create();
  // Removing with none placed does nothing.
  pusher_->removeDynamicWaterMark(4);
  EXPECT_EQ(logs_.Count("RemoveAnimatedImages()"), 0);
  // Refused before the preview: each try reaches the engine, none uses up a place.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath("/nonexistent", 0.5f, 0.5f, 0.2f, 0.2f),
              -1);
  }
  EXPECT_EQ(logs_.Count("AddAnimatedImages invalid state"), 4);
  Preview(360, 640);
  const std::string package = Package("package");
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(pusher_->addDynamicWaterMarkImageDataWithPath(package, 0.5f, 0.5f, 0.2f, 0.2f));
    EXPECT_GE(ids.back(), 0);
  }
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(package, 0.5f, 0.5f, 0.2f, 0.2f), -1);
  EXPECT_EQ(logs_.Count("AddAnimatedImages() addr="), 7);  // the fourth placed was not tried
  pusher_->removeDynamicWaterMark(ids[0]);
  EXPECT_EQ(logs_.Count("RemoveAnimatedImages() vid=" + std::to_string(ids[0])), 1);
  EXPECT_GE(pusher_->addDynamicWaterMarkImageDataWithPath(package, 0.5f, 0.5f, 0.2f, 0.2f), 0);
  pusher_->destory();
}

// Records the images it receives, the thread's name and any call after destory.
class SnapshotRecorder : public MorvoLivePusherSnapshotDelegate {
 public:
  void onSnapshot(MorvoLivePusher*, const MorvoImage& image) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mu_);
    images.push_back(image);
    threads.push_back(name);
    if (destroyed) ++late;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return images.size();
  }

  std::vector<MorvoImage> images;
  std::vector<std::string> threads;
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};

 private:
  std::mutex mu_;
};

TEST_F(WatermarkTest, SnapshotsReachTheDelegateOnTheKitsBackgroundThread) {
  SnapshotRecorder recorder;
  Create();
  pusher_->setSnapshotDelegate(&recorder);
  Preview(360, 640);
  pusher_->snapshot(0, 10);
  EXPECT_EQ(logs_.Count("Snapshot()"), 0);
  pusher_->snapshot(3, 10);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 3; }, 20));
  for (size_t i = 0; i < 3; ++i) {
    const MorvoImage& image = recorder.images[i];
    EXPECT_GT(image.width, 0);
    EXPECT_GT(image.height, 0);
    EXPECT_EQ(image.pixels.size(), static_cast<size_t>(image.width) * image.height * 4);
    EXPECT_EQ(recorder.threads[i], "pusher_snapshot");
  }
  pusher_->destory();
}

// A snapshot asked for while paused comes during the pause, of the picture the pause shows:
// the pause image when there is one, else the picture the preview stopped on.
TEST_F(WatermarkTest, ASnapshotWhilePausedComesFromThePausedPicture) {
  for (const bool with_image : {false, true}) {
    SCOPED_TRACE(with_image ? "with a pause image" : "without a pause image");
    config_ = std::make_shared<MorvoLivePushConfig>();
    if (with_image) {
      auto blue = std::make_shared<MorvoImage>(MorvoImage::Blank(36, 64));
      for (size_t i = 0; i < blue->pixels.size(); i += 4) {
        blue->pixels[i] = 20;
        blue->pixels[i + 1] = 40;
        blue->pixels[i + 2] = 220;
        blue->pixels[i + 3] = 255;
      }
      config_->pauseImg = blue;
    }
    SnapshotRecorder recorder;
    Create();
    pusher_->setSnapshotDelegate(&recorder);
    Preview(360, 640);
    const platform::HeadlessLayer* layer = pusher_->PreviewLayerForTesting();
    ASSERT_TRUE(WaitFor([&] { return layer && layer->present_count() >= 3; }, 30));
    ASSERT_EQ(pusher_->pause(), 0);
    ASSERT_TRUE(WaitFor([&] { return pusher_->getLiveStatus() == MorvoLivePushStatusPaused; }));
    pusher_->snapshot(2, 10);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 2; }, 20));
    EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusPaused);
    for (const MorvoImage& image : recorder.images) {
      ASSERT_GT(image.width, 0);
      ASSERT_EQ(image.pixels.size(), static_cast<size_t>(image.width) * image.height * 4);
      if (!with_image) continue;
      const size_t centre =
          (static_cast<size_t>(image.height / 2) * image.width + image.width / 2) * 4;
      const uint8_t* rgb = &image.pixels[centre];
      EXPECT_TRUE(rgb[0] < 60 && rgb[1] < 80 && rgb[2] > 180)
          << int{rgb[0]} << "," << int{rgb[1]} << "," << int{rgb[2]};
    }
    pusher_->destory();
  }
}

// A default view has no size: its preview still answers snapshots, with pictures of the pushed
// size (the view gave the snapshot no shape, and each picture used to be dropped unheard).
TEST_F(WatermarkTest, APreviewInAViewWithoutSizeTakesSnapshotsOfThePushSize) {
  SnapshotRecorder recorder;
  Create();
  pusher_->setSnapshotDelegate(&recorder);
  Preview(0, 0);
  pusher_->snapshot(2, 10);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 2; }, 20));
  for (const MorvoImage& image : recorder.images) {
    EXPECT_EQ(image.width, static_cast<int32_t>(config_->getPushResolution().width));
    EXPECT_EQ(image.height, static_cast<int32_t>(config_->getPushResolution().height));
  }
  pusher_->destory();
}

// A snapshot picture that says when it is released.
class TracedPicture : public vyx::VideoFrame {
 public:
  TracedPicture(const std::vector<uint8_t>& rgba, int32_t width, int32_t height, int32_t size,
                std::atomic<int>* released)
      : vyx::VideoFrame(Copy(rgba), size, width, height, Strides(width), avcore::kImageFormatRGBA,
                        0, 0),
        released_(released) {}
  ~TracedPicture() override { ++*released_; }

 private:
  static uint8_t* Copy(const std::vector<uint8_t>& rgba) {
    auto* block = static_cast<uint8_t*>(malloc(rgba.size()));
    memcpy(block, rgba.data(), rgba.size());
    return block;
  }
  static const int32_t* Strides(int32_t width) {
    thread_local int32_t strides[4];
    for (int32_t& s : strides) s = width * 4;
    return strides;
  }
  std::atomic<int>* released_;
};

// Two rows of one pixel, top row first: (premultiplied, half-transparent) blue over red.
const std::vector<uint8_t> kPicture = {0, 0, 128, 128, 255, 0, 0, 255};

TEST_F(WatermarkTest, PicturesBecomeImagesInTheirRowOrderOrAreReleasedAtOnce) {
  Create();
  std::atomic<int> released{0};
  // Without a delegate nothing is built or queued.
  pusher_->OnSnapshotPicture(std::make_unique<TracedPicture>(kPicture, 1, 2, 8, &released));
  EXPECT_EQ(released, 1);
  SnapshotRecorder recorder;
  pusher_->setSnapshotDelegate(&recorder);
  // A picture shorter than its rows claim makes no image: the host hears of it as an empty
  // one. The next one arrives.
  pusher_->OnSnapshotPicture(std::make_unique<TracedPicture>(kPicture, 1, 2, 7, &released));
  pusher_->OnSnapshotPicture(std::make_unique<TracedPicture>(kPicture, 1, 2, 8, &released));
  ASSERT_TRUE(WaitFor([&] { return released == 3 && recorder.Count() == 2; }));
  EXPECT_TRUE(recorder.images[0].empty());
  EXPECT_EQ(logs_.Count("snapshot picture shorter than its size"), 1);
  const MorvoImage& image = recorder.images[1];
  EXPECT_EQ(image.width, 1);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 0, 255, 128, 255, 0, 0, 255}));
  pusher_->destory();
}

// Blocks its first delivery until the test lets it go, then makes `then`'s call.
class SlowRecorder : public SnapshotRecorder {
 public:
  void onSnapshot(MorvoLivePusher* pusher, const MorvoImage& image) override {
    entered = true;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SnapshotRecorder::onSnapshot(pusher, image);
    if (then) then();
  }
  std::atomic<bool> entered{false}, go{false};
  std::function<void()> then;
};

TEST_F(WatermarkTest, NoSnapshotReachesTheDelegateAfterDestory) {
  Create();
  SlowRecorder recorder;
  // A call of the pusher's from the delegate while the host's destory runs: it is not kept
  // waiting for a teardown that waits for the delegate.
  recorder.then = [&] {
    const MorvoLivePusherCore::Call call(*pusher_);
    pusher_->getLiveStatus();
  };
  pusher_->setSnapshotDelegate(&recorder);
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i) {
    pusher_->OnSnapshotPicture(std::make_unique<TracedPicture>(kPicture, 1, 2, 8, &released));
  }
  ASSERT_TRUE(WaitFor([&] { return recorder.entered.load(); }));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recorder.go = true;
  });
  pusher_->destory();
  recorder.destroyed = true;
  release.join();
  EXPECT_EQ(recorder.late, 0);
  EXPECT_EQ(released, 4);  // the queued pictures went with the tasks
  EXPECT_GE(recorder.Count(), 1u);
}

}  // namespace
