/*
 * Tests the push debug overlay from its parts up to the whole: the text report, the line chart,
 * the chart page, the controller that moves ball, panel and pages, and the window that ticks, dims
 * and writes files. The parts are built directly in the tests and checked through their geometry,
 * texts and drawn primitives. The window is a shared instance, so its tests run in a fixture that
 * swaps in a manual timer and a hand-stepped clock and takes both out again. There, data enters
 * through the source closure, and a tick carries it into the pages and the overlay files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/morvo_live_pusher_test_util.h"
#include "api/morvo_push_debug_chart_view.h"
#include "api/morvo_push_debug_text_view.h"
#include "api/morvo_push_floating_controller.h"
#include "api/morvo_push_floating_window.h"
#include "api/morvo_push_line_chart_view.h"
#include "api/morvo_push_overlay_clock.h"

namespace {

// The report of a record left at its defaults, compared as one exact string, so spacing and
// spelling must match the output. Empty strings come out as (null).
constexpr char kZeroReport[] =
    "URL : (null)\n"
    "\n"
    "<System Data>\n"
    "CPU : 0.00%          MEM : 0.00MB\n"
    "\n"
    "<Basic Data>\n"
    "Channel : 0, SampleRate: 0\n"
    "AudioEncoderMode : 0\n"
    "VideoEncoderMode : 0\n"
    "RES : (null)          UploadBitrate : 0kb/s\n"
    "VideoUploadBitrate : 0kb/s          AudioUploadBitrate : 0kb/s\n"
    "Width : 0, Heigth: 0\n"
    "AudioEncodeBitrate: 0, VideoEncodeBitrate: 0\n"
    "\n"
    "<Queue Buffer>\n"
    "VideoRender : 0\n"
    "VideoEncode : 0          AudioEncode : 0\n"
    "VideoUpload : 0          AudioUpload : 0\n"
    "\n"
    "<FPS>\n"
    "VideoCapture : 0          VideoRender : 0\n"
    "VideoEncode : 0          VideoUpload : 0\n"
    "\n"
    "<Drop Packet>\n"
    "VideoUpload : 0          AudioUpload : 0\n"
    "\n"
    "<Bitrate Control>\n"
    "AudioUploadLast : 0 Kbps\n"
    "VideoUploadLast : 0 Kbps\n"
    "BufferSizeLast : 0\n"
    "SendTimeLast : 0\n";

TEST(DebugTextViewTest, RendersEmptyDataThenTheWholeReport) {
  MorvoPushDebugTextView page({0, 0, 375, 560});
  EXPECT_EQ(page.text(), "Empty Data");
  MorvoPushDebugInfo zeros;
  page.updateData(&zeros);
  EXPECT_EQ(page.text(), kZeroReport);
  const std::string report = page.text();
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 31);
  // A missing record brings back the placeholder instead of leaving the last report standing.
  page.updateData(nullptr);
  EXPECT_EQ(page.text(), "Empty Data");

  MorvoPushDebugInfo info;
  // The float nearest to 12.345 lies slightly above it, at about 12.3450003, so two decimals give
  // 12.35 and not 12.34.
  info.cpu = 12.345f;
  info.memory = 80.5f;
  info.resolution = "540P";
  // The largest uint64_t, which shows that the height is printed unsigned and in full width; read
  // as a signed number it would be -1.
  info.videoHeight = 18446744073709551615ull;
  info.videoWidth = -1;
  info.videoRenderBuffer = 7;
  info.videoRenderFPS = 25;
  const std::string text = MorvoPushDebugTextView::ReportText(info);
  EXPECT_NE(text.find("CPU : 12.35%          MEM : 80.50MB\n"), std::string::npos);
  EXPECT_NE(text.find("RES : 540P          UploadBitrate"), std::string::npos);
  EXPECT_NE(text.find("Width : -1, Heigth: 18446744073709551615\n"), std::string::npos);
  // The leading line end picks the queue row; in the FPS section VideoRender follows VideoCapture
  // on the same row.
  EXPECT_NE(text.find("\nVideoRender : 7\n"), std::string::npos);
  EXPECT_NE(text.find("VideoCapture : 0          VideoRender : 25\n"), std::string::npos);

  // Close without a closure does nothing; with one it runs.
  page.backButtonAction();
  int closed = 0;
  page.backActionBlock = [&] { ++closed; };
  page.backButtonAction();
  EXPECT_EQ(closed, 1);
}

TEST(DebugTextViewTest, ThePushUrlIsShownMasked) {
  MorvoPushDebugInfo info;
  // The record carries the plain URL here, so the masking is done on the way through ReportText:
  // the host stays readable while the stream name and the query value are gone.
  info.url = "rtmp://push.example.com:1935/live/secretstream?txSecret=abcdef&txTime=5F";
  const std::string text = MorvoPushDebugTextView::ReportText(info);
  const std::string row = text.substr(0, text.find('\n'));
  EXPECT_NE(row.find("push.example.com"), std::string::npos) << row;
  EXPECT_EQ(row.find("secretstream"), std::string::npos) << row;
  EXPECT_EQ(row.find("abcdef"), std::string::npos) << row;
}

// Strings of any length are shown whole and keep the report's 31 rows.
TEST(DebugTextViewTest, LongStringsKeepTheirRowsWhole) {
  const std::string app(600, 'a');
  const std::string label(700, 'r');
  struct Case {
    std::string url;
    std::string resolution;
    std::string row;  // the row that carries the long value
  };
  // The expected URL row also gains the default RTMP port 1935 and has *** in place of the stream
  // name, while the 600-letter application name stays whole.
  const Case cases[] = {
      {"rtmp://push.example.com/" + app + "/stream", "",
       "URL : rtmp://push.example.com:1935/" + app + "/***\n"},
      {"", label, "RES : " + label + "          UploadBitrate : 0kb/s\n"},
  };
  for (const Case& c : cases) {
    MorvoPushDebugInfo info;
    info.url = c.url;
    info.resolution = c.resolution;
    const std::string text = MorvoPushDebugTextView::ReportText(info);
    EXPECT_NE(text.find(c.row), std::string::npos) << c.row.substr(0, 20);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
    // The empty row before the section shows that a long URL did not swallow the line ends after
    // it.
    EXPECT_NE(text.find("\n\n<System Data>\n"), std::string::npos);
  }
}

// A chart 200 x 400 with the range 0..40 in steps of 2 (20 bands, 20 points per step).
MorvoPushLineChartView FpsChart() {
  return MorvoPushLineChartView({30, 0, 200, 400}, "Video FPS", 0, 0, 40, 1, "frame", 2);
}

// Copies the primitives of one kind in the order they are stored, so a test can pick a line or
// label by its index.
std::vector<MorvoPushLineChartView::Primitive> Of(const MorvoPushLineChartView& chart,
                                                  MorvoPushLineChartView::Primitive::Kind kind) {
  std::vector<MorvoPushLineChartView::Primitive> out;
  for (const auto& p : chart.primitives())
    if (p.kind == kind) out.push_back(p);
  return out;
}

TEST(LineChartTest, PlacesSamplesOnTheScaleFromTheBottomLeft) {
  MorvoPushLineChartView chart = FpsChart();
  // The range holds 40 / 2 = 20 steps, and 400 points of height spread over them give 20 points
  // each.
  EXPECT_EQ(chart.yAxisSpaceInterval, 20);
  ASSERT_EQ(chart.bands().size(), 20u);
  EXPECT_EQ(chart.bands().front().title, "40");  // the top band carries the maximum
  EXPECT_EQ(chart.bands().back().title, "2");    // the lowest the minimum plus one step
  EXPECT_EQ(chart.originLabel(), "0");

  const struct {
    double value;
    double y;
  } cases[] = {{0, 399}, {40, 0}, {20, 200}, {41, -10}, {1, 390}};
  // One unit is 400 / 40 = 10 points, so y is 400 - 10 * value: 20 lands at 200 and 1 at 390. Zero
  // is drawn at 399 instead of 400, and 41 gives -10, above the canvas, because values beyond the
  // maximum are not clamped. Each sample moves x on by 40.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    chart.addPointWithX("00:0" + std::to_string(i), cases[i].value, 1);
    EXPECT_EQ(chart.lastPointOne, (MorvoPoint{40.0 * (i + 1), cases[i].y})) << "case " << i;
  }
  // The first segment starts at the bottom left; each sample adds an axis segment, its tick,
  // its label, the line and a 4-point dot.
  const auto lines = Of(chart, MorvoPushLineChartView::Primitive::kLine);
  // Three lines per sample, namely axis segment, tick and data line, make 15 for five samples;
  // index 2 is therefore the first data line.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[2].from, (MorvoPoint{0, 399}));
  EXPECT_EQ(lines[2].to, (MorvoPoint{40, 399}));
  EXPECT_EQ(Of(chart, MorvoPushLineChartView::Primitive::kText)[0].text, "00:00");
  EXPECT_EQ(chart.contentWidth(), 200);

  const std::string svg = chart.ToSvg();
  EXPECT_NE(svg.find("<line x1=\"0\" y1=\"399\" x2=\"40\" y2=\"399\" stroke=\"green\""),
            std::string::npos);
  EXPECT_NE(svg.find("<circle cx=\"40\" cy=\"399\" r=\"2\" fill=\"green\"/>"), std::string::npos);
  EXPECT_NE(svg.find("<circle cx=\"80\" cy=\"0\" r=\"2\""), std::string::npos);

  // Line 2 is drawn at the x that line 1 reached; other indexes draw nothing.
  chart.addPointWithX("x", 10, 2);
  EXPECT_EQ(chart.lastPointTwo, (MorvoPoint{200, 300}));
  const size_t count = chart.primitives().size();
  chart.addPointWithX("x", 10, 3);
  EXPECT_EQ(chart.primitives().size(), count);
  EXPECT_EQ(chart.contentWidth(), 200);
}

TEST(LineChartTest, ClearingAndTheSampleLimitRestartTheCanvas) {
  MorvoPushLineChartView chart = FpsChart();
  chart.addPointWithX("a", 10, 1);
  chart.clearAllData();
  EXPECT_TRUE(chart.primitives().empty());
  EXPECT_EQ(chart.lastPointOne, (MorvoPoint{0, 300}));  // the left edge, at its last height
  chart.addPointWithX("b", 20, 1);
  // The list was emptied, so index 2 is once more the first data line, and it begins at the height
  // kept from the last sample.
  EXPECT_EQ(Of(chart, MorvoPushLineChartView::Primitive::kLine)[2].from, (MorvoPoint{0, 300}));

  // The loop starts at 1 because sample "b" already counts; with it the chart holds exactly 300
  // samples.
  for (int i = 1; i < MorvoPushLineChartView::kMaxSamples; ++i) chart.addPointWithX("c", 30, 1);
  EXPECT_EQ(chart.contentWidth(), 300 * 40);
  EXPECT_EQ(chart.contentOffsetX(), 300 * 40 - 200);  // following the newest sample
  chart.addPointWithX("d", 40, 1);                    // the 301st starts over
  EXPECT_EQ(chart.contentWidth(), 40);
  // Reaching the limit acts like a clear: the line goes on from the left edge at the height of the
  // last 30, which is 400 - 300 = 100.
  EXPECT_EQ(Of(chart, MorvoPushLineChartView::Primitive::kLine)[2].from, (MorvoPoint{0, 100}));

  // The second argument is the new minimum. Unlike the plain clear, a new range also puts the
  // start height back to the bottom, as an old height would stand for another value on the new
  // scale.
  chart.clearDataWithYAxisMaxValue(80, 40);
  EXPECT_EQ(chart.lastPointOne, (MorvoPoint{0, 399}));
  EXPECT_EQ(chart.bands().front().title, "80");
  chart.addPointWithX("e", 60, 1);
  // 60 is halfway between 40 and 80, hence half of the 400 points.
  EXPECT_EQ(chart.lastPointOne.y, 200);

  // Fewer than one step: no bands, still plots.
  MorvoPushLineChartView flat({0, 0, 100, 100}, "flat", 0, 0, 1, 1, "", 2);
  EXPECT_TRUE(flat.bands().empty());
  flat.addPointWithX("f", 0, 1);
  EXPECT_EQ(flat.lastPointOne, (MorvoPoint{40, 99}));
}

TEST(LineChartTest, AUserScrolledBackStaysWhereTheyAre) {
  MorvoPushLineChartView chart = FpsChart();
  for (int i = 0; i < 10; ++i) chart.addPointWithX("a", 1, 1);
  // Ten samples make the canvas 400 wide, and following the newest one puts the offset at 400 -
  // 200 = 200.
  EXPECT_EQ(chart.contentOffsetX(), 200);
  chart.setContentOffsetX(100);
  chart.addPointWithX("a", 1, 1);
  // The eleventh sample widens the canvas to 440, yet the offset does not jump to 240 because the
  // view was no longer at the right end.
  EXPECT_EQ(chart.contentOffsetX(), 100);
}

TEST(DebugChartViewTest, PausesRaisesTheTimestampRangeAndClears) {
  MorvoPushDebugChartView page({0, 45, 320, 478});
  EXPECT_EQ(page.bgScrollFrame.y, 70);
  EXPECT_EQ(page.bgScrollFrame.height, 478 - 80);
  EXPECT_EQ(page.bgContentHeight, 2200);
  EXPECT_EQ(page.audioUploadBitrateView->frame.y, 1760);

  MorvoPushDebugInfo info;
  info.videoCaptureFPS = 40;
  info.currentUploadVideoPts = 50000;
  info.currentUploadAudioPts = 250000;  // above the first window
  page.updateData(&info);
  // The range is now 100000 to 200000, so this first audio point at 250000 still falls above the
  // top of the chart.
  EXPECT_EQ(page.ptsViewMaxValue, 200000);  // one window per sample
  EXPECT_EQ(page.ptsView->bands().front().title, "200000");
  EXPECT_EQ(page.videoFpsView->lastPointOne, (MorvoPoint{40, 0}));
  page.updateData(&info);
  EXPECT_EQ(page.ptsViewMaxValue, 300000);
  page.updateData(&info);
  EXPECT_EQ(page.ptsViewMaxValue, 300000);  // inside now
  // The video timestamp does not move the range: it is drawn below the visible area.
  EXPECT_GT(page.ptsView->lastPointOne.y, 400);

  // One more than kMaxPlottedPts, so the smallest value that is reset.
  info.currentUploadAudioPts = 100000001;  // plotted as 0, and reset in the record
  page.updateData(&info);
  EXPECT_EQ(info.currentUploadAudioPts, 0u);
  EXPECT_EQ(page.ptsViewMaxValue, 300000);  // never moves down

  page.stopButtonAction();
  // The width grows by 40 per sample, so it tells whether a sample was taken in.
  const double width = page.videoFpsView->contentWidth();
  page.updateData(&info);
  page.updateData(nullptr);
  EXPECT_EQ(page.videoFpsView->contentWidth(), width);
  page.stopButtonAction();
  page.updateData(&info);
  EXPECT_EQ(page.videoFpsView->contentWidth(), width + 40);

  page.clearButtonAction();
  for (const auto& chart : page.charts()) EXPECT_TRUE(chart.second->primitives().empty());
  EXPECT_EQ(page.ptsViewMaxValue, 300000);  // clear keeps the ranges
}

TEST(FloatingControllerTest, BuildsBallPanelAndPagesFromTheScreen) {
  std::vector<MorvoRect> reported;
  MorvoPushFloatingController overlay(375, 667, [&](MorvoRect r) { reported.push_back(r); });
  // The ball starts with its top edge at half the screen height, 667 / 2 = 333.5.
  EXPECT_EQ(overlay.ballFrame(), (MorvoRect{0, 333.5, 50, 50}));
  // 240 points above the ball, clamped 3 points in from the left edge.
  EXPECT_EQ(overlay.panelFrame(), (MorvoRect{3, 93.5, 200, 240}));
  // A strip of 45 / 320 of the width, about 52.7 points here, stays free at the top and at the
  // bottom.
  EXPECT_EQ(overlay.getDebugViewsFrame(),
            (MorvoRect{0, 375 * 45.0 / 320, 375, 667 - 2 * 375 * 45.0 / 320}));
  // Construction alone reports a frame once, before any touch.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported.back(), (MorvoRect{-10, 323.5, 70, 70}));
  EXPECT_EQ(overlay.panelTexts()[1], "当前");
  EXPECT_EQ(overlay.panelTexts()[4], "0.0");

  // State changes, each reporting the shown element's frame grown by 10 points.
  using Page = MorvoPushFloatingController::Page;
  // The steps share one overlay and must run in this order, since each starts from the state that
  // the one before it left. State 0 shows the ball, 1 the panel and 2 a page; a panel touch while
  // the panel is not the shown element changes nothing.
  const struct {
    std::function<void()> touch;
    int64_t state;
    Page page;
  } steps[] = {
      {[&] { overlay.tapPanelPage(Page::kLogPage); }, 0, Page::kNoPage},  // no panel yet
      {[&] { overlay.tapBall(); }, 1, Page::kNoPage},
      {[&] { overlay.tapPanelPage(Page::kChartPage); }, 2, Page::kChartPage},
      {[&] { overlay.tapPanelBack(); }, 2, Page::kChartPage},  // under the page
      {[&] { overlay.chartView().backButtonAction(); }, 1, Page::kNoPage},
      {[&] { overlay.tapPanelPage(Page::kTextPage); }, 2, Page::kTextPage},
      {[&] { overlay.textView().backButtonAction(); }, 1, Page::kNoPage},
      {[&] { overlay.tapPanelBack(); }, 0, Page::kNoPage},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    steps[i].touch();
    EXPECT_EQ(overlay.currentActiveView(), steps[i].state) << "step " << i;
    EXPECT_EQ(overlay.shownPage(), steps[i].page) << "step " << i;
  }
  overlay.tapBall();
  overlay.tapPanelPage(Page::kLogPage);
  const MorvoRect page = overlay.getDebugViewsFrame();
  EXPECT_EQ(reported.back(),
            (MorvoRect{page.x - 10, page.y - 10, page.width + 20, page.height + 20}));
}

TEST(FloatingControllerTest, DroppedElementsSpringBackThreePointsInside) {
  // A settled element keeps 3 points to the edge it crossed: on the right that gives x 375 - 3 -
  // 50 = 322, at the bottom y 667 - 3 - 50 = 614. The last case sits exactly on the margin and is
  // not moved.
  const struct {
    MorvoRect dropped;
    MorvoRect settled;
  } cases[] = {
      {{-20, 100, 50, 50}, {3, 100, 50, 50}}, {{340, 100, 50, 50}, {322, 100, 50, 50}},
      {{100, -5, 50, 50}, {100, 3, 50, 50}},  {{100, 640, 50, 50}, {100, 614, 50, 50}},
      {{3, 3, 50, 50}, {3, 3, 50, 50}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MorvoPushFloatingController::ConstrainedFrame(c.dropped, 375, 667), c.settled)
        << c.dropped.x << "," << c.dropped.y;

  MorvoPushFloatingController overlay(375, 667);
  // A drop well inside changes nothing and runs no animation.
  overlay.touchesMoved({30, 30}, {10, 10});
  // touchesMoved takes the current point and then the previous one and moves the ball by their
  // difference, here (20, 20), from (0, 333.5) to (20, 353.5). The counter is read after the move,
  // so the comparison covers the drop alone.
  const int before = overlay.springAnimations();
  overlay.touchesEnded();
  EXPECT_EQ(overlay.ballFrame(), (MorvoRect{20, 353.5, 50, 50}));
  // The panel moved with the ball (23, 113.5) and is inside too.
  EXPECT_EQ(overlay.springAnimations(), before);
  // Dragged partly off the right edge.
  overlay.touchesMoved({400, 0}, {0, 0});
  overlay.touchesEnded();
  // The drag put the ball at x 420, beyond the screen, and the drop brought it back to 322.
  EXPECT_EQ(overlay.ballFrame().x, 375 - 3 - 50);
  EXPECT_GT(overlay.springAnimations(), before);
  // A ball near the top: the panel above it is clamped on its own to y = 3.
  overlay.touchesMoved({0, 20}, {0, 353.5});
  overlay.touchesEnded();
  // The move of 20 - 353.5 = -333.5 leaves the ball at y 20, far enough inside to stay, while a
  // panel 240 points higher would start at -220.
  EXPECT_EQ(overlay.ballFrame().y, 20);
  EXPECT_EQ(overlay.panelFrame().y, 3);
}

TEST(FloatingControllerTest, PanelFiguresShowTheChangeSinceTheLastSample) {
  MorvoPushFloatingController overlay(375, 667);
  overlay.updatePanel(12.5f, 100);
  // Indexes 4 and 5 hold the first figure and its change, 7 and 8 the second. The first sample is
  // compared with 0, so its change equals its value.
  auto texts = overlay.panelTexts();
  EXPECT_EQ(texts[4], "12.50");
  EXPECT_EQ(texts[5], "+12.50");
  EXPECT_EQ(texts[7], "100.00");
  overlay.updatePanel(10, 100);
  texts = overlay.panelTexts();
  // 10 - 12.5 gives -2.50; a figure that did not change is shown with a plus sign.
  EXPECT_EQ(texts[5], "-2.50");
  EXPECT_EQ(texts[8], "+0.00");
}

// The shared window with a manual timer, a hand-stepped clock and a fresh overlay.
class DebugOverlayWindowTest : public pusher_test::PusherDirFixture {
 protected:
  // Hands the window's tick closure to the test instead of running it on a schedule. The slot
  // belongs to the fixture and must outlive the timer, whose destructor empties it. One timer at a
  // time may use the slot: destroying an older one later would also wipe the closure of a newer
  // one.
  class ManualTimer : public MorvoRepeatingTimer {
   public:
    ManualTimer(std::function<void()> tick, std::function<void()>* slot) : slot_(slot) {
      *slot_ = std::move(tick);
    }
    ~ManualTimer() override { *slot_ = nullptr; }

   private:
    std::function<void()>* slot_;
  };

  // The shared window keeps its state between tests, so the overlay is reset first. Clock and
  // timer factory are in place before a test calls show(), which is when the timer is made.
  void SetUp() override {
    PusherDirFixture::SetUp();
    window().ResetOverlayForTesting();
    MorvoOverlaySetClockForTesting([this] { return now_; });
    window().SetTimerFactoryForTesting([this](int64_t, std::function<void()> tick) {
      return std::make_unique<ManualTimer>(std::move(tick), &tick_);
    });
  }
  // The clock and factory closures capture this fixture, which GoogleTest destroys after the test,
  // so the shared window must let go of them here. The window is removed first, while both are
  // still installed.
  void TearDown() override {
    window().remove();
    window().SetTimerFactoryForTesting(nullptr);
    MorvoOverlaySetClockForTesting(nullptr);
    window().ResetOverlayForTesting();
    PusherDirFixture::TearDown();
  }
  static MorvoPushFloatingWindow& window() { return MorvoPushFloatingWindow::sharedInstance(); }
  void Tick() {
    // Fails when no timer is alive. A fatal assertion leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(tick_);
    tick_();
  }
  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Permission bits without the file type; a missing file gives 0 and so fails a comparison with
  // 0600 or 0700.
  static unsigned Mode(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
  }

  // Seconds, read by the clock closure at each call, so adding to it moves the overlay's time at
  // once.
  double now_ = 1000000;
  std::function<void()> tick_;
};

TEST_F(DebugOverlayWindowTest, DimsAfterTenSecondsWithoutATouch) {
  window().show();
  MorvoPushFloatingController* overlay = window().controller();
  ASSERT_NE(overlay, nullptr);
  const MorvoRect active = window().activeFrame();
  EXPECT_EQ(active, (MorvoRect{-10, 323.5, 70, 70}));
  now_ += 10;
  Tick();
  EXPECT_EQ(overlay->ballAlpha(), 1.0);  // exactly 10 s is not more than 10 s
  // A touch outside goes to the application underneath and does not count.
  EXPECT_FALSE(window().hitTest({200, 20}));
  // Now 10.5 seconds have passed since show(); had the touch outside counted, it would be 0.5 and
  // the ball would stay bright.
  now_ += 0.5;
  Tick();
  EXPECT_EQ(overlay->ballAlpha(), 0.5);
  // The panel dims along with the ball although it is not shown, so the tap below has something to
  // restore.
  EXPECT_EQ(overlay->panelAlpha(), 0.5);
  // A touch inside restarts the count; the next state change brings the element back.
  EXPECT_TRUE(window().hitTest({5, 340}));
  overlay->tapBall();
  EXPECT_EQ(overlay->panelAlpha(), 1.0);
  // The count runs from the touch inside, so 9 seconds are within the limit although 19.5 have
  // passed since the start.
  now_ += 9;
  Tick();
  EXPECT_EQ(overlay->panelAlpha(), 1.0);
}

TEST_F(DebugOverlayWindowTest, EachTickWritesTheOverlayFilesOwnerOnly) {
  // The source builds a new record on each call and gives up its ownership, so resetting oversized
  // timestamps in place touches no data of the source.
  window().startUpdateDebugData([] {
    auto info = std::make_unique<MorvoPushDebugInfo>();
    info->url = "rtmp://push.example.com/live/secretstream?sign=abc";
    info->videoCaptureFPS = 20;
    return info;
  });
  window().show();
  window().addDebugLog("first <line>");
  Tick();
  const std::string dir = MorvoPushFloatingWindow::OverlayDirectory();
  EXPECT_EQ(Mode(dir), 0700u);
  const std::string status = Read(dir + "/status.txt");
  EXPECT_EQ(status, window().controller()->statusText());
  EXPECT_EQ(status.find("secretstream"), std::string::npos);
  EXPECT_NE(status.find("VideoCapture : 20"), std::string::npos);
  // The chart names are the stems from MorvoPushDebugChartView::charts() with .svg added, so a
  // renamed stem must be changed here too.
  for (const char* name :
       {"status.txt", "chart_pts.svg", "chart_video_fps.svg", "chart_audio_fps.svg",
        "chart_video_bitrate.svg", "chart_audio_bitrate.svg", "overlay.html"}) {
    EXPECT_EQ(Mode(dir + "/" + name), 0600u) << name;
  }
  // The frame-rate chart, 400 high over 0..40: 20 frames at y 200.
  EXPECT_NE(Read(dir + "/chart_video_fps.svg").find("<circle cx=\"40\" cy=\"200\" r=\"2\""),
            std::string::npos);
  const std::string html = Read(dir + "/overlay.html");
  // Log text enters the page with its angle brackets escaped; otherwise a browser would read
  // <line> as a tag.
  EXPECT_NE(html.find("first &lt;line&gt;"), std::string::npos);
  EXPECT_EQ(html.find("secretstream"), std::string::npos);

  // Without a source the status page goes back to "Empty Data".
  window().stopUpdateDebugData();
  Tick();
  EXPECT_EQ(Read(dir + "/status.txt"), "Empty Data");
}

TEST_F(DebugOverlayWindowTest, TheLogPageStampsLinesAndKeepsTheWindowsBound) {
  // This line is absent from the page text expected below, whose first entry is "hello".
  window().addDebugLog("before the first show");
  window().show();
  window().addDebugLog("hello");
  const std::string time = MorvoOverlayTimeLabel(now_, "%H:%M:%S");
  // An entry is an empty row followed by the stamped line, which is why two line ends follow the
  // heading.
  EXPECT_EQ(window().debugLogPageText(), "Start Debug...\n\n[" + time + "]<thread:1> hello\n");
  for (size_t i = 0; i < MorvoPushFloatingWindow::kMaxDebugLogLines; ++i) window().addDebugLog("x");
  const std::string page = window().debugLogPageText();
  EXPECT_EQ(page.find("hello"), std::string::npos);  // the oldest went first
  // One line end belongs to the heading and two to each entry. "hello" and the new lines together
  // are one more than the bound, so "hello" had to go.
  EXPECT_EQ(static_cast<size_t>(std::count(page.begin(), page.end(), '\n')),
            1 + 2 * MorvoPushFloatingWindow::kMaxDebugLogLines);
  window().clearDebugLog();
  EXPECT_EQ(window().debugLogPageText(), "Start Debug...\n");
}

}  // namespace
