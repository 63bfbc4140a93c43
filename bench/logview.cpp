// Benchmark of the log pane at a large log: the time from a keystroke in the search field to
// the table showing its rows (the query typed one key at a time, then backspaced to the empty
// field), and the main thread's time per appended entry at a log maximum of 100 and 100,000.
// Each figure is printed beside the same work done the naive way in the same run (every cell
// formatted again for every keystroke; the whole list copied for every append), as a ratio.
//
//   build/bench/logview [--entries 100000] [--query n=99999] [--appends 20000]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise. Not a test: it
// asserts nothing about time.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "VODocument.hpp"
#include "VOLogDateFormatter.hpp"
#include "VOLogHTTPMethodFormatter.hpp"
#include "VOLogSchemeFormatter.hpp"
#include "VOLogStatusFormatter.hpp"
#include "VOLogTableModel.hpp"
#include "VOLogViewController.hpp"

namespace {

std::shared_ptr<VOLogEntry> MakeEntry(qint64 i, qint64 total) {
  protobuf::LogEntry message;
  message.set_status(i % 17 == 0 ? 404 : 200);
  message.set_bytes(512 + i % 1000);
  // About a thousand requests a second, the newest now.
  message.set_time_stamp(QDateTime::currentSecsSinceEpoch() - (total - i) / 1000);
  message.set_elapsed(120000 + i % 5000);
  message.set_method(i % 11 == 0 ? protobuf::LogEntry::POST : protobuf::LogEntry::GET);
  message.set_host("127.0.0.1:8080");
  message.set_path("/catalogue/item.html?n=" + std::to_string(i));
  message.set_proto("HTTP/1.1");
  message.set_remote_address("192.168.1." + std::to_string(i % 250) + ":" + std::to_string(40000 + i % 20000));
  message.set_user_agent("Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0");
  message.set_request_id("req-" + std::to_string(i));
  message.set_elapsed_ui("120µs");
  return std::make_shared<VOLogEntry>(message);
}

// The naive search: every visible cell of every entry formatted again and matched.
qsizetype NaiveSearch(const VOLogEntryList& log, const QStringList& fields, const QString& text) {
  static const VOLogDateFormatter dates;
  static const VOLogStatusFormatter statuses;
  static const VOLogHTTPMethodFormatter methods;
  static const VOLogSchemeFormatter schemes;
  qsizetype matches = 0;
  for (const auto& entry : log) {
    for (const QString& field : fields) {
      const QVariant value = entry->property(field.toLatin1().constData());
      QString cell;
      if (field == u"timeStamp") cell = dates.stringForObjectValue(value);
      else if (field == u"status") cell = statuses.stringForObjectValue(value);
      else if (field == u"method") cell = methods.stringForObjectValue(value);
      else if (field == u"scheme") cell = schemes.stringForObjectValue(value);
      else cell = value.toString();
      if (cell.contains(text, Qt::CaseInsensitive)) {
        ++matches;
        break;
      }
    }
  }
  return matches;
}

// Runs events until `done` holds (or a minute passed); false on the deadline.
template <class Done>
bool RunUntil(Done done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return true;
}

struct Pane {
  explicit Pane(qint64 maximum) {
    document.setLogMaximum(maximum);
    view = new VOLogViewController;
    view->setDocument(&document);
    window.resize(1000, 600);
    view->setParent(&window);
    view->resize(1000, 600);
  }
  void show() {
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
  }
  int rows() const { return view->tableView()->model()->rowCount(); }

  VODocument document;
  QWidget window;
  VOLogViewController* view;
};

void BenchSearch(qint64 entries, const QString& query) {
  Pane pane(entries);
  VOLogEntryList log;
  for (qint64 i = 0; i < entries; ++i) log.append(MakeEntry(i, entries));
  QElapsedTimer fill;
  fill.start();
  for (const auto& entry : log) pane.document.addLogEntry(entry);
  std::printf("search: %lld entries filled in %.1f s\n", static_cast<long long>(entries), fill.elapsed() / 1000.0);
  pane.show();
  if (!RunUntil([&] { return pane.rows() == entries; })) {
    std::printf("search: the table never showed %lld rows\n", static_cast<long long>(entries));
    return;
  }
  QStringList fields;
  for (const QString& field : VOLogTableModel::columnFields()) {
    if (pane.document.logVisibleFields().contains(field)) fields.append(field);
  }
  pane.view->searchField()->setFocus();
  std::printf("%-10s %8s %12s %12s %8s\n", "typed", "rows", "app ms", "naive ms", "ratio");
  // The query typed one key at a time, then taken back one backspace at a time to the empty
  // field: each backspace widens the search, and the last one shows every entry again.
  QStringList texts;
  for (qsizetype typed = 1; typed <= query.size(); ++typed) texts.append(query.left(typed));
  for (qsizetype typed = query.size() - 1; typed >= 0; --typed) texts.append(query.left(typed));
  double appTotal = 0, naiveTotal = 0, appWorst = 0;
  QString shownText;
  for (const QString& text : texts) {
    QElapsedTimer naiveClock;
    naiveClock.start();
    const qsizetype expected = NaiveSearch(log, fields, text);
    const double naive = naiveClock.nsecsElapsed() / 1e6;

    QElapsedTimer clock;
    clock.start();
    if (text.size() > shownText.size()) {
      QTest::keyClick(pane.view->searchField(), text.back().toLatin1());
    } else {
      QTest::keyClick(pane.view->searchField(), Qt::Key_Backspace);
    }
    shownText = text;
    const bool shown = RunUntil([&] { return pane.view->searchText() == text && pane.rows() == expected; });
    const double app = clock.nsecsElapsed() / 1e6;
    const QString label = text.isEmpty() ? QStringLiteral("(empty)") : text;
    if (!shown) {
      std::printf("%-10s the table never showed %lld rows\n", qPrintable(label), static_cast<long long>(expected));
      return;
    }
    appTotal += app;
    naiveTotal += naive;
    appWorst = std::max(appWorst, app);
    std::printf("%-10s %8lld %12.2f %12.2f %8.3f\n", qPrintable(label), static_cast<long long>(expected), app, naive,
                app / naive);
  }
  const double keys = double(texts.size());
  std::printf("search: per keystroke %.2f ms (worst %.2f ms, goal < 50) vs naive %.2f ms: ratio %.3f\n",
              appTotal / keys, appWorst, naiveTotal / keys, appTotal / naiveTotal);
}

void BenchAppend(qint64 maximum, qint64 appends) {
  Pane pane(maximum);
  pane.show();
  const qint64 total = maximum + appends;
  VOLogEntryList entries;
  for (qint64 i = 0; i < total; ++i) entries.append(MakeEntry(i, total));
  for (qint64 i = 0; i < maximum; ++i) pane.document.addLogEntry(entries[i]);
  (void)RunUntil([&] { return pane.rows() == maximum; });

  // Entries arrive one event each, as the reader thread hands them over; the view's own
  // work (its timers, repaints) counts too.
  QElapsedTimer clock;
  clock.start();
  qint64 appended = 0;
  for (qint64 i = maximum; i < total; ++i) {
    pane.document.addLogEntry(entries[i]);
    ++appended;
    if (appended % 64 == 0) QCoreApplication::processEvents();
    if (clock.elapsed() > 20000) break;  // the naive way at a large maximum would take minutes
  }
  const auto last = entries[maximum + appended - 1];
  (void)RunUntil([&] {
    const int rows = pane.rows();
    auto* model = static_cast<VOLogTableModel*>(pane.view->tableView()->model());
    return rows > 0 && model->entryAt(rows - 1) == last;
  });
  const double app = clock.nsecsElapsed() / 1e3 / double(appended);

  // The naive way: the whole list copied and the oldest entry cut off for every append.
  VOLogEntryList naiveLog = entries.mid(0, maximum);
  QElapsedTimer naiveClock;
  naiveClock.start();
  qint64 naiveAppended = 0;
  for (qint64 i = maximum; i < maximum + appended; ++i) {
    VOLogEntryList grown = naiveLog;
    grown.append(entries[i]);
    naiveLog = grown.size() > maximum ? grown.mid(grown.size() - maximum) : grown;
    ++naiveAppended;
    if (naiveClock.elapsed() > 20000) break;
  }
  const double naive = naiveClock.nsecsElapsed() / 1e3 / double(naiveAppended);
  std::printf("append at maximum %lld: %.2f us per entry (%lld appended) vs naive list copy %.2f us: ratio %.4f\n",
              static_cast<long long>(maximum), app, static_cast<long long>(appended), naive, app / naive);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir configuration;
  qputenv("XDG_CONFIG_HOME", configuration.path().toUtf8());
  QApplication application(argc, argv);
  QCommandLineParser options;
  options.addOption({"entries", "entries in the searched log", "n", "100000"});
  options.addOption({"query", "the text typed, one key at a time", "text", "n=99999"});
  options.addOption({"appends", "entries appended at each maximum", "n", "20000"});
  options.addOption({"only", "search or append", "part"});
  options.process(application);
  const QString only = options.value("only");
  if (only.isEmpty() || only == "append") {
    BenchAppend(100, options.value("appends").toLongLong());
    BenchAppend(100000, options.value("appends").toLongLong());
  }
  if (only.isEmpty() || only == "search") BenchSearch(options.value("entries").toLongLong(), options.value("query"));
  return 0;
}
