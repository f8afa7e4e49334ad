// One line chart of the overlay's chart page, without a screen: up to two lines over a canvas
// that grows to the right by xAxisSpaceInterval per sample, a fixed y scale divided into
// labelled bands, and every drawn element kept as a primitive (line, dot or text) that ToSvg
// renders. A chart restarts by itself once its canvas holds kMaxSamples samples.
//
// Threads: not thread-safe; its owner serialises the calls.
#ifndef API_MORVO_PUSH_LINE_CHART_VIEW_H_
#define API_MORVO_PUSH_LINE_CHART_VIEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "morvo/morvo_geometry.h"

// Text made safe inside HTML or SVG markup and attribute values (< > & ").
std::string MorvoHtmlEscaped(const std::string& text);

class MorvoPushLineChartView {
 public:
  static constexpr int kMaxSamples = 300;

  // One drawn element of the canvas.
  struct Primitive {
    enum Kind { kLine, kDot, kText } kind = kLine;
    MorvoPoint from;  // line start, dot centre
    MorvoPoint to;    // line end
    double size = 0;  // line width, dot diameter
    MorvoRect rect;   // text frame
    std::string text;
    std::string color;
  };
  // One labelled band of the y axis, in the chart's coordinates.
  struct Band {
    MorvoRect frame;
    std::string title;
  };

  MorvoPushLineChartView(MorvoRect frame, const std::string& chartName, int64_t chartMode,
                         double yAxisMinValue, double yAxisMaxValue, int64_t lineCount,
                         const std::string& unit, double yAxisdataInterval);

  // Line 1 first: it advances the x axis, and line 2 is drawn at the x it reached. Other line
  // indexes draw nothing.
  void addPointWithX(const std::string& x, double y, int64_t lineIndex);
  // Empties the canvas; both lines continue from the left edge at their last height.
  void clearAllData();
  // Empties the canvas, restarts both lines at the bottom left and moves the y range (which
  // must span as many steps as before).
  void clearDataWithYAxisMaxValue(double max, double min);
  void clearData();

  // The chart as an SVG document, the whole canvas wide.
  std::string ToSvg() const;

  MorvoRect frame;
  std::string chartName;
  int64_t chartMode = 0;
  double yAxisMinValue = 0;
  double yAxisMaxValue = 3000;
  int64_t lineCount = 1;
  double yAxisDataInterval = 100;
  double yAxisSpaceInterval = 0;
  double xAxisSpaceInterval = 40;
  double xAxisDataInterval = 100;
  std::string unit;
  std::string lineOneColor = "green";
  std::string lineTwoColor = "red";
  double lineWidth = 2;
  MorvoPoint lastPointOne;
  MorvoPoint lastPointTwo;

  double contentWidth() const { return content_width_; }
  double contentOffsetX() const { return content_offset_x_; }
  // Scrolls the canvas as a user would.
  void setContentOffsetX(double x) { content_offset_x_ = x; }
  double canvasWidth() const { return canvas_width_; }
  const std::vector<Primitive>& primitives() const { return primitives_; }
  const std::vector<Band>& bands() const { return bands_; }
  std::string originLabel() const { return origin_label_; }

 private:
  void setupConstantYAxisSubView();
  void drawLine(MorvoPoint from, MorvoPoint to, const std::string& color, double width);
  void addDot(MorvoPoint center, double size, const std::string& color);
  void addText(MorvoRect rect, const std::string& color, const std::string& text);
  void addAxis(MorvoPoint start, MorvoPoint end, const std::string& color, double width,
               const std::string& title);

  double content_width_ = 0;
  double content_offset_x_ = 0;
  double canvas_width_ = 0;
  std::vector<Primitive> primitives_;
  std::vector<Band> bands_;
  std::string origin_label_;
};

#endif  // API_MORVO_PUSH_LINE_CHART_VIEW_H_
