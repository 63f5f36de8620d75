// The sync observer of log_file.h, the same on every system.
#include <atomic>

#include "platform/log_file.h"

namespace platform {

namespace {
std::atomic<SyncObserver> sync_observer{nullptr};
}  // namespace

void SetSyncObserver(SyncObserver observer) { sync_observer.store(observer); }

void NoteSynced(const std::string& full_name) {
  if (const SyncObserver observer = sync_observer.load()) observer(full_name);
}

}  // namespace platform
