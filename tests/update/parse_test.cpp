// The feed reader: which items become entries, which feeds are refused and with what, and
// that a DOCTYPE never makes it read a file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "RVIsolatedParse/RVIsolatedParse.hpp"
#include "update_support.hpp"

namespace {

// What one parse replied. The flag is needed because an empty list with no error is a valid answer
// and would look the same as no reply.
struct Outcome {
  bool replied = false;
  QList<RVFeedEntry> entries;
  foundation::Error error;
};

// Checks the contract that holds for every feed: the reply comes exactly once, before parseData
// returns, and an error comes without entries. The callback writes to a local by reference, which
// works because the reply does not arrive later.
Outcome Parse(const QByteArray& feed) {
  Outcome outcome;
  RVIsolatedParse().parseData(feed, [&](const QList<RVFeedEntry>& entries, const foundation::Error& error) {
    EXPECT_FALSE(outcome.replied) << "replied twice";
    outcome.replied = true;
    outcome.entries = entries;
    outcome.error = error;
  });
  EXPECT_TRUE(outcome.replied);
  if (outcome.error) {
    EXPECT_TRUE(outcome.entries.isEmpty()) << "no entries with an error";
  }
  return outcome;
}

QByteArray Item(const QByteArray& inner) { return "<item><title>t</title>" + inner + "</item>"; }

// Declares two namespaces, u and w, so that items can show that the prefix does not matter. The
// root name is a parameter for the case that spells it in capitals; it is used for both the
// opening and the closing tag.
QByteArray Feed(const QByteArray& items, const QByteArray& root = "rss") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root +
         " version=\"2.0\" xmlns:u=\"http://example.invalid/update\" xmlns:w=\"http://example.invalid/other\"><channel><title>Ostrel</title>" +
         items + "</channel></" + root + ">";
}

// An item with all that an entry needs. Other cases put it before a faulty item to show that one
// bad item costs the whole feed.
const QByteArray kComplete =
    Item("<enclosure url=\"https://updates.example.invalid/2.0.pkg\" u:version=\"2.0\" length=\"1\"/>"
         "<u:minimumSystemVersion>12</u:minimumSystemVersion>");

RVFeedEntry Entry(const QString& url, const QString& r, const QString& msv, const QString& length = {}) {
  RVFeedEntry entry{{"url", url}, {"r", r}, {"msv", msv}};
  // A null length leaves the key out altogether, which is how an entry without a usable size is
  // expected to look. An empty string would not be null and would add the key.
  if (!length.isNull()) entry.insert("length", length);
  return entry;
}

// Elements and attributes match by local name, so u:version, w:version and plain version all
// count. 5368709120 needs more than 32 bits and must survive; 99999999999999999999 does not fit in
// 64 bits, so that item keeps its entry but loses its length. The line break in the version is
// written as &#10; because an XML parser turns a literal one in an attribute into a space. A root
// of "RSS" yields no entries but also no error, while other roots are refused.
TEST(ParseTest, ItemsBecomeEntriesInOrder) {
  struct Case {
    const char* name;
    QByteArray feed;
    QList<RVFeedEntry> entries;
  } cases[] = {
      {"namespaced version and minimum, an item without enclosure skipped",
       Feed(kComplete + Item("<title>notes only</title>") +
            Item("<enclosure url=\"https://x.invalid/a?b=1&amp;c=2\" w:version=\"1.9\"/><w:minimumSystemVersion>11</w:minimumSystemVersion>")),
       {Entry("https://updates.example.invalid/2.0.pkg", "2.0", "12", "1"), Entry("https://x.invalid/a?b=1&c=2", "1.9", "11")}},
      {"the enclosure's declared size when it is one; none for 0 or what is no size",
       Feed(Item("<enclosure url=\"a\" version=\"1\" length=\" 5368709120 \"/><minimumSystemVersion>1</minimumSystemVersion>") +
            Item("<enclosure url=\"b\" version=\"1\" length=\"0\"/><minimumSystemVersion>1</minimumSystemVersion>") +
            Item("<enclosure url=\"c\" version=\"1\" length=\"-5\"/><minimumSystemVersion>1</minimumSystemVersion>") +
            Item("<enclosure url=\"d\" version=\"1\" length=\"12 MB\"/><minimumSystemVersion>1</minimumSystemVersion>") +
            Item("<enclosure url=\"e\" version=\"1\" length=\"99999999999999999999\"/><minimumSystemVersion>1</minimumSystemVersion>")),
       {Entry("a", "1", "1", "5368709120"), Entry("b", "1", "1"), Entry("c", "1", "1"), Entry("d", "1", "1"), Entry("e", "1", "1")}},
      {"unprefixed names count as well",
       Feed(Item("<enclosure url=\"u\" version=\"3\"/><minimumSystemVersion>13</minimumSystemVersion>")),
       {Entry("u", "3", "13")}},
      {"white space and line breaks at either end are trimmed",
       Feed(Item("<enclosure url=\" u \" u:version=\"2.0&#10;\"/><u:minimumSystemVersion>\n\t12 \n</u:minimumSystemVersion>")),
       {Entry("u", "2.0", "12")}},
      {"root spelled in capitals: no item matches the case-sensitive path", Feed(kComplete, "RSS"), {}},
      {"no items", Feed(""), {}},
      {"only items without an enclosure", Feed(Item("") + Item("<link>x</link>")), {}},
      {"items outside the channel are not entries",
       "<rss><item><enclosure url=\"u\" version=\"1\"/><minimumSystemVersion>1</minimumSystemVersion></item><channel/></rss>",
       {}},
  };
  for (const Case& c : cases) {
    Outcome outcome = Parse(c.feed);
    // Checked before the entries, because a refused feed also has none and would pass for one of
    // the cases that expect an empty list.
    ASSERT_TRUE(outcome.error.isNull()) << c.name << ": " << outcome.error.text().toStdString();
    EXPECT_EQ(outcome.entries, c.entries) << c.name;
  }
}

// An item with an enclosure must have exactly one value, not blank after trimming, for each field;
// otherwise the whole feed is refused, even when an earlier item was complete. This differs from
// an item with no enclosure, which is skipped. The oversized feed is a valid one followed by 2 MiB
// of spaces, which XML allows after the root, so its size is the only fault.
TEST(ParseTest, RefusedFeeds) {
  struct Case {
    const char* name;
    QByteArray feed;
    QString domain;
    // Negative means not compared: for feeds that are not well-formed XML, the domain alone is
    // checked.
    qint64 code;
    QString description;  // empty: any
  } cases[] = {
      {"an Atom feed", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry/></feed>", "posix", 79, "Feed root must be <rss>"},
      {"two enclosures in one item",
       Feed(Item("<enclosure url=\"a\" u:version=\"2\"/><enclosure url=\"b\" u:version=\"2\"/><u:minimumSystemVersion>1</u:minimumSystemVersion>")),
       "posix", 22, "Invalid result for 'string(enclosure/@url)': (\"a\", \"b\")"},
      {"one item without its minimum system version, after a complete one",
       Feed(kComplete + Item("<enclosure url=\"a\" u:version=\"2\"/>")), "posix", 22,
       "Invalid result for 'string(*:minimumSystemVersion)': ()"},
      {"an empty version attribute", Feed(Item("<enclosure url=\"a\" u:version=\"\"/><u:minimumSystemVersion>1</u:minimumSystemVersion>")),
       "posix", 22, "Invalid result for 'string(enclosure/@*[local-name()='version'])': (\"\")"},
      {"a version of white space only",
       Feed(Item("<enclosure url=\"a\" u:version=\" &#10; \"/><u:minimumSystemVersion>1</u:minimumSystemVersion>")), "posix", 22, ""},
      {"a version given twice in two namespaces",
       Feed(Item("<enclosure url=\"a\" u:version=\"2\" w:version=\"3\"/><u:minimumSystemVersion>1</u:minimumSystemVersion>")),
       "posix", 22, ""},
      {"not XML", "this is not a feed", "xml", -1, ""},
      {"unclosed element", "<rss><channel>", "xml", -1, ""},
      {"empty", "", "xml", -1, ""},
      {"two root elements", "<rss/><rss/>", "xml", -1, ""},
      {"larger than 1 MiB", Feed(kComplete + QByteArray(2 << 20, ' ')), "posix", 27, ""},
  };
  for (const Case& c : cases) {
    Outcome outcome = Parse(c.feed);
    EXPECT_EQ(outcome.error.domain(), c.domain) << c.name << ": " << outcome.error.text().toStdString();
    if (c.code >= 0) {
      EXPECT_EQ(outcome.error.code(), c.code) << c.name;
    }
    if (!c.description.isEmpty()) {
      EXPECT_EQ(outcome.error.localizedDescription(), c.description) << c.name;
    }
    EXPECT_FALSE(outcome.error.localizedDescription().isEmpty()) << c.name;
  }
}

TEST(ParseTest, FeedOfExactlyTheCapIsRead) {
  QByteArray feed = Feed(kComplete);
  // Line breaks after the root element are allowed in XML, so the padding changes the size and
  // nothing else. The feed then has exactly kMaximumFeedSize bytes, which shows that the cap
  // itself is still accepted.
  feed += QByteArray(RVIsolatedParse::kMaximumFeedSize - feed.size(), '\n');
  Outcome outcome = Parse(feed);
  ASSERT_TRUE(outcome.error.isNull()) << outcome.error.text().toStdString();
  EXPECT_EQ(outcome.entries.size(), 1);
}

// A DOCTYPE that declares external entities, general and parameter, naming a file: the
// file is never opened (inotify sees no access) and its content appears nowhere.
TEST(ParseTest, ExternalEntitiesAreNeverLoaded) {
  updatetest::ScratchFolder folder;
  const std::string secret = (folder / "secret").string();
  // Written before the watch is added, so the test's own opening of the file is not among the
  // events.
  updatetest::WriteFile(secret, "SECRET-CONTENT");
  // Non-blocking, so that the read at the end fails at once when no event is queued instead of
  // waiting for one.
  int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

  // The path is absolute, so this gives a URI with three slashes that a loading parser could
  // really open.
  QByteArray uri = QByteArray("file://") + secret.c_str();
  // Two ways to the file are tried. %remote; is expanded inside the DOCTYPE itself, before any
  // element is read; &xxe; is expanded in the text that becomes the msv value, where loaded
  // content would show up.
  QByteArray feed = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n  <!ENTITY xxe SYSTEM \"" + uri +
                    "\">\n  <!ENTITY % remote SYSTEM \"" + uri + "\">\n  %remote;\n]>\n" +
                    "<rss><channel><item><enclosure url=\"u\" version=\"1\"/>"
                    "<minimumSystemVersion>&xxe;</minimumSystemVersion></item></channel></rss>";
  Outcome outcome = Parse(feed);
  // The DOCTYPE is no reason to refuse the feed. The item must still become an entry, or there
  // would be no msv to look at.
  ASSERT_TRUE(outcome.error.isNull()) << outcome.error.text().toStdString();
  ASSERT_EQ(outcome.entries.size(), 1);
  EXPECT_FALSE(outcome.entries.front().value("msv").contains("SECRET"));

  char events[4096];
  // A negative result means that no open or access was recorded. Had the file been touched, read
  // would return the size of the queued events.
  EXPECT_LT(::read(notify, events, sizeof events), 0) << "the entity's file was opened";
  ::close(notify);
}

}  // namespace
