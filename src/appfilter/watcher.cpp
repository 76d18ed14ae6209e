#include "appfilter/watcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::appfilter";

void watch_app_cgroups(std::shared_ptr<FilterShared> shared,
                       std::shared_ptr<std::atomic<bool>> stop, WatcherTiming timing) {
  std::optional<std::string> last_failure;
  auto last_check = std::chrono::steady_clock::now();
  while (!stop->load(std::memory_order_acquire)) {
    // Sleeping in short ticks keeps stop() from waiting out a whole interval. With the defaults of
    // 250 ms and 2000 ms, about every eighth tick leads to a check.
    std::this_thread::sleep_for(timing.tick);
    if (stop->load(std::memory_order_acquire)) break;
    auto now = std::chrono::steady_clock::now();
    if (now - last_check < timing.interval) continue;
    last_check = now;
    try {
      check_app_cgroups(*shared, last_failure);
    } catch (...) {
      // A check reports its own failures; anything else must not end the thread.
    }
  }
}

}  // namespace

bool check_app_cgroups(FilterShared& shared, std::optional<std::string>& last_failure) {
  std::lock_guard rules(shared.rules);
  if (shared.removed) return false;
  FilterCgroups current = shared.snapshot();
  PresentCgroups fresh = split_present_cgroups(shared.cgroup_root, current.selected);
  std::vector<FoundCgroup> found =
      find_word_cgroups(shared.cgroup_root, shared.words, current.words, current.selected);
  if (fresh.ids == current.ids && found == current.found) return false;
  const std::vector<CgroupPath> loaded = loaded_cgroups(fresh, found);
  try {
    load_nft_ruleset(loaded, shared.mark);
  } catch (const Error& e) {
    std::string text = e.full();
    if (last_failure != text) {
      log::warn(kTarget, "app filter: cannot update rules yet, retrying: {}", text);
      last_failure = text;
    }
    return true;
  }
  log::info(kTarget, "app filter: rules updated for {} active cgroup(s)", loaded.size());
  {
    std::lock_guard lk(shared.cgroups_mu);
    shared.cgroups.ids = std::move(fresh.ids);
    shared.cgroups.found = std::move(found);
  }
  last_failure.reset();
  return true;
}

AppFilterWatcher::AppFilterWatcher(std::shared_ptr<FilterShared> shared, WatcherTiming timing)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
  try {
    thread_ = std::thread(watch_app_cgroups, std::move(shared), stop_, timing);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

AppFilterWatcher::~AppFilterWatcher() { stop(); }

void AppFilterWatcher::stop() noexcept {
  stop_->store(true, std::memory_order_release);
  // The joinable() test lets the destructor call this again after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<AppFilterWatcher> start_app_filter_watcher(const AppFilter& filter,
                                                           WatcherTiming timing) {
  return std::make_unique<AppFilterWatcher>(filter.shared(), timing);
}

}  // namespace velmora
