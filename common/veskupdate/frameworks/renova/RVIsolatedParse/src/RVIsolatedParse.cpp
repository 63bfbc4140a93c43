#include "RVIsolatedParse/RVIsolatedParse.hpp"

#include <QStringList>
#include <algorithm>
#include <pugixml.hpp>

namespace {

constexpr const char* kPOSIXErrorDomain = "posix";
constexpr int kPOSIXFileTooLarge = 27;     // EFBIG
constexpr int kPOSIXInvalidArgument = 22;  // EINVAL
constexpr int kPOSIXFormatError = 79;      // EFTYPE where the code is defined

// One value of an entry: the key, the query as the feed format states it (for messages),
// and its XPath 1.0 form. pugixml ignores namespaces, so a prefixed name is matched by its
// local name.
struct Query {
  const char* key;
  const char* text;
  pugi::xpath_query nodes;
};

// The one trimmed, non-empty text the query selects on `item`; else none, with the error.
// XPath's string() silently takes the first of several nodes, so the nodes are counted.
std::optional<QString> stringFromNode(const pugi::xml_node& item, const Query& query, foundation::Error* error) {
  static const pugi::xpath_query text("string(.)");
  QStringList results;
  for (const pugi::xpath_node& node : query.nodes.evaluate_node_set(item))
    results << QString::fromStdString(text.evaluate_string(node));
  if (results.size() == 1 && !results.front().trimmed().isEmpty()) return results.front().trimmed();

  // The printed list names every result, each cut short, so a hostile feed cannot make the
  // message huge.
  QStringList printed;
  for (const QString& result : results.mid(0, 5))
    printed << QStringLiteral("\"%1\"").arg(result.size() > 80 ? result.left(80) + QStringLiteral("…") : result);
  if (results.size() > 5) printed << QStringLiteral("…");
  *error = foundation::Error(kPOSIXErrorDomain, kPOSIXInvalidArgument,
                             QStringLiteral("Invalid result for '%1': (%2)")
                                 .arg(QString::fromLatin1(query.text), printed.join(QStringLiteral(", "))));
  return std::nullopt;
}

}  // namespace

void RVIsolatedParse::parseData(const QByteArray& data, Reply reply) {
  if (data.size() > kMaximumFeedSize) {
    reply({}, foundation::Error(kPOSIXErrorDomain, kPOSIXFileTooLarge,
                                          QStringLiteral("Feed larger than %1 bytes").arg(kMaximumFeedSize)));
    return;
  }
  // The default options: no DOCTYPE node kept, only the predefined and character entities
  // expanded; no other entity is ever resolved, so no file or URL is read.
  pugi::xml_document document;
  pugi::xml_parse_result result = document.load_buffer(data.constData(), static_cast<std::size_t>(data.size()));
  if (!result) {
    reply({}, foundation::Error(kRVXMLErrorDomain, result.status,
                                          QStringLiteral("%1 at offset %2").arg(QString::fromUtf8(result.description())).arg(result.offset)));
    return;
  }
  // pugixml accepts several top-level elements; XML allows exactly one.
  int roots = 0;
  for (pugi::xml_node node : document.children())
    if (node.type() == pugi::node_element) ++roots;
  if (roots != 1) {
    reply({}, foundation::Error(kRVXMLErrorDomain, pugi::status_no_document_element,
                                          QStringLiteral("The document must have exactly one root element")));
    return;
  }
  if (QString::fromUtf8(document.document_element().name()).toLower() != QStringLiteral("rss")) {
    reply({}, foundation::Error(kPOSIXErrorDomain, kPOSIXFormatError,
                                          QStringLiteral("Feed root must be <%1>").arg(QStringLiteral("rss"))));
    return;
  }

  static const Query queries[] = {
      {"url", "string(enclosure/@url)", pugi::xpath_query("enclosure/@url")},
      {"r", "string(enclosure/@*[local-name()='version'])", pugi::xpath_query("enclosure/@*[local-name()='version']")},
      {"msv", "string(*:minimumSystemVersion)", pugi::xpath_query("*[local-name()='minimumSystemVersion']")},
  };
  static const pugi::xpath_query items("/rss/channel/item[enclosure]");
  QList<RVFeedEntry> entries;
  for (const pugi::xpath_node& item : items.evaluate_node_set(document)) {
    RVFeedEntry entry;
    for (const Query& query : queries) {
      foundation::Error error;
      std::optional<QString> value = stringFromNode(item.node(), query, &error);
      if (!value) {
        reply({}, error);
        return;
      }
      entry.insert(QString::fromLatin1(query.key), *value);
    }
    // The enclosure's declared size, when it is one (many feeds write 0 or nothing for
    // "unknown"; that declares nothing).
    static const pugi::xpath_query length("enclosure/@length");
    pugi::xpath_node_set lengths = length.evaluate_node_set(item.node());
    if (lengths.size() == 1) {
      QString text = QString::fromUtf8(lengths.first().attribute().value()).trimmed();
      bool number = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
      qint64 value = number ? text.toLongLong(&number) : 0;
      if (number && value > 0) entry.insert(RVFeedEntryKeyLength, QString::number(value));
    }
    entries.append(entry);
  }
  reply(entries, foundation::Error());
}
