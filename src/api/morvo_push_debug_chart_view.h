// The overlay's chart page, without a screen: five line charts (upload timestamps of video and
// audio, video capture and audio upload frame rates, video and audio upload bitrates), one
// point per sample, with "stop"/"start" to pause the intake and "clear". The timestamp chart
// raises its range by one window of 100000 per sample while the audio timestamp lies above it.
//
// Threads: not thread-safe; the overlay controller serialises the calls.
#ifndef API_MORVO_PUSH_DEBUG_CHART_VIEW_H_
#define API_MORVO_PUSH_DEBUG_CHART_VIEW_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/morvo_push_debug_info.h"
#include "api/morvo_push_line_chart_view.h"
#include "morvo/morvo_geometry.h"

class MorvoPushDebugChartView {
 public:
  static constexpr double kPtsWindow = 100000;
  // Timestamps above this are plotted as 0.
  static constexpr uint64_t kMaxPlottedPts = 100000000;

  explicit MorvoPushDebugChartView(MorvoRect frame);

  // Adds one point per chart; nothing without a record or while paused. May reset oversized
  // timestamps of the record in place.
  void updateData(MorvoPushDebugInfo* info);
  // Toggles the pause ("start" showing while paused).
  void stopButtonAction() { stopped_ = !stopped_; }
  void clearButtonAction();
  void backButtonAction() {
    if (backActionBlock) backActionBlock();
  }
  bool isStopped() const { return stopped_; }

  // The charts in page order, with the file stem of each.
  std::vector<std::pair<std::string, const MorvoPushLineChartView*>> charts() const;

  MorvoRect frame;
  MorvoRect bgScrollFrame;
  double bgContentHeight = 0;
  double ptsViewMaxValue = kPtsWindow;
  std::unique_ptr<MorvoPushLineChartView> ptsView, videoFpsView, audioFpsView,
      videoUploadBitrateView, audioUploadBitrateView;
  std::function<void()> backActionBlock;

 private:
  bool stopped_ = false;
};

#endif  // API_MORVO_PUSH_DEBUG_CHART_VIEW_H_
