#pragma once
// The update framework's shared operation queue and its exported constants.
#include <QString>

class QThreadPool;

class Renova {
 public:
  Renova() = delete;
  // Where every update operation runs when its caller names no queue: one pool for the
  // process, made on first use, named "Renova", its threads at a low (utility) priority.
  static QThreadPool* sharedQueue();
};

// Observable keys of the progress texts of a download and of an installation.
inline const QString RVUpdateDownloadKeyLocalizedProgress = QStringLiteral("localizedProgress");
inline const QString RVUpdateInstallKeyLocalizedProgress = QStringLiteral("localizedProgress");

extern "C" {
extern const double RenovaVersionNumber;
extern const unsigned char RenovaVersionString[];
}
