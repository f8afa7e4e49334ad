// The process-wide floating debug window, without a screen: it can be shown and removed, holds
// the data source that a pusher lends it and, while shown, asks that source for a record every
// 3 seconds from its update timer and hands the record (or none) to its monitor. Log lines are
// kept once the window has been shown for the first time, also while it is hidden.
//
// Threads: every method may be called from any thread. The data source and the monitor run on
// the timer's thread, without the window's lock held; remove() waits for a tick in progress
// unless it is called from that tick.
#ifndef API_MORVO_PUSH_FLOATING_WINDOW_H_
#define API_MORVO_PUSH_FLOATING_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/morvo_push_debug_info.h"
#include "api/morvo_repeating_timer.h"

class MorvoPushFloatingWindow {
 public:
  // Returns a new record, or null for none.
  using DebugDataBlock = std::function<std::unique_ptr<MorvoPushDebugInfo>()>;
  // Receives each tick's record, or null.
  using MonitorDataSink = std::function<void(const MorvoPushDebugInfo* info)>;
  // The update timer calls its tick every interval, the first time one interval after the
  // start, until destroyed.
  using UpdateTimer = MorvoRepeatingTimer;
  using TimerFactory = MorvoTimerFactory;

  static constexpr int64_t kUpdateIntervalMs = 3000;
  // The oldest lines go first past this many.
  static constexpr size_t kMaxDebugLogLines = 2000;

  static MorvoPushFloatingWindow& sharedInstance();

  // Shows the window and (re)starts the update timer.
  void show();
  // Hides the window, stops the timer and drops the data source.
  void remove();
  // Keeps the source, replacing any earlier one.
  void startUpdateDebugData(DebugDataBlock block);
  void stopUpdateDebugData();
  // Keeps the line once the window has been shown; drops it before that.
  void addDebugLog(const std::string& line);
  // Forgets the kept lines (the log page's "clear").
  void clearDebugLog();

  bool isShown() const;
  bool hasDebugDataBlock() const;
  std::vector<std::string> debugLogs() const;

  // Where each tick's record goes (the overlay's pages); none by default.
  void setMonitorDataSink(MonitorDataSink sink);
  // How the update timer is made; a null factory restores the default thread timer. Applies
  // from the next show().
  void SetTimerFactoryForTesting(TimerFactory factory);

 private:
  MorvoPushFloatingWindow();
  void updateTimerAction();

  mutable std::mutex mu_;
  bool has_controller_ = false;  // set by the first show
  bool shown_ = false;
  DebugDataBlock debug_data_block_;
  MonitorDataSink monitor_sink_;
  TimerFactory timer_factory_;
  std::unique_ptr<UpdateTimer> update_timer_;
  std::deque<std::string> debug_logs_;
};

#endif  // API_MORVO_PUSH_FLOATING_WINDOW_H_
