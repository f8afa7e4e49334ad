#include "api/morvo_push_floating_window.h"

#include <utility>

MorvoPushFloatingWindow::MorvoPushFloatingWindow() = default;

MorvoPushFloatingWindow& MorvoPushFloatingWindow::sharedInstance() {
  static MorvoPushFloatingWindow window;
  return window;
}

void MorvoPushFloatingWindow::show() {
  std::unique_ptr<UpdateTimer> old_timer;
  std::lock_guard<std::mutex> lock(mu_);
  has_controller_ = true;
  shown_ = true;
  old_timer = std::move(update_timer_);
  auto tick = [this] { updateTimerAction(); };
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
    debug_data_block_ = nullptr;
  }
  // Both go outside the lock: the timer waits for its tick, and the source's last holder may
  // be the tick.
}

void MorvoPushFloatingWindow::startUpdateDebugData(DebugDataBlock block) {
  DebugDataBlock old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::move(debug_data_block_);
  debug_data_block_ = std::move(block);
}

void MorvoPushFloatingWindow::stopUpdateDebugData() {
  DebugDataBlock old;
  std::lock_guard<std::mutex> lock(mu_);
  old = std::move(debug_data_block_);
  debug_data_block_ = nullptr;
}

void MorvoPushFloatingWindow::addDebugLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!has_controller_) return;
  debug_logs_.push_back(line);
  if (debug_logs_.size() > kMaxDebugLogLines) debug_logs_.pop_front();
}

void MorvoPushFloatingWindow::clearDebugLog() {
  std::lock_guard<std::mutex> lock(mu_);
  debug_logs_.clear();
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
  return std::vector<std::string>(debug_logs_.begin(), debug_logs_.end());
}

void MorvoPushFloatingWindow::setMonitorDataSink(MonitorDataSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  monitor_sink_ = std::move(sink);
}

void MorvoPushFloatingWindow::SetTimerFactoryForTesting(TimerFactory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_factory_ = std::move(factory);
}

void MorvoPushFloatingWindow::updateTimerAction() {
  DebugDataBlock block;
  MonitorDataSink sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!update_timer_) return;
    block = debug_data_block_;
    sink = monitor_sink_;
  }
  // The source calls into the engine: it runs without the lock, on copies.
  std::unique_ptr<MorvoPushDebugInfo> info = block ? block() : nullptr;
  if (sink) sink(info.get());
}
