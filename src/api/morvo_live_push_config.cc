/*
 * Turns a resolution number into a frame size and default bitrates, and keeps the push settings
 * that depend on them. Choosing a resolution writes the preset's bitrates, except those the host
 * has set itself: a setter clears that value's flag, and setDefaultValue raises the flags again.
 * The size is not stored but worked out at each query from preset, orientation and sample buffer
 * size. The watermark methods edit a short list matched by path.
 */
#include "morvo/morvo_live_push_config.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

struct ResolutionPreset {
  double width;
  double height;
  int32_t basicTarget;        // kbit/s, also the initial bitrate
  int32_t interactiveTarget;  // the same in interactive mode
  int32_t minimum;
};

// Indexed directly by the resolution number, so the rows have to stay in the order of the public
// values: 4 picks 544 x 960.
constexpr ResolutionPreset kPresets[] = {
    {192, 320, 400, 400, 100},      // 180P
    {240, 320, 600, 320, 100},      // 240P
    {368, 640, 600, 600, 200},      // 360P
    {480, 640, 800, 800, 200},      // 480P
    {544, 960, 800, 1000, 200},     // 540P
    {720, 1280, 1200, 1600, 200},   // 720P
    {1088, 1920, 1500, 2000, 200},  // 1080P
    {720, 1280, 1200, 1600, 200},   // input size
};
constexpr ResolutionPreset kOtherPreset = {192, 320, 800, 800, 200};

// A number outside the table, such as -1 or 9, takes the fallback row and never indexes past the
// end.
const ResolutionPreset& PresetOf(int64_t resolution) {
  constexpr int64_t count = sizeof(kPresets) / sizeof(kPresets[0]);
  return resolution >= 0 && resolution < count ? kPresets[resolution] : kOtherPreset;
}

}  // namespace

MorvoLivePushConfig::MorvoLivePushConfig(int64_t resolution) { setResolution(resolution); }

// The three kept values are moved out, the whole object is replaced by a fresh one, and they are
// moved back. A new field is thus reset without touching this method; one that should survive has
// to join the three.
void MorvoLivePushConfig::setDefaultValue() {
  auto pause_img = std::move(pauseImg);
  auto network_poor_img = std::move(networkPoorImg);
  auto business_info = std::move(businessInfo);
  *this = MorvoLivePushConfig();
  pauseImg = std::move(pause_img);
  networkPoorImg = std::move(network_poor_img);
  businessInfo = std::move(business_info);
}

// Reads livePushMode at the moment of the call, so the mode has to be set first: 540P gives a
// target of 800 in basic mode and 1000 in interactive mode. A later change of mode leaves the
// bitrates alone.
void MorvoLivePushConfig::setResolution(int64_t resolution) {
  resolution_ = resolution;
  const ResolutionPreset& preset = PresetOf(resolution);
  const int32_t target =
      livePushMode == MorvoLivePushInteractiveMode ? preset.interactiveTarget : preset.basicTarget;
  if (needSetTargetBiterateDefaultValue) targetVideoBitrate_ = target;
  if (needSetMinBiterateDefaultValue) minVideoBitrate_ = preset.minimum;
  if (needSetInitBiterateDefaultValue) initialVideoBitrate_ = target;
}

void MorvoLivePushConfig::setTargetVideoBitrate(int32_t kbps) {
  targetVideoBitrate_ = kbps;
  needSetTargetBiterateDefaultValue = false;
}

void MorvoLivePushConfig::setMinVideoBitrate(int32_t kbps) {
  minVideoBitrate_ = kbps;
  needSetMinBiterateDefaultValue = false;
}

void MorvoLivePushConfig::setInitialVideoBitrate(int32_t kbps) {
  initialVideoBitrate_ = kbps;
  needSetInitBiterateDefaultValue = false;
}

MorvoSize MorvoLivePushConfig::getPushResolution() const {
  const ResolutionPreset& preset = PresetOf(resolution_);
  MorvoSize size{preset.width, preset.height};
  // Both flags are needed; with one alone the preset's size stands.
  if (enableExternSampleBufferSize && externMainStream) size = sampleBufferSize;
  if (orientation != MorvoLivePushOrientationPortrait) {
    return MorvoSize{size.height, std::trunc(size.width)};
  }
  return size;
}

void MorvoLivePushConfig::addWatermarkWithPath(const std::string& path, double x, double y,
                                               double width) {
  // An empty path or a full list is dropped without notice to the caller. Duplicate paths are
  // accepted, which is why update and remove below act on each match.
  if (path.empty() || watermarkArray.size() >= kMaxWatermarks) return;
  watermarkArray.push_back(MorvoLiveWatermark{path, x, y, width});
}

void MorvoLivePushConfig::updateWatermarkWithPath(const std::string& path, double x, double y,
                                                  double width) {
  for (MorvoLiveWatermark& entry : watermarkArray) {
    if (entry.watermarkPath == path) entry = MorvoLiveWatermark{path, x, y, width};
  }
}

void MorvoLivePushConfig::removeWatermarkWithPath(const std::string& path) {
  watermarkArray.erase(std::remove_if(watermarkArray.begin(), watermarkArray.end(),
                                      [&path](const MorvoLiveWatermark& entry) {
                                        return entry.watermarkPath == path;
                                      }),
                       watermarkArray.end());
}
