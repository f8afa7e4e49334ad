/*
 * Collects a chart of up to two lines as a list of drawing primitives and renders it as SVG text.
 * Each sample adds its axis piece, line segments and dots at the right-hand end, and the last
 * point of each line is kept so that the next can be joined to it. Series 1 opens a new column and
 * series 2 draws in the current one, so a sample's series 1 point has to be added first. Nothing
 * here takes a lock, so callers must serialise their access.
 */
#include "api/morvo_push_line_chart_view.h"

#include <algorithm>
#include <cstdio>

namespace {

// The default format keeps six significant digits: 52.734375 becomes 52.7344.
std::string Number(double value, const char* format = "%g") {
  char text[64];
  snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

// Each input character is looked at once, so the ampersand of a replacement is not escaped again.
// The bytes of multi-byte UTF-8 characters pass unchanged.
std::string MorvoHtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MorvoPushLineChartView::MorvoPushLineChartView(MorvoRect chart_frame, const std::string& name,
                                               int64_t mode, double y_min, double y_max,
                                               int64_t lines, const std::string& unit_text,
                                               double y_interval)
    : frame(chart_frame),
      chartName(name),
      chartMode(mode),
      yAxisMinValue(y_min),
      yAxisMaxValue(y_max),
      lineCount(lines),
      yAxisDataInterval(y_interval),
      unit(unit_text) {
  const double h = frame.height;
  lastPointOne = {0, h - 1};
  lastPointTwo = {0, h - 1};
  content_width_ = 0;
  canvas_width_ = frame.width;
  origin_label_ = Number(yAxisMinValue, "%.f");
  if (chartMode == 0) setupConstantYAxisSubView();
  // Height per axis interval: 100 points for 0 to 50 in steps of 10 gives 100 / 5 = 20.
  yAxisSpaceInterval = h / ((yAxisMaxValue - yAxisMinValue) / yAxisDataInterval);
}

void MorvoPushLineChartView::setupConstantYAxisSubView() {
  const double steps = (yAxisMaxValue - yAxisMinValue) / yAxisDataInterval;
  // A part interval is cut off, and a range below one interval gives no bands. For 0 to 50 in
  // steps of 10, n is 5 and the titles read 50, 40, 30, 20, 10 from the top; the minimum is left
  // to the origin label.
  const int64_t n = steps >= 1 ? static_cast<int64_t>(steps) : 0;
  if (n < 1) return;
  const double band = frame.height / static_cast<double>(n);
  for (int64_t i = 0; i < n; ++i) {
    bands_.push_back(
        {{0, static_cast<double>(i) * band, 1, band},
         Number(yAxisMinValue + yAxisDataInterval * static_cast<double>(n - i), "%.f")});
  }
  origin_label_ = Number(yAxisMinValue, "%.f");
}

void MorvoPushLineChartView::addPointWithX(const std::string& x, double v, int64_t k) {
  // The chart starts over at this width, so a long run does not pile up primitives without end.
  if (canvas_width_ >= kMaxSamples * xAxisSpaceInterval) clearAllData();
  const double h = frame.height;
  const double cw = content_width_, ch = h;
  const double px = k == 1 ? cw + xAxisSpaceInterval : cw;
  content_width_ = px;
  canvas_width_ = px;
  if (k == 1) addAxis({cw, h - 1}, {px, h - 1}, "grey", 1, x);
  // The y axis points down, hence the subtraction. With height 100, minimum 0, interval 10 and 20
  // points per interval, 25 lands at 100 - 2.5 * 20 = 50. Values beyond the axis limits are not
  // clamped.
  double py = ch - (v - yAxisMinValue) / yAxisDataInterval * yAxisSpaceInterval;
  // The bottom row would be cut off by the edge.
  if (py == ch) py = ch - 1;
  if (k == 1) {
    drawLine(lastPointOne, {px, py}, lineOneColor, lineWidth);
    addDot({px, py}, 4, lineOneColor);
    lastPointOne = {px, py};
  } else if (k == 2) {
    drawLine(lastPointTwo, {px, py}, lineTwoColor, lineWidth);
    addDot({px, py}, 2, lineTwoColor);
    lastPointTwo = {px, py};
  }
  // Follow the newest sample unless the user scrolled back further than one spacing.
  const double m = std::max(0.0, content_width_ - frame.width);
  // A series 1 point moves the end by one spacing, so a view that was at the old end passes this
  // test. With a frame 300 wide, a spacing of 20 and content grown from 320 to 340, m is 40:
  // offset 20 jumps to 40, offset 19 stays.
  if (content_offset_x_ >= m - xAxisSpaceInterval) content_offset_x_ = m;
}

void MorvoPushLineChartView::clearData() {
  content_width_ = 0;
  primitives_.clear();
  canvas_width_ = frame.width;
}

void MorvoPushLineChartView::clearAllData() {
  // Only x goes back: the next segment starts at the left edge at the height of the last value, so
  // the line does not drop to the bottom.
  lastPointOne.x = 0;
  lastPointTwo.x = 0;
  clearData();
}

void MorvoPushLineChartView::clearDataWithYAxisMaxValue(double max, double min) {
  lastPointOne = {0, frame.height - 1};
  lastPointTwo = {0, frame.height - 1};
  clearData();
  // setupConstantYAxisSubView appends, so the old bands must go first, and it reads the limits, so
  // the new ones must be set before the call.
  bands_.clear();
  yAxisMaxValue = max;
  yAxisMinValue = min;
  setupConstantYAxisSubView();
}

void MorvoPushLineChartView::drawLine(MorvoPoint from, MorvoPoint to, const std::string& color,
                                      double width) {
  Primitive p;
  p.kind = Primitive::kLine;
  p.from = from;
  p.to = to;
  p.size = width;
  p.color = color;
  primitives_.push_back(std::move(p));
}

// The size is a diameter: ToSvg halves it, so 4 gives a radius of 2.
void MorvoPushLineChartView::addDot(MorvoPoint center, double size, const std::string& color) {
  Primitive p;
  p.kind = Primitive::kDot;
  p.from = center;
  p.size = size;
  p.color = color;
  primitives_.push_back(std::move(p));
}

void MorvoPushLineChartView::addText(MorvoRect rect, const std::string& color,
                                     const std::string& text) {
  Primitive p;
  p.kind = Primitive::kText;
  p.rect = rect;
  p.text = text;
  p.color = color;
  primitives_.push_back(std::move(p));
}

void MorvoPushLineChartView::addAxis(MorvoPoint start, MorvoPoint end, const std::string& color,
                                     double width, const std::string& title) {
  drawLine(start, end, color, width);
  drawLine(end, {end.x, end.y - 2}, color, width);  // the tick
  // The title's box is 10 high and rests on the axis line; ToSvg aligns the text to its right
  // edge, under the tick.
  addText({start.x, start.y - 10, end.x - start.x, 10}, color, title);
}

std::string MorvoPushLineChartView::ToSvg() const {
  // A left margin for the band labels; the canvas keeps its own coordinates inside it.
  constexpr double kMargin = 50;
  const double width = std::max(frame.width, content_width_);
  const double h = frame.height;
  // The extra 20 of height is split by the translation below into 10 above the canvas and 10 under
  // it for the origin label. A 300 x 100 frame with 340 of content gives 390 x 120.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width + kMargin) +
                    "\" height=\"" + Number(h + 20) + "\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + Number(width + kMargin) + "\" height=\"" +
         Number(h + 20) + "\" fill=\"white\"/>\n";
  svg += "<g transform=\"translate(" + Number(kMargin) + ",10)\">\n";
  svg += "<text x=\"" + Number(frame.width / 2) + "\" y=\"" + Number(h / 2) +
         "\" font-size=\"40\" fill=\"grey\" fill-opacity=\"0.5\" text-anchor=\"middle\">" +
         MorvoHtmlEscaped(chartName) + "</text>\n";
  svg += "<text x=\"-2\" y=\"-2\" font-size=\"8\" fill=\"grey\" text-anchor=\"end\">" +
         MorvoHtmlEscaped(unit) + "</text>\n";
  svg += "<text x=\"-2\" y=\"" + Number(h + 8) +
         "\" font-size=\"8\" fill=\"grey\" text-anchor=\"end\">" + MorvoHtmlEscaped(origin_label_) +
         "</text>\n";
  for (const Band& band : bands_) {
    svg += "<line x1=\"0\" y1=\"" + Number(band.frame.y) + "\" x2=\"0\" y2=\"" +
           Number(MorvoRectMaxY(band.frame)) + "\" stroke=\"grey\" stroke-width=\"1\"/>\n";
    svg += "<line x1=\"0\" y1=\"" + Number(MorvoRectMaxY(band.frame)) + "\" x2=\"" + Number(width) +
           "\" y2=\"" + Number(MorvoRectMaxY(band.frame)) +
           "\" stroke=\"rgb(223,223,223)\" stroke-opacity=\"0.7\" stroke-dasharray=\"3 1\"/>\n";
    svg += "<text x=\"-2\" y=\"" + Number(band.frame.y + 8) +
           "\" font-size=\"8\" fill=\"grey\" text-anchor=\"end\">" + MorvoHtmlEscaped(band.title) +
           "</text>\n";
  }
  // SVG paints in document order, so the samples cover the chart's name and the bands.
  for (const Primitive& p : primitives_) {
    switch (p.kind) {
      case Primitive::kLine:
        svg += "<line x1=\"" + Number(p.from.x) + "\" y1=\"" + Number(p.from.y) + "\" x2=\"" +
               Number(p.to.x) + "\" y2=\"" + Number(p.to.y) + "\" stroke=\"" + p.color +
               "\" stroke-width=\"" + Number(p.size) + "\" stroke-linecap=\"square\"/>\n";
        break;
      case Primitive::kDot:
        svg += "<circle cx=\"" + Number(p.from.x) + "\" cy=\"" + Number(p.from.y) + "\" r=\"" +
               Number(p.size / 2) + "\" fill=\"" + p.color + "\"/>\n";
        break;
      case Primitive::kText:
        svg += "<text x=\"" + Number(MorvoRectMaxX(p.rect)) + "\" y=\"" +
               Number(MorvoRectMaxY(p.rect)) + "\" font-size=\"8\" fill=\"" + p.color +
               "\" text-anchor=\"end\">" + MorvoHtmlEscaped(p.text) + "</text>\n";
        break;
    }
  }
  return svg + "</g>\n</svg>\n";
}
