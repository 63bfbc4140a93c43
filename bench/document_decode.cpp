// Decoding site documents of growing size, side by side with Python's plistlib.
//
//   BUILD/bench/document_decode [--rounds N] [--give-up-after S]
//
// Each document is what a site with many password users looks like: a keyed archive whose
// users dictionary grows until the archive reaches 100 KB, 1 MB and the reader's cap
// (8 MiB). For each, the best of N rounds of opening the archive (the reader checks and
// decodes every object) is printed as time per MB; flat figures mean decoding is linear.
// python3's plistlib.loads of the same bytes (parsing the property list, no archive
// resolution) runs beside it as the peer, and the ratio ours / plistlib is printed. Once a
// size takes longer than --give-up-after seconds, larger sizes are skipped.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "archive/keyed_archiver.hpp"
#include "archive/keyed_unarchiver.hpp"

namespace {

QByteArray Document(int users) {
  std::map<QString, archive::Value> entries;
  for (int i = 0; i < users; ++i) {
    entries[QStringLiteral("user-%1").arg(i, 6, 10, QLatin1Char('0'))] =
        archive::Value::Text(QStringLiteral("%1").arg(quint64(i) * 2654435761ULL, 32, 16, QLatin1Char('0')));
  }
  archive::KeyedArchiver archiver;
  archiver.encodeObject(QStringLiteral("version"), archive::Value::Text(QStringLiteral("1")));
  archiver.encodeInteger(QStringLiteral("passwordSet.enabled"), 1);
  archiver.encodeObject(QStringLiteral("passwordSet.realm"), archive::Value::Text(QStringLiteral("Site")));
  archiver.encodeObject(QStringLiteral("passwordSet.users"), archive::Value::Dictionary(std::move(entries)));
  return archiver.finishEncoding();
}

// The largest document of this shape not above `bytes`, and its number of users.
std::pair<QByteArray, int> DocumentOfSize(qint64 bytes) {
  int low = 1, high = 2;
  while (Document(high).size() <= bytes) high *= 2;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    (Document(middle).size() <= bytes ? low : high) = middle;
  }
  return {Document(low), low};
}

// Seconds of the best round, or a negative number when the archive was refused.
double DecodeSeconds(const QByteArray& bytes, int rounds) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    QElapsedTimer timer;
    timer.start();
    foundation::Error error;
    auto unarchiver = archive::KeyedUnarchiver::Open(bytes, {}, &error);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!unarchiver) {
      std::fprintf(stderr, "refused: %s\n", qPrintable(error.text()));
      return -1;
    }
    best = std::min(best, seconds);
  }
  return best;
}

double PythonSeconds(const QString& path, int rounds) {
  const QString script = QStringLiteral(
      "import plistlib, sys, time\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "best = min((lambda t: (plistlib.loads(data), time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(int(sys.argv[2])))\n"
      "print(best)\n");
  QProcess python;
  python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, path, QString::number(rounds)});
  if (!python.waitForFinished(600'000) || python.exitCode() != 0) return -1;
  return python.readAllStandardOutput().trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  int rounds = 3;
  double giveUpAfter = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--give-up-after") == 0) giveUpAfter = std::atof(argv[i + 1]);
  }
  QTemporaryDir folder;
  const qint64 cap = archive::Limits().maximumBytes;
  std::printf("%-10s %10s %9s %12s %12s %14s %10s\n", "document", "bytes", "users", "ours ms", "ours ms/MB",
              "plistlib ms/MB", "ours/peer");
  bool skipping = false;
  for (const auto& [name, bytes] : std::initializer_list<std::pair<const char*, qint64>>{
           {"100 KB", 100'000}, {"1 MB", 1'000'000}, {"8 MiB cap", cap}}) {
    const auto [document, users] = DocumentOfSize(bytes);
    const double megabytes = double(document.size()) / 1e6;
    if (skipping) {
      std::printf("%-10s %10lld %9d %12s\n", name, qlonglong(document.size()), users, "skipped");
      continue;
    }
    const double ours = DecodeSeconds(document, rounds);
    const QString path = folder.filePath(QString::fromLatin1(name).replace(u' ', u'-'));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(document);
    file.close();
    const double peer = PythonSeconds(path, rounds);
    std::printf("%-10s %10lld %9d %12.1f %12.1f %14.1f %10.2f\n", name, qlonglong(document.size()), users, ours * 1e3,
                ours * 1e3 / megabytes, peer * 1e3 / megabytes, peer > 0 ? ours / peer : 0.0);
    std::fflush(stdout);
    if (ours > giveUpAfter) skipping = true;
  }
  return 0;
}
