// Writes a site document with many password users, for timing how long opening it holds the
// window (bench/app --only open).
//
//   BUILD/bench/site_document OUT USERS FOLDER
//
// The document publishes FOLDER with the password set on and USERS users, each with a digest
// of its own. Its folder is signed under the key of the configuration folder in force
// (XDG_CONFIG_HOME), so an application run with the same configuration checks the settings
// signature when it opens the document, as it does for a person's own file.
#include <QCoreApplication>
#include <QFile>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "VODocumentFile.hpp"
#include "VODocumentModel.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: site_document OUT USERS FOLDER\n");
    return 2;
  }
  const int users = std::atoi(argv[2]);
  VODocumentModel model;
  model.rootFolderSet()->setPath(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[3])));
  QVariantMap map;
  for (int i = 0; i < users; ++i) {
    map.insert(QStringLiteral("person-%1@mail.example.org").arg(i, 6, 10, QLatin1Char('0')),
               QStringLiteral("%1").arg(quint64(i) * 2654435761ULL + 1, 32, 16, QLatin1Char('0')));
  }
  model.passwordSet()->setUsers(map);
  model.passwordSet()->setEnabled(true);
  foundation::Error error;
  const QByteArray data = VODocumentFile::dataOfType(model, {}, &error);
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (data.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
    std::fprintf(stderr, "site_document: could not write %s\n", argv[1]);
    return 1;
  }
  std::printf("%lld bytes, %d users\n", static_cast<long long>(data.size()), users);
  return 0;
}
