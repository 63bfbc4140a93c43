/*
 * Turns inotify events on a folder and its parent into calls of one callback. Watch replaces both
 * watches under the mutex, and the thread matches events against the current watch numbers under
 * the same mutex, so leftovers of a replaced watch are ignored. The callback runs with the mutex
 * released, so it may call Watch itself.
 */
#include "addition/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace addition {

namespace {

// On the folder: it moved, or its file system went away.
constexpr uint32_t kFolderEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;
// In its parent: an entry of that name left or came, or the parent itself went.
constexpr uint32_t kParentEvents =
    IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

FolderWatch::~FolderWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread must end before the descriptors it polls are closed. This also waits for a
    // running callback, so the callback must not destroy the watch.
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

bool FolderWatch::Watch(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (inotify_ < 0) return false;
  for (int* watch : {&folderWatch_, &parentWatch_}) {
    if (*watch >= 0) ::inotify_rm_watch(inotify_, *watch);
    *watch = -1;
  }
  name_.clear();
  if (path.empty()) return true;
  folderWatch_ = ::inotify_add_watch(inotify_, path.c_str(), kFolderEvents);
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // "/home/me/site/" has lost its trailing slash here and gives the name "site" in "/home/me";
  // "/site" keeps "/" as parent, and "/" itself gets no parent watch.
  const auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash + 1 < parent.size()) {
    name_ = parent.substr(slash + 1);
    parent.resize(slash == 0 ? 1 : slash);
    parentWatch_ = ::inotify_add_watch(inotify_, parent.c_str(), kParentEvents);
  }
  return folderWatch_ >= 0 && (name_.empty() || parentWatch_ >= 0);
}

void FolderWatch::run() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    bool concerns = false;
    // Reads until the non-blocking descriptor is empty, so a burst of events leads to one
    // callback.
    for (;;) {
      const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
      if (length <= 0) break;
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        // The kernel dropped events, and any of them could have concerned the folder.
        if (event->mask & IN_Q_OVERFLOW) {
          concerns = true;
        } else if (event->wd == folderWatch_ && folderWatch_ >= 0) {
          concerns = true;
        } else if (event->wd == parentWatch_ && parentWatch_ >= 0) {
          // The parent's own removal or move ends its watch: the folder went with it.
          concerns |= (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
                      (event->len > 0 && name_ == event->name);
        }
      }
    }
    if (concerns && changed_) changed_();
  }
}

}  // namespace addition
