/*
 * Lays out five stacked line charts with fixed scales and feeds them from one debug record per
 * sample, all points of a sample sharing one time label. A raised timestamp range lives in
 * ptsViewMaxValue, which outlasts both pausing and clearing.
 */
#include "api/morvo_push_debug_chart_view.h"

#include "api/morvo_push_overlay_clock.h"

MorvoPushDebugChartView::MorvoPushDebugChartView(MorvoRect page_frame) : frame(page_frame) {
  // Buttons at y 30, 30 high; the scroll area starts 10 below them.
  constexpr double kButtonsBottom = 60;
  // The 20 leaves 10 points free above and 10 below the area: a page 478 high gets a scroll area
  // of 398 at y 70.
  bgScrollFrame = {0, kButtonsBottom + 10, frame.width, frame.height - kButtonsBottom - 20};
  const double w = frame.width - 60;
  const auto at = [w](int i) { return MorvoRect{30, 440.0 * i, w, 400}; };
  ptsView = std::make_unique<MorvoPushLineChartView>(at(0), "PTS", 0, 0, ptsViewMaxValue, 2, "pts",
                                                     10000);
  ptsView->lineOneColor = "red";
  ptsView->lineTwoColor = "green";
  videoFpsView =
      std::make_unique<MorvoPushLineChartView>(at(1), "Video FPS", 0, 0, 40, 1, "frame", 2);
  audioFpsView =
      std::make_unique<MorvoPushLineChartView>(at(2), "Audio FPS", 0, 0, 40, 1, "frame", 2);
  videoUploadBitrateView =
      std::make_unique<MorvoPushLineChartView>(at(3), "Video Bitrate", 0, 0, 2000, 1, "Kbps", 100);
  videoUploadBitrateView->lineOneColor = "red";
  audioUploadBitrateView =
      std::make_unique<MorvoPushLineChartView>(at(4), "Audio Bitrate", 0, 0, 100, 1, "Kbps", 10);
  audioUploadBitrateView->lineOneColor = "red";
  // The fifth chart starts at 4 * 440 = 1760 and ends at 2160, so the content is 2200 high.
  bgContentHeight = MorvoRectMaxY(audioUploadBitrateView->frame) + 40;
}

void MorvoPushDebugChartView::updateData(MorvoPushDebugInfo* r) {
  if (!r || stopped_) return;
  const std::string x = MorvoOverlayTimeLabel(MorvoOverlayNow(), "%M:%S");
  // Both resets come before the range check, since one huge audio timestamp would otherwise raise
  // the range.
  if (r->currentUploadAudioPts > kMaxPlottedPts) r->currentUploadAudioPts = 0;
  if (r->currentUploadVideoPts > kMaxPlottedPts) r->currentUploadVideoPts = 0;
  if (static_cast<double>(r->currentUploadAudioPts) >= ptsViewMaxValue) {
    const double old = ptsViewMaxValue;
    // The old maximum becomes the new minimum: audio at 250000 needs two samples to reach the
    // range 200000 to 300000.
    ptsViewMaxValue = old + kPtsWindow;
    ptsView->clearDataWithYAxisMaxValue(old + kPtsWindow, old);
  }
  ptsView->addPointWithX(x, static_cast<float>(r->currentUploadVideoPts), 1);
  ptsView->addPointWithX(x, static_cast<float>(r->currentUploadAudioPts), 2);
  videoFpsView->addPointWithX(x, static_cast<float>(r->videoCaptureFPS), 1);
  audioFpsView->addPointWithX(x, static_cast<float>(r->audioUploadFPS), 1);
  videoUploadBitrateView->addPointWithX(x, static_cast<float>(r->videoUploadBitrate), 1);
  audioUploadBitrateView->addPointWithX(x, static_cast<float>(r->audioUploadBitrate), 1);
}

void MorvoPushDebugChartView::clearButtonAction() {
  ptsView->clearAllData();
  audioFpsView->clearAllData();
  videoFpsView->clearAllData();
  audioUploadBitrateView->clearAllData();
  videoUploadBitrateView->clearAllData();
}

std::vector<std::pair<std::string, const MorvoPushLineChartView*>> MorvoPushDebugChartView::charts()
    const {
  // The pointers are borrowed and stay valid as long as this page keeps its charts.
  return {{"chart_pts", ptsView.get()},
          {"chart_video_fps", videoFpsView.get()},
          {"chart_audio_fps", audioFpsView.get()},
          {"chart_video_bitrate", videoUploadBitrateView.get()},
          {"chart_audio_bitrate", audioUploadBitrateView.get()}};
}
