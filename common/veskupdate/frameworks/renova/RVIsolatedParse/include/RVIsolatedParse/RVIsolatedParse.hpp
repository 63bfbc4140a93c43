#pragma once
// The feed-parse service's object: turns the update feed, an RSS document, into parsed feed
// entries (RVFeedEntry: exactly "url", "r" and "msv", each a trimmed, non-empty text).
//
// The feed as read: the root element's name, lower-cased, must be "rss"; the entries are
// the items of /rss/channel that have an enclosure, in document order; an entry's url is its
// enclosure's url attribute, its r the enclosure's attribute whose local name is version (in
// any namespace), its msv the item's child element whose local name is
// minimumSystemVersion. Each must be exactly one node with a non-empty trimmed text, or the
// whole feed is refused. Everything else in the feed is ignored.
//
// The reader never loads a DTD or an external entity, and feeds larger than 1 MiB are
// refused before parsing.
#include <QByteArray>

#include "Renova/RVIsolatedProtocols.hpp"

class RVIsolatedParse final : public RVIsolatedParseProtocol {
 public:
  static constexpr qsizetype kMaximumFeedSize = 1 << 20;

  // Replies (entries, no error) or (no entries, error), once, before returning.
  void parseData(const QByteArray& data, Reply withReply) override;
};

// The errors of the feed reader's domain ("xml"): the document is not well-formed XML.
inline constexpr const char* kRVXMLErrorDomain = "xml";
