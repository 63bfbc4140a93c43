#include "Renova/RVInstallToolProtocols.hpp"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

QString RVSignalName(qint64 number) {
  const char* name = number > 0 && number < NSIG ? ::sigabbrev_np(static_cast<int>(number)) : nullptr;
  return name ? QStringLiteral("SIG") + QString::fromLatin1(name) : QStringLiteral("signal %1").arg(number);
}

QString RVInstalledVersion(const QString& root) {
  QByteArray link = QFile::encodeName(root + QStringLiteral("/current"));
  char target[256];
  ssize_t n = ::readlink(link.constData(), target, sizeof target);
  static constexpr std::string_view kPrefix = "versions/";
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return {};
  std::string_view text(target, static_cast<std::size_t>(n));
  if (!text.starts_with(kPrefix)) return {};
  text.remove_prefix(kPrefix.size());
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) return {};
  // A link to a tree that is not there names nothing installed.
  if (!QFileInfo(QFile::decodeName(link)).isDir()) return {};
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::shared_ptr<ipc::Connection> RVInstallToolConnection(const QString& socket) {
  auto connection = ipc::Connection::ToPath(socket);
  connection->RequirePeerUid(0);
  return connection;
}

bool RVInstallToolAnswers(const QString& socket, std::chrono::milliseconds quietLimit, foundation::Error* error) {
  auto connection = RVInstallToolConnection(socket);
  connection->Resume();
  ipc::Message reply;
  foundation::Error failure =
      connection->SendSync(RVInstallToolWire::kCompatibleVersionSelector, ipc::Message(), &reply, quietLimit);
  connection->Invalidate();
  if (error) *error = failure;
  return !failure && reply.arguments.at(0).isInteger();
}

RVInstallToolPresence RVInstallToolProbe(const QString& socket, std::chrono::milliseconds quietLimit) {
  foundation::Error error;
  if (RVInstallToolAnswers(socket, quietLimit, &error)) return RVInstallToolPresence::kAnswers;
  // A connection that could never be made says why in its cause.
  if (error.domain() == QLatin1String(ipc::kConnectionErrorDomain) && error.code() == ipc::kConnectionInvalid) {
    switch (error.underlyingError().code()) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
      case EACCES:
        return RVInstallToolPresence::kMissing;
      default:
        break;
    }
  }
  return RVInstallToolPresence::kBusy;
}

std::optional<int> RVInstallerPercent(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // Whole digits, then an optional fraction that is dropped; at most three whole digits
  // matter (leading zeros aside), so the value never leaves a small integer's range.
  std::size_t end = 0;
  while (end < text.size() && text[end] == '0') ++end;
  int value = 0;
  std::size_t digits = 0;
  bool any = end > 0;
  for (; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])); ++end, any = true) {
    if (++digits > 3) return std::nullopt;
    value = value * 10 + (text[end] - '0');
  }
  if (!any || value > 100) return std::nullopt;
  if (end < text.size() && text[end] == '.') {
    // 100.5 is past the end; 100.0 is not.
    for (++end; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])); ++end)
      if (value == 100 && text[end] != '0') return std::nullopt;
  }
  // The number is the whole text: "1e400" is no percentage.
  while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  if (end != text.size()) return std::nullopt;
  return value;
}
