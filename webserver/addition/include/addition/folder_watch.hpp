#pragma once
// Tells at once when a folder may have left its path: removed, moved away, replaced by
// another at the same path, or its file system unmounted. The kernel reports these (inotify)
// to a thread of the watch's own that sleeps otherwise, so nothing is asked per request.
//
//   addition::FolderWatch watch([] { /* look at the folder again */ });
//   watch.Watch("/home/me/site");   // again after the folder at the path changed
//   watch.Watch("");                // nothing
//
// A removed folder is seen through its parent (the folder's own removal is reported only
// once nobody holds it open, and the file server does); its parent's own removal or move is
// not seen, so a slower check is still needed for those.
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace addition {

class FolderWatch {
 public:
  // `changed` runs on the watch's thread, once per batch of events that concern the folder.
  explicit FolderWatch(std::function<void()> changed);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches the folder now at `path` (absolute) instead of the previous one; empty text
  // watches nothing. False when the kernel refused (the slower check still works).
  bool Watch(const std::string& path);

 private:
  void run();

  std::function<void()> changed_;
  int inotify_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  std::mutex mutex_;
  int folderWatch_ = -1;
  int parentWatch_ = -1;
  std::string name_;  // the folder's name in its parent
  std::thread thread_;
};

}  // namespace addition
