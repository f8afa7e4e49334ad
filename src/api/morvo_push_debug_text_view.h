// The overlay's status text page, without a screen: renders one debug sample as the fixed
// plain-text report (31 rows) and keeps the text shown, "Empty Data" before the first sample
// and for a tick without one. The push URL is shown as the logs show it (scheme, host, port
// and application; the stream key and query masked), since the report also goes to a file.
//
// Threads: updateData and text may be called from any thread; each update replaces the text
// whole, in the order the calls were made.
#ifndef API_MORVO_PUSH_DEBUG_TEXT_VIEW_H_
#define API_MORVO_PUSH_DEBUG_TEXT_VIEW_H_

#include <functional>
#include <mutex>
#include <string>

#include "api/morvo_push_debug_info.h"
#include "morvo/morvo_geometry.h"

class MorvoPushDebugTextView {
 public:
  static constexpr char kEmptyText[] = "Empty Data";

  explicit MorvoPushDebugTextView(MorvoRect frame);

  // A record (or null) replaces the shown text.
  void updateData(const MorvoPushDebugInfo* info);
  std::string text() const;
  // Runs the close closure when one is set.
  void backButtonAction();

  // The report of one record.
  static std::string ReportText(const MorvoPushDebugInfo& info);

  MorvoRect frame;
  std::function<void()> backActionBlock;

 private:
  mutable std::mutex mu_;
  std::string text_ = kEmptyText;
};

#endif  // API_MORVO_PUSH_DEBUG_TEXT_VIEW_H_
