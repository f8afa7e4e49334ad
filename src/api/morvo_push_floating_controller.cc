/*
 * Keeps the overlay's state, frames, alphas and panel texts behind one mutex and changes them on
 * taps, drags and monitor ticks. A tap is acted on only in the state it belongs to; it then
 * switches the state and reports the new active frame through the closure. Methods ending in
 * Locked expect mu_ to be held already, since the mutex is not recursive. A tick fills the text
 * page, then the charts, then the panel.
 */
#include "api/morvo_push_floating_controller.h"

#include <cstdio>

#include "api/services/morvo_live_pusher_hardware_info.h"

namespace {

// The result is cut to 63 characters. The largest float takes 43 as "+%.2f", so the panel's
// figures fit.
std::string Format(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof(text), format, value);
  return text;
}

// The rectangle grown by 10 points on every side.
MorvoRect Grown(MorvoRect r) { return {r.x - 10, r.y - 10, r.width + 20, r.height + 20}; }

}  // namespace

// The first active frame is reported from inside the constructor, so the closure must not rely on
// the finished object. On a 375 x 667 screen the ball is at (0, 333.5) and the closure gets (-10,
// 323.5, 70, 70). The panel would start at (0, 93.5) and is moved to x 3, which already counts as
// one spring animation.
MorvoPushFloatingController::MorvoPushFloatingController(
    double screen_width, double screen_height, std::function<void(MorvoRect)> activeFrameBlock)
    : screen_width_(screen_width),
      screen_height_(screen_height),
      active_frame_block_(std::move(activeFrameBlock)),
      text_view_(PageFrame(screen_width, screen_height)),
      chart_view_(PageFrame(screen_width, screen_height)) {
  std::lock_guard<std::mutex> lock(mu_);
  ball_ = {0, screen_height_ / 2, kBallSide, kBallSide};
  state_ = 0;
  updateActiveFrameLocked();
  panel_ = {ball_.x, ball_.y - kPanelHeight, kPanelWidth, kPanelHeight};
  constraintPointForViewLocked(&panel_);
  panel_texts_ = {MorvoLivePusherHardwareInfo::getAPPName(),
                  "当前",
                  "变化",
                  "CPU(%)",
                  "0.0",
                  "0.0",
                  "MEM(MB)",
                  "0.0",
                  "0.0"};
  // A page's close button brings the panel back.
  text_view_.backActionBlock = [this] { tapPageBack(); };
  chart_view_.backActionBlock = [this] { tapPageBack(); };
}

void MorvoPushFloatingController::updateMonitorData(MorvoPushDebugInfo* info) {
  text_view_.updateData(info);
  {
    // The text page has its own mutex, the charts rely on mu_, and updatePanel takes mu_ itself,
    // so this lock must end before that call.
    std::lock_guard<std::mutex> lock(mu_);
    chart_view_.updateData(info);
  }
  updatePanel(MorvoLivePusherHardwareInfo::getCurrentCPU(),
              MorvoLivePusherHardwareInfo::getCurrentMemoryUsed());
}

void MorvoPushFloatingController::updatePanel(float cpu, float memory) {
  std::lock_guard<std::mutex> lock(mu_);
  panel_texts_[4] = Format("%.2f", cpu);
  panel_texts_[7] = Format("%.2f", memory);
  // The first call compares with 0, so its change is the whole value. CPU 12.5 followed by 11
  // gives "11.00" and "-1.50"; no change gives "+0.00".
  const float changes[2] = {cpu - last_cpu_, memory - last_memory_};
  for (int i = 0; i < 2; ++i) {
    // Rising figures read "+x" (red on screen), falling ones "-x" (green).
    panel_texts_[i == 0 ? 5 : 8] = Format(changes[i] >= 0 ? "+%.2f" : "%.2f", changes[i]);
  }
  last_cpu_ = cpu;
  last_memory_ = memory;
}

// The next updateActiveFrameLocked sets both back to 1, so a drag or an accepted tap ends the
// dimming.
void MorvoPushFloatingController::hiddenActiveView() {
  std::lock_guard<std::mutex> lock(mu_);
  ball_alpha_ = 0.5;
  panel_alpha_ = 0.5;
}

void MorvoPushFloatingController::updateActiveFrame() {
  std::lock_guard<std::mutex> lock(mu_);
  updateActiveFrameLocked();
}

void MorvoPushFloatingController::updateActiveFrameLocked() {
  ball_alpha_ = 1.0;
  panel_alpha_ = 1.0;
  MorvoRect active;
  if (state_ == 0)
    active = ball_;
  else if (state_ == 1)
    active = panel_;
  else if (state_ == 2)
    active = getDebugViewsFrame();
  if (active_frame_block_) active_frame_block_(Grown(active));
}

MorvoRect MorvoPushFloatingController::PageFrame(double screen_width, double screen_height) {
  // The strips above and below scale with the width: 45 points at 320, about 52.7 at 375, which
  // leaves a page about 561.5 high on a 667-point screen.
  const double t = screen_width * 45 / 320;
  return {0, t, screen_width, screen_height - 2 * t};
}

MorvoRect MorvoPushFloatingController::getDebugViewsFrame() const {
  return PageFrame(screen_width_, screen_height_);
}

void MorvoPushFloatingController::changeBallAndDebugViewLocked() {
  const int64_t old = state_;
  state_ = old == 0 ? 1 : 0;
  // The frame must be settled before updateActiveFrameLocked reads and reports it.
  constraintPointForViewLocked(state_ == 1 ? &panel_ : &ball_);
  updateActiveFrameLocked();
}

void MorvoPushFloatingController::changeDebugViewAndDebugSubViewLocked() {
  state_ = state_ == 1 ? 2 : 1;
  updateActiveFrameLocked();
}

void MorvoPushFloatingController::tapBall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == 0) changeBallAndDebugViewLocked();
}

void MorvoPushFloatingController::tapPanelBack() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == 1) changeBallAndDebugViewLocked();
}

void MorvoPushFloatingController::tapPanelPage(Page page) {
  std::lock_guard<std::mutex> lock(mu_);
  // page_ differs from kNoPage exactly while state_ is 2; this check and tapPageBack keep it so.
  if (state_ != 1 || page == kNoPage) return;
  page_ = page;
  changeDebugViewAndDebugSubViewLocked();
}

void MorvoPushFloatingController::tapPageBack() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != 2) return;
  page_ = kNoPage;
  changeDebugViewAndDebugSubViewLocked();
}

void MorvoPushFloatingController::touchesMoved(MorvoPoint location, MorvoPoint previous) {
  std::lock_guard<std::mutex> lock(mu_);
  const double dx = location.x - previous.x, dy = location.y - previous.y;
  // The hidden element moves along with the shown one, and nothing holds either on the screen
  // until touchesEnded.
  ball_.x += dx;
  ball_.y += dy;
  panel_.x += dx;
  panel_.y += dy;
  updateActiveFrameLocked();
}

void MorvoPushFloatingController::touchesEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  constraintPointForViewLocked(&ball_);
  constraintPointForViewLocked(&panel_);
  updateActiveFrameLocked();
}

MorvoRect MorvoPushFloatingController::ConstrainedFrame(MorvoRect f, double sw, double sh) {
  MorvoRect out = f;
  // Each check reads the frame as it was dropped.
  if (f.x < kEdgeMargin) out.x = kEdgeMargin;
  // A ball dropped at x 340 on a 375-wide screen would end at 390, past 372, so it goes to 322.
  // The right and bottom checks come last and win for an element too large for the screen.
  if (sw - kEdgeMargin < f.x + f.width) out.x = sw - kEdgeMargin - f.width;
  if (f.y < kEdgeMargin) out.y = kEdgeMargin;
  if (f.y + f.height > sh - kEdgeMargin) out.y = sh - kEdgeMargin - f.height;
  return out;
}

void MorvoPushFloatingController::constraintPointForViewLocked(MorvoRect* frame) {
  const MorvoRect target = ConstrainedFrame(*frame, screen_width_, screen_height_);
  if (target == *frame) return;
  // On screen this is a 0.2 s spring; here the frame takes its end value at once.
  ++spring_animations_;
  *frame = target;
}

int64_t MorvoPushFloatingController::currentActiveView() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

MorvoPushFloatingController::Page MorvoPushFloatingController::shownPage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return page_;
}

MorvoRect MorvoPushFloatingController::ballFrame() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ball_;
}

MorvoRect MorvoPushFloatingController::panelFrame() const {
  std::lock_guard<std::mutex> lock(mu_);
  return panel_;
}

double MorvoPushFloatingController::ballAlpha() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ball_alpha_;
}

double MorvoPushFloatingController::panelAlpha() const {
  std::lock_guard<std::mutex> lock(mu_);
  return panel_alpha_;
}

std::array<std::string, 9> MorvoPushFloatingController::panelTexts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return panel_texts_;
}

int MorvoPushFloatingController::springAnimations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return spring_animations_;
}

// The text page locks for itself, so mu_ is not taken; a tick on another thread may fall between
// this call and chartSvgs.
std::string MorvoPushFloatingController::statusText() const { return text_view_.text(); }

std::vector<std::pair<std::string, std::string>> MorvoPushFloatingController::chartSvgs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::string>> svgs;
  for (const auto& chart : chart_view_.charts())
    svgs.emplace_back(chart.first, chart.second->ToSvg());
  return svgs;
}
