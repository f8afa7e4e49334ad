// The debug overlay's controller, without a screen: a 50-point ball, the 200 x 240 panel it
// turns into when tapped, and the full-size log, status text and chart pages the panel opens,
// all as frames, alphas and contents computed from the screen size. Touches are calls: taps on
// the ball, the panel's buttons and a page's close button, and drags. Ball and panel spring
// back to 3 points inside the screen when a drag ends.
//
// States (currentActiveView): 0 the ball is shown, 1 the panel, 2 a page over the panel.
//
// Threads: every method may be called from any thread; the calls are serialised. The
// active-frame closure runs with the controller's lock held and must not call back into it.
#ifndef API_MORVO_PUSH_FLOATING_CONTROLLER_H_
#define API_MORVO_PUSH_FLOATING_CONTROLLER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/morvo_push_debug_chart_view.h"
#include "api/morvo_push_debug_info.h"
#include "api/morvo_push_debug_text_view.h"
#include "morvo/morvo_geometry.h"

class MorvoPushFloatingController {
 public:
  enum Page { kNoPage, kLogPage, kTextPage, kChartPage };
  static constexpr double kBallSide = 50;
  static constexpr double kPanelWidth = 200;
  static constexpr double kPanelHeight = 240;
  // Space kept between a dropped element and the screen's edges.
  static constexpr double kEdgeMargin = 3;

  // Builds the ball, panel and pages for a screen of that size (the controller's view fills
  // it) and reports the first active frame through `activeFrameBlock` when given.
  MorvoPushFloatingController(double screen_width, double screen_height,
                              std::function<void(MorvoRect)> activeFrameBlock = nullptr);

  // The text page, then the chart page (which may reset oversized timestamps in the record),
  // then the panel's CPU and memory figures.
  void updateMonitorData(MorvoPushDebugInfo* info);
  // The panel's figures from these values (the process's CPU percent and memory in MB).
  void updatePanel(float cpu, float memory);

  void hiddenActiveView();
  void updateActiveFrame();
  MorvoRect getDebugViewsFrame() const;

  // Touches.
  void tapBall();
  void tapPanelBack();
  void tapPanelPage(Page page);
  void tapPageBack();
  void touchesMoved(MorvoPoint location, MorvoPoint previous);
  void touchesEnded();

  // The frame of the full-size pages on a screen of that size.
  static MorvoRect PageFrame(double screen_width, double screen_height);
  // Where a frame springs back to inside a screen of that size.
  static MorvoRect ConstrainedFrame(MorvoRect frame, double screen_width, double screen_height);

  int64_t currentActiveView() const;
  Page shownPage() const;
  MorvoRect ballFrame() const;
  MorvoRect panelFrame() const;
  double ballAlpha() const;
  double panelAlpha() const;
  // The panel's 3 x 3 label texts, row by row.
  std::array<std::string, 9> panelTexts() const;
  // Spring-back animations run so far.
  int springAnimations() const;

  MorvoPushDebugTextView& textView() { return text_view_; }
  // The chart page; use while no other thread ticks the overlay.
  MorvoPushDebugChartView& chartView() { return chart_view_; }
  // The status text, every chart's SVG and the panel state, read under the lock.
  std::string statusText() const;
  std::vector<std::pair<std::string, std::string>> chartSvgs() const;

 private:
  void updateActiveFrameLocked();
  void changeBallAndDebugViewLocked();
  void changeDebugViewAndDebugSubViewLocked();
  void constraintPointForViewLocked(MorvoRect* frame);

  const double screen_width_;
  const double screen_height_;
  std::function<void(MorvoRect)> active_frame_block_;
  mutable std::mutex mu_;
  int64_t state_ = 0;
  Page page_ = kNoPage;
  MorvoRect ball_;
  MorvoRect panel_;
  double ball_alpha_ = 1.0;
  double panel_alpha_ = 1.0;
  std::array<std::string, 9> panel_texts_;
  float last_cpu_ = 0;
  float last_memory_ = 0;
  int spring_animations_ = 0;
  MorvoPushDebugTextView text_view_;
  MorvoPushDebugChartView chart_view_;
};

#endif  // API_MORVO_PUSH_FLOATING_CONTROLLER_H_
