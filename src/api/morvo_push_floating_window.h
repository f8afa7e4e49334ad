// The process-wide floating debug window, without a screen: it can be shown and removed, holds
// the data source that a pusher lends it and, while shown, asks that source for a record every
// 3 seconds from its update timer and hands the record (or none) to the overlay controller
// (built at the first show) and then to its monitor. Log lines are kept once the window has
// been shown for the first time, also while it is hidden; each is also stamped with the time
// and the calling thread for the log page.
//
// Each tick also dims the overlay after more than 10 s without a touch inside the active frame,
// and writes the overlay under CachesDirectory() + "/debug_overlay/" (owner-only): the status
// text ("status.txt"), the five charts as SVG ("chart_*.svg") and one page with all of it
// ("overlay.html"). Touches reach the overlay through hitTest and the controller's calls.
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
#include "morvo/morvo_geometry.h"

class MorvoPushFloatingController;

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
  // Without a touch for longer than this, the next tick dims the overlay.
  static constexpr double kDimAfterSeconds = 10.0;
  static constexpr double kDefaultScreenWidth = 375;
  static constexpr double kDefaultScreenHeight = 667;
  static constexpr char kLogPageStart[] = "Start Debug...\n";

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
  // The log page: kLogPageStart, then "\n" and "[HH:mm:ss]<thread:N> line\n" per kept line.
  std::string debugLogPageText() const;

  // A touch at `point`: true (and the dimming restarts) inside the active frame; false sends
  // it on to the application underneath.
  bool hitTest(MorvoPoint point);
  MorvoRect activeFrame() const;
  // The overlay; null before the first show. It lives until the process ends.
  MorvoPushFloatingController* controller() const;
  // Where each tick writes its files.
  static std::string OverlayDirectory();

  bool isShown() const;
  bool hasDebugDataBlock() const;
  std::vector<std::string> debugLogs() const;

  // Where each tick's record goes (the overlay's pages); none by default.
  void setMonitorDataSink(MonitorDataSink sink);
  // How the update timer is made; a null factory restores the default thread timer. Applies
  // from the next show().
  void SetTimerFactoryForTesting(TimerFactory factory);
  // The screen of an overlay built afterwards.
  void SetScreenSizeForTesting(double width, double height);
  // Forgets the overlay, its active frame and the kept lines, as before the first show; only
  // while no timer runs.
  void ResetOverlayForTesting();

 private:
  struct LogEntry {
    std::string line;
    std::string stamped;
  };

  MorvoPushFloatingWindow();
  ~MorvoPushFloatingWindow();
  void updateTimerAction();
  void setActiveFrame(MorvoRect frame);
  void WriteOverlayFiles(MorvoPushFloatingController* controller) const;

  mutable std::mutex mu_;
  bool has_controller_ = false;  // set by the first show
  bool shown_ = false;
  DebugDataBlock debug_data_block_;
  MonitorDataSink monitor_sink_;
  TimerFactory timer_factory_;
  std::unique_ptr<UpdateTimer> update_timer_;
  std::deque<LogEntry> debug_logs_;
  std::unique_ptr<MorvoPushFloatingController> controller_;
  // Overlays forgotten by tests stay alive: a caller may still hold one.
  std::vector<std::unique_ptr<MorvoPushFloatingController>> retired_controllers_;
  MorvoRect active_frame_;
  double last_click_time_ = 0;
  double screen_width_ = kDefaultScreenWidth;
  double screen_height_ = kDefaultScreenHeight;
};

#endif  // API_MORVO_PUSH_FLOATING_WINDOW_H_
