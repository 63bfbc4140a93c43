// The feed-parse and verify services as the framework reaches them: the real service
// programs started through the framework's link, one process per connection, in a tree
// laid out like an installed one (the verify service runs that tree's assessment tool and
// trusts that tree's keys).
#include <gtest/gtest.h>

#include "RVIsolatedParse/RVIsolatedParse.hpp"
#include "Renova/RVIsolatedService.hpp"
#include "ipc/connection.hpp"
#include "update_support.hpp"

namespace {

using namespace updatetest;

// The tree and the sample packages are made once and only read by the tests. Both helpers open a
// new link for every call and count the outcomes, since an answer can arrive by the reply or by
// the link's error handler.
class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    KeyPair release = MakeKeyPair(folder_->path(), "release");
    fs::path tree = *folder_ / "tree";
    MakeAssessTree(tree, {{"Ostrel Release", release}});
    // The recursive copy below creates the service's own folder but not its parents, so these must
    // exist first.
    fs::create_directories(tree / "lib/ostrel/services");
    for (const char* service : {"vesk.ostrel.update.parse", "vesk.ostrel.update.verify"})
      fs::copy(BuildDirectory() + "/lib/ostrel/services/" + service, tree / "lib/ostrel/services" / service,
               fs::copy_options::recursive);
    // Set for the whole process and before any link is opened, so that both services are found in
    // this tree.
    ipc::SetServiceSearchPath({QString::fromStdString((tree / "lib/ostrel/services").string())});

    WriteFile(*folder_ / "good.pkg", MakePackage(folder_->path(), release, "payload"));
    std::string tampered = ReadFile(*folder_ / "good.pkg");
    // The payload is the last seven bytes, so the third from the end is its "o", which becomes
    // "n". The header and signature stay as they were.
    tampered[tampered.size() - 3] ^= 1;
    WriteFile(*folder_ / "tampered.pkg", tampered);
    WriteFile(*folder_ / "unsigned.pkg", "payload");
    // A folder with a package's name. missing.pkg, which the verify test also asks for, is
    // deliberately not created here.
    fs::create_directory(*folder_ / "folder.pkg");
  }
  static void TearDownTestSuite() { delete folder_; }

  struct Parsed {
    QList<RVFeedEntry> entries;
    foundation::Error error;
  };
  // The call is synchronous, so the callbacks may write to locals and the count is final when it
  // returns. It must be one: zero would mean silence, and two would mean that the link reported a
  // failure besides the reply.
  static Parsed Parse(const QByteArray& feed) {
    Parsed parsed;
    int outcomes = 0;
    auto link = RVIsolatedService::service(RVIsolatedServiceKeyParse);
    link->syncWithErrorHandler<RVIsolatedParseProtocol>([&](const foundation::Error& error) {
          ++outcomes;
          parsed.error = error;
        })->parseData(feed, [&](const QList<RVFeedEntry>& entries, const foundation::Error& error) {
      ++outcomes;
      parsed = {entries, error};
    });
    EXPECT_EQ(outcomes, 1);
    return parsed;
  }

  struct Verified {
    QString originator;
    foundation::Error error;
  };
  // Works like Parse. A link failure and a refusal by the service both end up in error, so the
  // tests tell them apart by domain and code.
  static Verified Verify(const std::string& package) {
    Verified verified;
    int outcomes = 0;
    auto link = RVIsolatedService::service(RVIsolatedServiceKeyVerify);
    link->syncWithErrorHandler<RVIsolatedVerifyProtocol>([&](const foundation::Error& error) {
          ++outcomes;
          verified.error = error;
        })->verifyPackageAtURL(QUrl::fromLocalFile(QString::fromStdString((*folder_ / package).string())),
                               [&](const QString& originator, const foundation::Error& error) {
                                 ++outcomes;
                                 verified = {originator, error};
                               });
    EXPECT_EQ(outcomes, 1);
    return verified;
  }

  static inline ScratchFolder* folder_ = nullptr;
};

// Entries and errors must cross the process boundary unchanged. The version text "12\n" arrives
// trimmed, and no length key is expected because the enclosure declares none. The oversized feed
// has to come back as the parser's own error, not as a broken connection.
TEST_F(UpdateServiceTest, ParseServiceAnswersWithEntriesOrTheFeedsError) {
  Parsed parsed = Parse(
      "<rss xmlns:u=\"urn:u\"><channel><item><enclosure url=\"https://u.invalid/2.pkg\" u:version=\"2.0\"/>"
      "<u:minimumSystemVersion>12\n</u:minimumSystemVersion></item></channel></rss>");
  ASSERT_TRUE(parsed.error.isNull()) << parsed.error.text().toStdString();
  EXPECT_EQ(parsed.entries, (QList<RVFeedEntry>{{{"url", "https://u.invalid/2.pkg"}, {"r", "2.0"}, {"msv", "12"}}}));

  struct Case {
    const char* name;
    QByteArray feed;
    QString domain;
    qint64 code;
  } cases[] = {
      {"two enclosures", "<rss><channel><item><enclosure url=\"a\" version=\"1\"/><enclosure url=\"b\" version=\"1\"/>"
                         "<minimumSystemVersion>1</minimumSystemVersion></item></channel></rss>", "posix", 22},
      {"an Atom feed", "<feed/>", "posix", 79},
      {"larger than 1 MiB", "<rss>" + QByteArray(2 << 20, ' ') + "</rss>", "posix", 27},
  };
  for (const Case& c : cases) {
    parsed = Parse(c.feed);
    EXPECT_EQ(parsed.error.domain(), c.domain) << c.name;
    EXPECT_EQ(parsed.error.code(), c.code) << c.name;
    EXPECT_TRUE(parsed.entries.isEmpty()) << c.name;
  }
  // For XML that is not well-formed the domain is compared and the code is left open.
  parsed = Parse("<rss><channel>");
  EXPECT_EQ(parsed.error.domain(), kRVXMLErrorDomain);
}

// The originator is the name under which the tree holds the key.
TEST_F(UpdateServiceTest, VerifyServiceNamesThePinnedSignerOrRefuses) {
  Verified verified = Verify("good.pkg");
  EXPECT_TRUE(verified.error.isNull()) << verified.error.text().toStdString();
  EXPECT_EQ(verified.originator, "Ostrel Release");

  // Four different causes, a changed payload, a file that is no package, no file and a folder,
  // give the same domain and code: a caller of the service learns that the package was refused,
  // but not why from these two values.
  for (const char* package : {"tampered.pkg", "unsigned.pkg", "missing.pkg", "folder.pkg"}) {
    verified = Verify(package);
    EXPECT_EQ(verified.error.domain(), "osstatus") << package;
    EXPECT_EQ(verified.error.code(), -67585) << package;
    EXPECT_TRUE(verified.originator.isEmpty()) << package;
  }
}

}  // namespace
