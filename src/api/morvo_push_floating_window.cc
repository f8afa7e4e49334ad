/*
 * Ties the overlay to a repeating timer: show builds the controller if there is none and starts
 * the timer, and each tick fetches a record from the lent source, feeds the controller and the
 * monitor, dims after a quiet spell and writes the overlay's files. One mutex guards the window's
 * fields, but the source, the monitor and the controller's methods are called without it. The
 * controller reports its frame with its own lock held and then takes the window's, so taking the
 * two the other way round could deadlock. Timers are destroyed outside the lock too, since their
 * tick takes it.
 */
#include "api/morvo_push_floating_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "api/morvo_push_floating_controller.h"
#include "api/morvo_push_line_chart_view.h"
#include "api/morvo_push_overlay_clock.h"
#include "platform/app_group/application_group.h"
#include "platform/system/paths.h"
#include "platform/system/thread_identity.h"

namespace {

// A small number per thread for the log lines, 1 for the main thread.
long LogThreadNumber() {
  static std::atomic<long> next{2};
  // Set at a thread's first log line and kept for the thread's life. On Linux the main thread's id
  // equals the process id; the others get 2, 3 and so on in the order they first log.
  thread_local const long number =
      platform::CurrentThreadId() == platform::CurrentProcessId() ? 1 : next++;
  return number;
}

}  // namespace

MorvoPushFloatingWindow::MorvoPushFloatingWindow() = default;

MorvoPushFloatingWindow::~MorvoPushFloatingWindow() {
  // The timer goes first: its tick reaches the overlay.
  std::unique_ptr<UpdateTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A tick still waiting for mu_ finds update_timer_ null and returns. The timer goes at the end
    // of this body, before the fields its tick reaches.
    timer = std::move(update_timer_);
  }
}

MorvoPushFloatingWindow& MorvoPushFloatingWindow::sharedInstance() {
  static MorvoPushFloatingWindow window;
  return window;
}

void MorvoPushFloatingWindow::show() {
  // The overlay is built outside the lock: it reports its first active frame to the window.
  std::unique_ptr<MorvoPushFloatingController> built;
  double width, height;
  {
    std::lock_guard<std::mutex> lock(mu_);
    width = screen_width_;
    height = screen_height_;
    if (!controller_) {
      active_frame_ = MorvoRect{};
    }
  }
  // Two first shows at once may both build an overlay; the later one finds controller_ set and
  // discards its own. A repeated show keeps the overlay and replaces the timer.
  if (!controller()) {
    built = std::make_unique<MorvoPushFloatingController>(
        width, height, [this](MorvoRect frame) { setActiveFrame(frame); });
  }
  std::unique_ptr<UpdateTimer> old_timer;
  std::lock_guard<std::mutex> lock(mu_);
  if (!controller_ && built) controller_ = std::move(built);
  has_controller_ = true;
  shown_ = true;
  // Dimming counts from here: with ticks 3 s apart, the one at 9 s is not yet past the 10 s limit
  // and the one at 12 s dims.
  last_click_time_ = MorvoOverlayNow();
  old_timer = std::move(update_timer_);
  auto tick = [this] { updateTimerAction(); };
  // The factory runs with mu_ held, so it must not call the tick from inside this call. A tick on
  // the timer's own thread waits for mu_ and then sees update_timer_ set.
  update_timer_ = timer_factory_ ? timer_factory_(kUpdateIntervalMs, tick)
                                 : MorvoStartThreadTimer(kUpdateIntervalMs, false, tick);
  // The old timer is stopped after the lock is released (declared first, destroyed last): its
  // tick in progress may be waiting for the lock.
}

void MorvoPushFloatingWindow::remove() {
  std::unique_ptr<UpdateTimer> timer;
  DebugDataBlock block;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shown_ = false;
    timer = std::move(update_timer_);
    block = std::move(debug_data_block_);
    // A moved-from std::function has unspecified content, so it is emptied explicitly.
    debug_data_block_ = nullptr;
  }
  // Both go outside the lock: the timer waits for its tick, and the source's last holder may
  // be the tick.
}

void MorvoPushFloatingWindow::startUpdateDebugData(DebugDataBlock block) {
  // Declared before the lock, so the earlier source is destroyed after mu_ is released; its
  // captures may run code of their own. A tick that has already copied it may still call it.
  DebugDataBlock old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::move(debug_data_block_);
  debug_data_block_ = std::move(block);
}

// Only the source goes: the timer runs on and its ticks carry no record.
void MorvoPushFloatingWindow::stopUpdateDebugData() {
  DebugDataBlock old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::move(debug_data_block_);
  debug_data_block_ = nullptr;
}

void MorvoPushFloatingWindow::addDebugLog(const std::string& line) {
  // Stamped on the calling thread, so the number names the thread that logged.
  const std::string time = MorvoOverlayTimeLabel(MorvoOverlayNow(), "%H:%M:%S");
  std::string stamped =
      "[" + time + "]<thread:" + std::to_string(LogThreadNumber()) + "> " + line + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (!has_controller_) return;
  debug_logs_.push_back({line, std::move(stamped)});
  if (debug_logs_.size() > kMaxDebugLogLines) debug_logs_.pop_front();
}

void MorvoPushFloatingWindow::clearDebugLog() {
  std::lock_guard<std::mutex> lock(mu_);
  debug_logs_.clear();
}

std::string MorvoPushFloatingWindow::debugLogPageText() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = kLogPageStart;
  for (const LogEntry& entry : debug_logs_) text += "\n" + entry.stamped;
  return text;
}

bool MorvoPushFloatingWindow::isShown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

bool MorvoPushFloatingWindow::hasDebugDataBlock() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(debug_data_block_);
}

std::vector<std::string> MorvoPushFloatingWindow::debugLogs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(debug_logs_.size());
  for (const LogEntry& entry : debug_logs_) lines.push_back(entry.line);
  return lines;
}

bool MorvoPushFloatingWindow::hitTest(MorvoPoint point) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!MorvoRectContains(active_frame_, point)) return false;
  last_click_time_ = MorvoOverlayNow();
  return true;
}

MorvoRect MorvoPushFloatingWindow::activeFrame() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_frame_;
}

void MorvoPushFloatingWindow::setActiveFrame(MorvoRect frame) {
  std::lock_guard<std::mutex> lock(mu_);
  active_frame_ = frame;
}

MorvoPushFloatingController* MorvoPushFloatingWindow::controller() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The pointer stays valid after the lock is released: show fills only an empty controller_, and
  // the test reset moves the overlay to retired_controllers_ instead of deleting it.
  return controller_.get();
}

std::string MorvoPushFloatingWindow::OverlayDirectory() {
  return platform::CachesDirectory() + "/debug_overlay";
}

void MorvoPushFloatingWindow::setMonitorDataSink(MonitorDataSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  monitor_sink_ = std::move(sink);
}

void MorvoPushFloatingWindow::SetTimerFactoryForTesting(TimerFactory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_factory_ = std::move(factory);
}

void MorvoPushFloatingWindow::SetScreenSizeForTesting(double width, double height) {
  std::lock_guard<std::mutex> lock(mu_);
  screen_width_ = width;
  screen_height_ = height;
}

void MorvoPushFloatingWindow::ResetOverlayForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  if (controller_) retired_controllers_.push_back(std::move(controller_));
  has_controller_ = false;
  active_frame_ = MorvoRect{};
  debug_logs_.clear();
}

void MorvoPushFloatingWindow::updateTimerAction() {
  DebugDataBlock block;
  MonitorDataSink sink;
  MorvoPushFloatingController* controller;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // remove or the destructor has taken the timer, so this tick must not start on a source that
    // is being dropped.
    if (!update_timer_) return;
    block = debug_data_block_;
    sink = monitor_sink_;
    controller = controller_.get();
  }
  // The source calls into the engine: it runs without the lock, on copies.
  std::unique_ptr<MorvoPushDebugInfo> info = block ? block() : nullptr;
  if (controller) controller->updateMonitorData(info.get());
  if (sink) sink(info.get());
  if (!controller) return;
  bool dim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The clock is read again because the source and the monitor may have taken a while, and a
    // touch may have come in meanwhile.
    dim = MorvoOverlayNow() - last_click_time_ > kDimAfterSeconds;
  }
  if (dim) controller->hiddenActiveView();
  WriteOverlayFiles(controller);
}

// Must be called without mu_, because debugLogPageText takes it. Status and charts are read once
// and used twice, so the page agrees with the separate files.
void MorvoPushFloatingWindow::WriteOverlayFiles(MorvoPushFloatingController* controller) const {
  const std::string dir = OverlayDirectory();
  // The files may carry the push's addresses and figures: owner-only, like the other caches.
  if (!platform::MakeDirectories(dir, platform::kPrivateDirMode)) return;
  chmod(dir.c_str(), platform::kPrivateDirMode);
  const std::string status = controller->statusText();
  const auto svgs = controller->chartSvgs();
  platform::WriteFileAtomically(dir + "/status.txt", status);
  for (const auto& svg : svgs)
    platform::WriteFileAtomically(dir + "/" + svg.first + ".svg", svg.second);

  static const char* const kStates[] = {"ball", "panel", "page"};
  const int64_t state = controller->currentActiveView();
  const MorvoRect ball = controller->ballFrame();
  char geometry[256];
  // A fresh overlay on a 375 x 667 screen reads "shown: ball, ball at (0.0, 333.5) alpha 1.0,
  // panel at (3.0, 93.5) alpha 1.0".
  snprintf(geometry, sizeof(geometry),
           "shown: %s, ball at (%.1f, %.1f) alpha %.1f, panel at (%.1f, %.1f) alpha %.1f",
           state >= 0 && state <= 2 ? kStates[state] : "none", ball.x, ball.y,
           controller->ballAlpha(), controller->panelFrame().x, controller->panelFrame().y,
           controller->panelAlpha());
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Debug overlay</title></head>"
      "<body>\n<p>" +
      MorvoHtmlEscaped(geometry) + "</p>\n<h2>Status</h2>\n<pre>" + MorvoHtmlEscaped(status) +
      "</pre>\n";
  html += "<h2>Charts</h2>\n";
  // The charts go in as markup, their labels already escaped by ToSvg; status and log are escaped
  // here, since both contain angle brackets.
  for (const auto& svg : svgs) html += svg.second;
  html += "<h2>Log</h2>\n<pre>" + MorvoHtmlEscaped(debugLogPageText()) + "</pre>\n</body></html>\n";
  platform::WriteFileAtomically(dir + "/overlay.html", html);
}
