#pragma once
// Helpers shared by the view tests: log entries, a shown window for a pane, clipboard reads.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QMimeData>
#include <QTest>
#include <QWidget>
#include <memory>
#include <ostream>

#include "VOLogEntry.hpp"
#include "foundation/pasteboard.hpp"

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace viewtests {

// A request that started now (or `secondsAgo` before), with its own identifier.
inline std::shared_ptr<VOLogEntry> Entry(const QString& requestId, const QString& path, int status = 200,
                                         qint64 secondsAgo = 0) {
  protobuf::LogEntry message;
  message.set_status(status);
  message.set_bytes(512);
  message.set_time_stamp(QDateTime::currentSecsSinceEpoch() - secondsAgo);
  message.set_elapsed(120000);
  message.set_method(protobuf::LogEntry::GET);
  message.set_host("127.0.0.1:50123");
  message.set_path(path.toStdString());
  message.set_proto("HTTP/1.1");
  message.set_remote_address("127.0.0.1:40000");
  message.set_user_agent("curl/7.88.1");
  message.set_request_id(requestId.toStdString());
  message.set_elapsed_ui("120µs");
  return std::make_shared<VOLogEntry>(message);
}

// A top-level window holding `pane`, shown and exposed.
inline std::unique_ptr<QWidget> ShowInWindow(QWidget* pane, QSize size = {800, 500}) {
  auto window = std::make_unique<QWidget>();
  pane->setParent(window.get());
  window->resize(size);
  pane->resize(size);
  window->show();
  (void)QTest::qWaitForWindowExposed(window.get());
  return window;
}

// The clipboard's items as they come back to a reader.
inline std::vector<std::unique_ptr<QMimeData>> ClipboardItems() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  if (!data) return {};
  return foundation::PasteboardItems(*data);
}

// Runs what is posted now: the undo manager's group of this turn closes.
inline void EndTurn() { QCoreApplication::processEvents(); }

}  // namespace viewtests
