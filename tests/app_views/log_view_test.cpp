// The log pane over a real document: search, selection by request identifier, the columns
// and the saved file, rows added under a stream and from a backlog of the reader thread,
// typing a search in a large log, copy and the contextual copy.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "VODocument.hpp"
#include "VODocumentFile.hpp"
#include "VOLogTableModel.hpp"
#include "VOLogViewController.hpp"
#include "views_support.hpp"

namespace {

using viewtests::Entry;

class LogView : public ::testing::Test {
 protected:
  void SetUp() override {
    document = std::make_unique<VODocument>();
    view = new VOLogViewController;
    view->setDocument(document.get());
    window = viewtests::ShowInWindow(view);
  }
  void TearDown() override { window.reset(); }

  // Appends entries "id-<n>" with paths "/<name>.html".
  void Append(const QStringList& names) {
    for (const QString& name : names) document->addLogEntry(Entry(QStringLiteral("id-") + name, "/" + name + ".html"));
  }
  // Waits until the table shows `rows` rows (a merged refresh may be pending).
  bool WaitForRows(qsizetype rows) {
    return QTest::qWaitFor([&] { return view->searchLog().size() == rows; }, 5000);
  }
  QStringList SelectedPaths() const {
    QStringList paths;
    for (int row : view->entrySelection()) paths.append(view->searchLog()[row]->path());
    return paths;
  }
  // Types `text` into the emptied search field and waits until the table shows its search.
  void Search(const QString& text) {
    view->searchField()->clear();
    QTest::keyClicks(view->searchField(), text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchText() == text; }, 5000)) << text.toStdString();
  }
  void SelectRow(int row, Qt::KeyboardModifiers modifiers = {}) {
    QTableView* table = view->tableView();
    const QRect cell = table->visualRect(table->model()->index(row, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, cell.center());
  }

  std::unique_ptr<VODocument> document;
  VOLogViewController* view = nullptr;
  std::unique_ptr<QWidget> window;
};

TEST_F(LogView, SelectionFollowsTheEntryAcrossSearchesNewEntriesAndTrimming) {
  Append({"alpha", "beta", "gamma", "beta-two"});
  ASSERT_TRUE(WaitForRows(4));
  SelectRow(1);
  ASSERT_EQ(SelectedPaths(), QStringList({"/beta.html"}));

  // A search that keeps the entry moves its row and keeps it selected.
  Search("GAMMA");
  ASSERT_TRUE(WaitForRows(1));
  EXPECT_TRUE(view->entrySelection().isEmpty());
  Search("BETA");
  ASSERT_TRUE(WaitForRows(2));
  // The selection went with the search that removed the entry.
  EXPECT_TRUE(view->entrySelection().isEmpty());
  SelectRow(0);
  ASSERT_EQ(SelectedPaths(), QStringList({"/beta.html"}));

  // New entries, matching and not, keep it selected; non-matching ones add no rows.
  Append({"delta", "beta-three"});
  ASSERT_TRUE(WaitForRows(3));
  EXPECT_EQ(SelectedPaths(), QStringList({"/beta.html"}));

  // Clearing the search shows every entry with the same entry selected.
  view->searchField()->clear();
  ASSERT_TRUE(WaitForRows(6));
  EXPECT_EQ(view->entrySelection(), QList<int>({1}));
  EXPECT_EQ(view->tableView()->selectionModel()->selectedRows().size(), 1);

  // The selected entry falls out of a trimmed log: nothing is selected.
  document->setLogMaximum(3);
  Append({"epsilon"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchLog().size() == 3 && view->searchLog().last()->path() == "/epsilon.html"; }, 5000));
  EXPECT_TRUE(view->entrySelection().isEmpty());
}

TEST_F(LogView, SearchMatchesVisibleCellsLiterallyWithoutRegardToCase) {
  document->addLogEntry(Entry("r1", "/a.b/index.html", 200));
  document->addLogEntry(Entry("r2", "/axb/[draft].html", 404));
  document->addLogEntry(Entry("r3", "/plain.txt", 304));
  ASSERT_TRUE(WaitForRows(3));
  struct Case {
    const char* search;
    QStringList paths;
  } cases[] = {
      {"a.b", {"/a.b/index.html"}},             // a dot is a dot, not any character
      {"[DRAFT]", {"/axb/[draft].html"}},       // brackets are characters; case is ignored
      {".*", {}},                               // no pattern matches everything
      {"not found", {"/axb/[draft].html"}},     // the status cell as shown
      {"Not Modified", {"/plain.txt"}},
      {"curl/7.88", {"/a.b/index.html", "/axb/[draft].html", "/plain.txt"}},  // the browser column
      {"(", {}},
  };
  for (const Case& c : cases) {
    Search(QString::fromUtf8(c.search));
    QStringList paths;
    for (const auto& entry : view->searchLog()) paths.append(entry->path());
    EXPECT_EQ(paths, c.paths) << c.search;
  }
  // Hidden columns are not searched.
  document->setValueForUndefinedKey(false, "logVisibleField_dynamic_userAgent");
  Search("curl/7.88");
  EXPECT_TRUE(view->searchLog().isEmpty());
}

// A new document's columns, left to right as the header shows them, and the titles of the
// column menu: words a person reads, no units abbreviated in brackets.
TEST_F(LogView, TheHeaderAndTheColumnMenuShowEachColumnsTitle) {
  QHeaderView* header = view->tableView()->horizontalHeader();
  QStringList shown;
  for (int visual = 0; visual < header->count(); ++visual) {
    const int section = header->logicalIndex(visual);
    if (!header->isSectionHidden(section)) shown.append(header->model()->headerData(section, Qt::Horizontal).toString());
  }
  EXPECT_EQ(shown, QStringList({"Date", "Client", "Method", "Path", "Status", "Bytes", "Nanoseconds", "Browser"}));

  QMenu* menu = view->tableMenu();
  emit menu->aboutToShow();
  QStringList titles;
  for (QAction* item : menu->actions()) titles.append(item->text());
  EXPECT_EQ(titles, QStringList({"Date", "Client", "Method", "Scheme", "Host", "Path", "Protocol", "Status", "Bytes",
                                 "Nanoseconds", "Duration", "Browser", "Request", "Failure"}));
}

TEST_F(LogView, HidingAColumnChangesTheDocumentItsFileAndEveryView) {
  VOLogViewController second;
  second.setDocument(document.get());
  auto otherWindow = viewtests::ShowInWindow(&second);
  const int pathColumn = int(VOLogTableModel::columnFields().indexOf("path"));
  ASSERT_FALSE(view->tableView()->isColumnHidden(pathColumn));
  const QByteArray before = VODocumentFile::dataOfType(*document, "site");

  QMenu* menu = view->tableMenu();
  emit menu->aboutToShow();
  QAction* pathItem = nullptr;
  for (QAction* item : menu->actions()) {
    if (item->data().toString() == "path") pathItem = item;
  }
  ASSERT_NE(pathItem, nullptr);
  EXPECT_TRUE(pathItem->isChecked());
  EXPECT_EQ(pathItem->text(), "Path");
  pathItem->trigger();

  EXPECT_FALSE(document->logVisibleFields().contains("path"));
  EXPECT_TRUE(view->tableView()->isColumnHidden(pathColumn));
  EXPECT_TRUE(second.tableView()->isColumnHidden(pathColumn));
  const QByteArray after = VODocumentFile::dataOfType(*document, "site");
  EXPECT_NE(before, after);
  VODocumentModel reread;
  ASSERT_TRUE(VODocumentFile::readFromData(reread, after, "site", {}));
  QSet<QString> expected = VOLogEntry::defaultVisibleFields();
  expected.remove("path");
  EXPECT_EQ(reread.logVisibleFields(), expected);

  // One undo step shows it again, in both views.
  viewtests::EndTurn();
  document->undoManager()->undo();
  EXPECT_FALSE(view->tableView()->isColumnHidden(pathColumn));
  EXPECT_FALSE(second.tableView()->isColumnHidden(pathColumn));

  // The application's column menu acts on the main window's document, and on none without one.
  QMenu columns;
  VODocument* mainDocument = document.get();
  VOLogViewController::fillLogColumnsMenu(&columns, [&] { return mainDocument; });
  emit columns.aboutToShow();
  QAction* hostItem = columns.actions()[VOLogTableModel::columnFields().indexOf("host")];
  EXPECT_FALSE(hostItem->isChecked());
  hostItem->trigger();
  EXPECT_TRUE(document->logVisibleFields().contains("host"));
  EXPECT_FALSE(view->tableView()->isColumnHidden(VOLogTableModel::columnFields().indexOf("host")));
  mainDocument = nullptr;
  emit columns.aboutToShow();
  EXPECT_FALSE(hostItem->isEnabled());
  second.setParent(nullptr);
}

TEST_F(LogView, AStreamOfEntriesReachesTheTableAsRowsAddedWithoutRebuilds) {
  document->setLogMaximum(150);
  ASSERT_TRUE(WaitForRows(0));
  QAbstractItemModel* model = view->tableView()->model();
  QSignalSpy rebuilds(model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  // 200 entries over about a second, each one a fresh request.
  int sent = 0;
  QTimer stream;
  QObject::connect(&stream, &QTimer::timeout, [&] {
    document->addLogEntry(Entry(QString::number(sent), "/stream.html"));
    if (++sent == 200) stream.stop();
  });
  stream.start(5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent == 200; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 150 && view->searchLog().last()->requestId() == "199"; }, 5000));
  EXPECT_EQ(rebuilds.count(), 0);
  // Every row came as an insertion at the end, and the oldest 50 left at the front.
  int rowsInserted = 0, rowsRemoved = 0;
  for (const auto& insertion : inserted) rowsInserted += insertion[2].toInt() - insertion[1].toInt() + 1;
  for (const auto& removal : removed) {
    EXPECT_EQ(removal[1].toInt(), 0);
    rowsRemoved += removal[2].toInt() + 1;
  }
  EXPECT_EQ(rowsInserted, 200);
  EXPECT_EQ(rowsRemoved, 50);
  EXPECT_EQ(view->searchLog().first()->requestId(), "50");
}

// A "[log]" line as the service writes it, for the request to `path`.
QByteArray LogLine(const std::string& path) {
  protobuf::LogEntry message;
  message.set_status(200);
  message.set_time_stamp(QDateTime::currentSecsSinceEpoch());
  message.set_path(path);
  message.set_request_id("id" + path);
  return "[log]" + QByteArray::fromStdString(message.SerializeAsString()).toBase64() + "\n";
}

TEST_F(LogView, ABacklogFromTheReaderThreadReachesTheTableAsTheNewestEntriesInOneBatch) {
  document->setLogMaximum(100);
  Append({"first"});
  ASSERT_TRUE(WaitForRows(1));
  QAbstractItemModel* model = view->tableView()->model();
  QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(document.get(), &VODocument::logChanged);

  // 20,000 lines read while the main thread is busy elsewhere.
  constexpr int kLines = 20000;
  std::thread reader([&] {
    for (int i = 0; i < kLines; ++i) document->taskDidReceiveStandardOut(nullptr, LogLine("/" + std::to_string(i)));
  });
  reader.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchLog().size() == 100 && view->searchLog().last()->path() == "/19999"; }, 10000));

  // Only the newest hundred were handed over: one insertion of 100 entries, one removal of the
  // entry that was there.
  ASSERT_EQ(changes.count(), 2);
  EXPECT_EQ(changes[0][1].value<VOLogEntryList>().size(), 100);
  EXPECT_EQ(changes[1][0].value<VOLogEntryList>().size(), 1);
  const VOLogEntryList rows = view->searchLog();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rows[i]->path().toStdString(), "/" + std::to_string(kLines - 100 + i));
  // The table heard of it as rows added at the end and removed at the front, without a rebuild.
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 0);
  EXPECT_EQ(removed[0][2].toInt(), 0);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 99);
  EXPECT_EQ(model->rowCount(), 100);
}

// Line `n` of a stream whose requests differ in what they carry: every third has a long path
// and every other one a user agent, so an entry made where an earlier one was can show only
// its own text.
protobuf::LogEntry StreamMessage(int n) {
  protobuf::LogEntry message;
  message.set_status(n % 5 ? 200 : 404);
  message.set_bytes(n);
  message.set_time_stamp(QDateTime::currentSecsSinceEpoch());
  message.set_path("/" + std::to_string(n) + (n % 3 ? "" : "/" + std::string(300, 'x')));
  if (n % 2) message.set_user_agent("agent " + std::to_string(n));
  message.set_request_id("id" + std::to_string(n));
  return message;
}

void ExpectStreamEntry(const VOLogEntry& entry, int n) {
  const protobuf::LogEntry expected = StreamMessage(n);
  EXPECT_EQ(entry.message().path(), expected.path()) << "line " << n;
  EXPECT_EQ(entry.message().user_agent(), expected.user_agent()) << "line " << n;
  EXPECT_EQ(entry.message().request_id(), expected.request_id()) << "line " << n;
  EXPECT_EQ(entry.status(), expected.status()) << "line " << n;
  EXPECT_EQ(entry.bytes(), n);
}

TEST_F(LogView, LinesReadWhileTheLogFillsAndTrimsReachItOnceEachInOrder) {
  // Bursts from the reader thread, each handed over while the next is read, into a log that
  // is full after a few of them: entries keep leaving at the front while lines arrive.
  constexpr int kMaximum = 1000, kBursts = 12, kBurst = 400;
  document->setLogMaximum(kMaximum);
  std::vector<int> inserted;
  VOLogEntryList firstBurst;
  QObject::connect(document.get(), &VODocument::logChanged,
                   [&](const VOLogEntryList&, const VOLogEntryList& added, const foundation::ListChange&) {
                     for (const auto& entry : added) {
                       inserted.push_back(int(entry->bytes()));
                       if (entry->bytes() < kBurst) firstBurst.append(entry);
                     }
                   });
  std::atomic<int> handedOver{0};
  std::thread reader([&] {
    for (int burst = 0; burst < kBursts; ++burst) {
      for (int i = 0; i < kBurst; ++i) {
        const int n = burst * kBurst + i;
        const QByteArray payload = QByteArray::fromStdString(StreamMessage(n).SerializeAsString()).toBase64();
        document->taskDidReceiveStandardOut(nullptr, "[log]" + payload + "\n");
      }
      // The main thread has this burst before the reader reads the next (the log never
      // falls so far behind that a line is dropped before it is handed over).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (handedOver.load() < (burst + 1) * kBurst && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  const bool all = QTest::qWaitFor(
      [&] {
        handedOver = int(inserted.size());
        return inserted.size() >= size_t(kBursts * kBurst);
      },
      60000);
  reader.join();
  ASSERT_TRUE(all) << inserted.size() << " entries";

  // Every line became one entry, in the order read.
  std::vector<int> expected(kBursts * kBurst);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(inserted, expected);
  // The log and its table hold the newest lines, each with its own texts.
  const VOLog& log = document->requestLog();
  ASSERT_EQ(log.size(), kMaximum);
  EXPECT_EQ(log.firstSerial(), kBursts * kBurst - kMaximum);
  for (qsizetype i = 0; i < log.size(); ++i) ExpectStreamEntry(*log.at(i), int(kBursts * kBurst - kMaximum + i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchLog().last()->bytes() == kBursts * kBurst - 1; }, 5000));
  const VOLogEntryList rows = view->searchLog();
  ASSERT_EQ(rows.size(), kMaximum);
  for (qsizetype i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], log.at(i)) << "row " << i;
  // Entries that left the log long ago but are still held (as a copy or an export holds them)
  // keep what they said, while thousands of lines were read after them.
  ASSERT_EQ(firstBurst.size(), kBurst);
  for (int n = 0; n < kBurst; ++n) ExpectStreamEntry(*firstBurst[n], n);
}

// A backlog of lines read while the main thread is busy: the first ones are decoded as they
// come, those read once the buffer holds a log's worth wait undecoded, and each new line pushes
// out the oldest. The log gets the newest lines, whichever way each was kept, in order, each
// with its own texts; a malformed line is counted if the log would have held it.
TEST_F(LogView, ABacklogLargerThanTheLogKeepsItsNewestLinesAndCountsTheirMalformedOnes) {
  constexpr int kMaximum = 100;
  struct Case {
    const char* what;
    int lines;
    int malformed;  // the line that is not a record, or -1
    int undecodable;
  };
  const Case cases[] = {
      {"room for all", 80, -1, 0},
      {"decoded and waiting lines both kept", 150, -1, 0},
      {"only waiting lines kept", 450, -1, 0},
      {"malformed while there was room", 150, 10, 1},
      {"malformed, waiting and kept", 150, 120, 1},
      {"malformed, waiting and pushed out", 450, 105, 0},
  };
  document->setLogMaximum(kMaximum);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    document->removeAllLogEntries();
    const qint64 undecodableBefore = document->requestLog().undecodableEntries();
    const qint64 firstSerial = document->requestLog().endSerial();
    std::thread reader([&] {
      for (int n = 0; n < c.lines; ++n) {
        const QByteArray payload = n == c.malformed
                                       ? QByteArray("not base64!")
                                       : QByteArray::fromStdString(StreamMessage(n).SerializeAsString()).toBase64();
        document->taskDidReceiveStandardOut(nullptr, "[log]" + payload + "\n");
      }
    });
    reader.join();
    // The lines the buffer held at the end: the newest kMaximum of those that it took.
    std::vector<int> expected;
    for (int n = c.lines - 1; n >= 0 && int(expected.size()) < kMaximum; --n) {
      if (n != c.malformed || c.malformed >= kMaximum) expected.insert(expected.begin(), n);
    }
    if (c.malformed >= 0) expected.erase(std::remove(expected.begin(), expected.end(), c.malformed), expected.end());
    const VOLog& log = document->requestLog();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return log.endSerial() - firstSerial == qint64(expected.size()) &&
                 log.undecodableEntries() - undecodableBefore == c.undecodable;
        },
        10000))
        << log.endSerial() - firstSerial << " entries, " << log.undecodableEntries() - undecodableBefore
        << " undecodable";
    QTest::qWait(50);  // nothing more arrives
    EXPECT_EQ(log.undecodableEntries() - undecodableBefore, c.undecodable);
    ASSERT_EQ(log.size(), qsizetype(expected.size()));
    for (qsizetype i = 0; i < log.size(); ++i) ExpectStreamEntry(*log.at(i), expected[size_t(i)]);
  }
}

TEST_F(LogView, TypingInTheSearchFieldOfAHundredThousandEntriesShowsTheMatchingRows) {
  constexpr int kEntries = 100000;
  document->setLogMaximum(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    document->addLogEntry(Entry(QString::number(i), QStringLiteral("/item.html?n=%1").arg(i), i % 10 ? 200 : 404));
  }
  ASSERT_TRUE(WaitForRows(kEntries));
  QAbstractItemModel* model = view->tableView()->model();
  const int pathColumn = int(VOLogTableModel::columnFields().indexOf("path"));
  auto shownPaths = [&] {
    QStringList paths;
    for (int row = 0; row < model->rowCount(); ++row) paths.append(model->index(row, pathColumn).data().toString());
    return paths;
  };
  // Keys go to the window, which hands them to its focused widget: the search field.
  view->searchField()->setFocus();
  QWindow* typedInto = view->window()->windowHandle();

  // Typed one key at a time, each keystroke shows its rows: "n=9" ends 11,111 paths, and
  // each further 9 a tenth of them.
  struct Step {
    char key;
    int rows;
  } steps[] = {{'n', kEntries}, {'=', kEntries}, {'9', 11111}, {'9', 1111}, {'9', 111}, {'9', 11}, {'9', 1}};
  for (const Step& step : steps) {
    QTest::keyClick(typedInto, step.key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == step.rows; }, 10000))
        << view->searchField()->text().toStdString() << ": " << model->rowCount();
  }
  EXPECT_EQ(shownPaths(), QStringList({"/item.html?n=99999"}));

  // Widening it again looks at the whole log.
  QTest::keyClick(typedInto, Qt::Key_Backspace);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 11; }, 10000));
  EXPECT_EQ(shownPaths().first(), "/item.html?n=9999");

  // Keys that arrive together (typed while a search ran) are searched once; the status
  // column counts as shown ("Not Found" for every tenth entry).
  QSignalSpy searches(model, &QAbstractItemModel::modelReset);
  QTest::keyClick(typedInto, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(view->searchField(), "not found");
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchText() == "not found"; }, 10000));
  EXPECT_EQ(searches.count(), 1);
  EXPECT_EQ(model->rowCount(), kEntries / 10);
  EXPECT_EQ(shownPaths().last(), "/item.html?n=99990");
}

// A person who selected every row of a large log and searches keeps the matching entries
// selected, while narrowing, widening and emptying the search.
TEST_F(LogView, EveryRowSelectedInAHundredThousandEntriesStaysSelectedWhereTheSearchKeepsIt) {
  constexpr int kEntries = 100000;
  document->setLogMaximum(kEntries);
  for (int i = 0; i < kEntries; ++i) document->addLogEntry(Entry(QString::number(i), QStringLiteral("/item.html?n=%1").arg(i)));
  ASSERT_TRUE(WaitForRows(kEntries));
  QWindow* typedInto = view->window()->windowHandle();
  SelectRow(0);
  view->tableView()->setFocus();
  QTest::keyClick(typedInto, Qt::Key_A, Qt::ControlModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->entrySelection().size() == kEntries; }, 10000))
      << view->entrySelection().size();

  auto selectedIdentifiers = [&] {
    QStringList identifiers;
    for (int row : view->entrySelection()) identifiers.append(view->searchLog()[row]->requestId());
    return identifiers;
  };
  const QStringList kept = {"9999", "99990", "99991", "99992", "99993", "99994",
                            "99995", "99996", "99997", "99998", "99999"};
  view->searchField()->setFocus();
  for (char key : std::string("n=9999")) QTest::keyClick(typedInto, key);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchText() == "n=9999"; }, 10000));
  ASSERT_TRUE(WaitForRows(11));
  EXPECT_EQ(selectedIdentifiers(), kept);

  // Wider again: the entries that were selected and shown stay selected, the others are not.
  QTest::keyClick(typedInto, Qt::Key_Backspace);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchText() == "n=999" && view->searchLog().size() == 111; }, 10000));
  EXPECT_EQ(selectedIdentifiers(), kept);
  QTest::keyClick(typedInto, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(typedInto, Qt::Key_Backspace);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->searchText().isEmpty() && view->searchLog().size() == kEntries; }, 10000));
  EXPECT_EQ(selectedIdentifiers(), kept);
  EXPECT_EQ(view->tableView()->selectionModel()->selectedRows().size(), kept.size());
}

// Each keystroke looks only at the entries whose row it can change: a longer text at the rows
// shown, a backspace at the entries the longer text left out, emptying the field at none;
// the rows stay in the log's order with the selected entry selected.
TEST_F(LogView, AKeystrokeComparesOnlyTheEntriesWhoseRowsItCanChange) {
  constexpr int kEntries = 1000;
  document->setLogMaximum(kEntries + 10);
  for (int i = 0; i < kEntries; ++i) Append({QStringLiteral("n=%1").arg(i)});
  ASSERT_TRUE(WaitForRows(kEntries));
  view->searchField()->setFocus();
  QWindow* typedInto = view->window()->windowHandle();
  // The paths the log holds that contain `text`, in the log's order.
  auto expectedPaths = [&](const QString& text) {
    QStringList paths;
    for (const auto& entry : document->log()) {
      if (entry->path().contains(text)) paths.append(entry->path());
    }
    return paths;
  };
  auto shownPaths = [&] {
    QStringList paths;
    for (const auto& entry : view->searchLog()) paths.append(entry->path());
    return paths;
  };
  qsizetype compared = view->entriesCompared();
  auto comparedSince = [&] { return view->entriesCompared() - std::exchange(compared, view->entriesCompared()); };
  auto shows = [&](const QString& text, qsizetype rows) {
    return QTest::qWaitFor([&] { return view->searchText() == text && view->searchLog().size() == rows; }, 10000);
  };

  struct Step {
    char key;
    const char* text;
    int rows;
    int compared;  // entries looked at for this keystroke
  } typing[] = {
      {'n', "n", kEntries, kEntries},  // the first key looks at every entry
      {'=', "n=", kEntries, kEntries},
      {'9', "n=9", 111, kEntries},  // "n=9", "n=90".."n=99", "n=900".."n=999"
      {'9', "n=99", 11, 111},       // only the rows shown
  };
  for (const Step& step : typing) {
    QTest::keyClick(typedInto, step.key);
    ASSERT_TRUE(shows(step.text, step.rows)) << step.text << ": " << view->searchLog().size();
    EXPECT_EQ(comparedSince(), step.compared) << step.text;
    EXPECT_EQ(shownPaths(), expectedPaths(step.text)) << step.text;
  }
  SelectRow(1);
  ASSERT_EQ(SelectedPaths(), QStringList({"/n=990.html"}));
  view->searchField()->setFocus();

  // New entries that the table has not heard of yet take part in the widened search.
  Append({"n=9new", "other"});
  QTest::keyClick(typedInto, Qt::Key_Backspace);
  ASSERT_TRUE(shows("n=9", 111 + 1));
  // The 11 rows shown were kept as they were; the 989 others and the 2 new were looked at.
  EXPECT_EQ(comparedSince(), kEntries - 11 + 2);
  EXPECT_EQ(shownPaths(), expectedPaths("n=9"));
  EXPECT_EQ(SelectedPaths(), QStringList({"/n=990.html"}));
  EXPECT_EQ(view->tableView()->currentIndex().row(), view->entrySelection().value(0, -2));

  // Emptying the field shows every entry without comparing any.
  QTest::keyClick(typedInto, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(typedInto, Qt::Key_Backspace);
  ASSERT_TRUE(shows("", kEntries + 2));
  EXPECT_EQ(comparedSince(), 0);
  EXPECT_EQ(shownPaths(), expectedPaths(""));
  EXPECT_EQ(SelectedPaths(), QStringList({"/n=990.html"}));
}

// The search's quick match says what matching the cell's text says, for every cell of
// entries that share or differ in their second, day, status, method and scheme, with one
// search asked about all of them in turn as a typed search is.
TEST(LogSearch, CellMatchesAgreeWithTheCellTexts) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  struct Fields {
    int status;
    int method;
    int scheme;
    qint64 timeStamp;
    const char* path;
  } table[] = {
      {404, protobuf::LogEntry::GET, 0, now, "/Docs/\u212Aelvin.html"},  // the Kelvin sign folds to k
      {200, protobuf::LogEntry::POST, 1, now, "/plain"},                 // the same second
      {304, protobuf::LogEntry::GET, 1, now - 86400, "/yesterday"},      // another day
      {404, protobuf::LogEntry::POST, 0, now - 86400, "/again"},         // the same status, another day
      {2, 2, 2, now - 3 * 86400, "/small"},                              // one number in each value column
      {1500, -1, 7, 0, "/\u00FCber"},                                    // values no formatter knows
  };
  std::vector<std::unique_ptr<VOLogEntry>> entries;
  for (const Fields& fields : table) {
    protobuf::LogEntry message;
    message.set_status(fields.status);
    message.set_method(static_cast<protobuf::LogEntry::HTTPMethod>(fields.method));
    message.set_scheme(static_cast<protobuf::LogEntry::Scheme>(fields.scheme));
    message.set_time_stamp(fields.timeStamp);
    message.set_bytes(123456);
    message.set_elapsed(-42);
    message.set_path(fields.path);
    message.set_user_agent("Mozilla/5.0 (X11)");
    message.set_elapsed_ui("120\u00B5s");
    message.set_host("EXAMPLE.test");
    entries.push_back(std::make_unique<VOLogEntry>(message));
  }
  const char* searches[] = {"docs", "DOCS", "kelvin", "k", "mozilla/5.0 (x", "x11)", "example.TEST", "345", "-4",
                            "\u00B5S", "120", "not found", "NOT", "ok", "post", "get", "today", "yesterday", "2",
                            "15", "http", "z", "", "\u00FC", "\u00DC"};
  for (const char* text : searches) {
    const VOLogTableModel::Search search(QString::fromUtf8(text));
    for (size_t row = 0; row < entries.size(); ++row) {
      for (int column = 0; column < VOLogTableModel::columnFields().size(); ++column) {
        const QString cell = VOLogTableModel::cellText(*entries[row], column);
        EXPECT_EQ(search.cellContains(*entries[row], column), cell.contains(search.text(), Qt::CaseInsensitive))
            << text << " in " << VOLogTableModel::columnFields()[column].toStdString() << " of entry " << row << ": "
            << cell.toStdString();
      }
    }
  }
}

TEST_F(LogView, CopyWritesOneLinePerEntryAndTheContextualCopyTakesTheClickedRow) {
  Append({"a", "b", "c"});
  ASSERT_TRUE(WaitForRows(3));
  EXPECT_FALSE(view->validateAction("copy"));
  EXPECT_FALSE(view->validateAction("copyWithContextualMenu"));
  EXPECT_FALSE(view->validateAction("export"));

  SelectRow(0);
  SelectRow(2, Qt::ControlModifier);
  ASSERT_EQ(view->entrySelection(), QList<int>({0, 2}));
  view->copy();  // Edit ▸ Copy; its key on the window is walked in the window key tests
  const QString expected = view->searchLog()[0]->rowText() + "\n" + view->searchLog()[2]->rowText();
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
  EXPECT_EQ(QApplication::clipboard()->mimeData()->data(foundation::kPasteboardTypeTabularText), expected.toUtf8());
  EXPECT_EQ(viewtests::ClipboardItems().size(), 2u);
  // Dragging the rows out carries the same text.
  QAbstractItemModel* model = view->tableView()->model();
  std::unique_ptr<QMimeData> dragged(model->mimeData({model->index(2, 3), model->index(0, 1), model->index(0, 5)}));
  EXPECT_EQ(dragged->text(), expected);
  EXPECT_EQ(model->supportedDragActions(), Qt::CopyAction);

  // A right-click opens the row menu; its Copy acts on the clicked row or the selection.
  QTableView* table = view->tableView();
  auto rightClick = [&](int row) {
    const QPoint at = table->visualRect(table->model()->index(row, 0)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
    QApplication::sendEvent(table->viewport(), &event);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->rowMenu()->isVisible(); }, 2000));
    QAction* copyItem = view->rowMenu()->actions().first();
    EXPECT_TRUE(copyItem->isEnabled());
    copyItem->trigger();
    view->rowMenu()->hide();
  };
  rightClick(1);
  EXPECT_EQ(QApplication::clipboard()->text(), view->searchLog()[1]->rowText());
  EXPECT_EQ(view->entrySelection(), QList<int>({0, 2}));
  rightClick(2);
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->clickedRow() == -1; }, 2000));
}

TEST_F(LogView, CellsShowTextFromRequestsAsCharacters) {
  const QString forged = "<a href=\"file:///etc/passwd\">Renew</a>";
  document->addLogEntry(Entry("x", forged));
  ASSERT_TRUE(WaitForRows(1));
  const int pathColumn = int(VOLogTableModel::columnFields().indexOf("path"));
  QAbstractItemModel* model = view->tableView()->model();
  EXPECT_EQ(model->data(model->index(0, pathColumn)).toString(), forged);
  // Clearing empties the table at once and disables the command.
  EXPECT_TRUE(view->canClear());
  view->clearLog();
  EXPECT_TRUE(view->searchLog().isEmpty());
  EXPECT_FALSE(view->validateAction("clearLog"));
}

}  // namespace
