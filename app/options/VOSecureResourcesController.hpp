#pragma once
// The process-wide register of folders in use. A folder is counted while something holds
// access to it; the first holder opens access (the folder must be a readable, searchable
// directory) and the last one to let go closes it. Main thread only; made once.
#include <QHash>
#include <QString>
#include <QUrl>

class VOSecureResourcesController {
 public:
  static VOSecureResourcesController& sharedResources();

  // Counts one more holder of `url`. Opens access first when the URL is not yet counted;
  // when that fails the URL is not counted and the answer is false.
  bool addURL(const QUrl& url);
  // Removes one count of `url`, closing access with the last; an uncounted URL is ignored.
  void removeURL(const QUrl& url);
  // How many holders share access to `url` (0 when it is not counted).
  int count(const QUrl& url) const;

 private:
  VOSecureResourcesController() = default;
  // The absolute form under which a URL is counted.
  static QString AbsoluteForm(const QUrl& url);

  QHash<QString, int> urls_;
};
