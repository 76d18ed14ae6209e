// The application filter's watcher: a plain thread that looks at the selected cgroups, and at the
// cgroups the selected application names stand for, every two seconds and reloads the ruleset
// when one has appeared, vanished or been created anew (a new id), so that applications started
// after `up` are filtered too. A reload that fails is retried
// at every check and reported once per distinct failure.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "appfilter/filter.hpp"

namespace velmora {

// The watcher's pace: the stop flag is looked at every tick, the cgroups every interval.
struct WatcherTiming {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds interval{2000};
};

// One look at the cgroups (what the thread does each interval). Returns whether a reload was
// tried. `last_failure` holds the text of the failure last reported, forgotten on a success.
bool check_app_cgroups(FilterShared& shared, std::optional<std::string>& last_failure);

// The guard of the thread: releasing it sets the stop flag and joins the thread; no reload runs
// afterwards.
class AppFilterWatcher {
 public:
  AppFilterWatcher(std::shared_ptr<FilterShared> shared, WatcherTiming timing);
  AppFilterWatcher(AppFilterWatcher&&) = delete;
  AppFilterWatcher& operator=(AppFilterWatcher&&) = delete;
  ~AppFilterWatcher();

  void stop() noexcept;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the watcher of `filter`; a thread that cannot start ends the process.
std::unique_ptr<AppFilterWatcher> start_app_filter_watcher(const AppFilter& filter,
                                                           WatcherTiming timing = {});
inline void stop_app_filter_watcher(std::unique_ptr<AppFilterWatcher>& watcher) {
  watcher.reset();
}

}  // namespace velmora
