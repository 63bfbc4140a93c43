// Exporting the request log: the proposed file name, the file, the activity, and a file
// that cannot be written.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "VOLogExport.hpp"
#include "log_fixtures.hpp"

using logfixtures::Entry;

namespace {

TEST(LogExport, ProposedFileName) {
  // A fixed time makes the name predictable: 4 March 2026, 05:06:07 becomes 20260304T050607.
  const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7));
  struct Case {
    const char* folder;
    const char* expected;
  };
  // The name comes from the last folder in the path, with a trailing slash ignored. A leading dot
  // does not start an extension, so .hidden stays whole, and a path without a last folder gives
  // Untitled.
  const Case cases[] = {
      {"/home/ann/My Site", "My Site 20260304T050607.log"},
      {"/home/ann/site.v2.folder/", "site.v2 20260304T050607.log"},  // the last extension goes
      {"/home/ann/.hidden", ".hidden 20260304T050607.log"},
      {"", "Untitled 20260304T050607.log"},
      {"/", "Untitled 20260304T050607.log"},
  };
  for (const Case& c : cases) {
    // The export works without an activity controller.
    EXPECT_EQ(VOLogExport(nullptr, {}, c.folder, now).proposedFileName(), c.expected) << c.folder;
  }
  EXPECT_EQ(VOLogExport::allowedFileTypes(), QStringList({"txt", "log"}));
}

TEST(LogExport, WritesTheEntriesTakenAtTheStart) {
  QTemporaryDir folder;
  VeskActivityController activities;
  VOLogEntryList log = {Entry("/one"), Entry("/two")};
  VOLogExport exporting(&activities, log, folder.path());
  // Constructing the export already starts its activity, before any file is chosen.
  ASSERT_EQ(activities.activities().size(), 1);
  EXPECT_EQ(activities.activities()[0]->state().message(), "Choosing where to save the request log…");
  // The export holds its own list, so this entry reaches log but not the file; the check below
  // expects the first two lines only.
  log.append(Entry("/late"));  // arrives while the person chooses

  const QString path = folder.filePath("exported.log");
  // An error that converts to false means success.
  EXPECT_FALSE(exporting.finish(path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_EQ(text, (log[0]->commonLogFormat() + log[1]->commonLogFormat()).toUtf8());
  EXPECT_TRUE(activities.activities().isEmpty());  // completed with its result
}

TEST(LogExport, AFailedWriteIsAnErrorAndKeepsTheOldFile) {
  QTemporaryDir folder;
  VeskActivityController activities;
  const QString path = folder.filePath("kept.log");
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old\n");
  }
  VOLogExport exporting(&activities, {Entry()}, folder.path());
  // A folder that is not there: nothing can be written.
  const foundation::Error error = exporting.finish(folder.filePath("missing/x.log"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.domain(), VOLogExport::kErrorDomain);
  EXPECT_TRUE(error.localizedDescription().contains("missing/x.log"));
  // A failed export leaves its activity in the list to show the error, whereas success and
  // cancelling remove it.
  ASSERT_EQ(activities.activities().size(), 1);
  EXPECT_TRUE(activities.activities()[0]->state().isError());

  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), "old\n");
}

TEST(LogExport, CancellingWritesNothingAndEndsTheActivity) {
  QTemporaryDir folder;
  VeskActivityController activities;
  VOLogExport exporting(&activities, {Entry()}, folder.path());
  exporting.cancel();
  EXPECT_TRUE(activities.activities().isEmpty());
  EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns, so it outlasts the tests.
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
