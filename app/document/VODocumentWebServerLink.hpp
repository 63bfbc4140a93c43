#pragma once
// The link that carries a site document's option sets to its web-server service (the
// document's VOWebServer task) and brings the service's state back into the document.
//
// A set is posted as one JSON object per set to "/api/<identifier>": its present options,
// flags as the numbers 1 and 0, and URLs as the base64 text of their bookmark data. An answer
// above 299 becomes the set's `apiErrors` (the body's text); a good answer empties them.
// The state answer gives the document its `fileServer` and each set its `stateErrors`.
//
// Posts of one set go one at a time: a change asked while the set's post is under way is
// posted when that post is answered, with the set's values as they are then, so the service
// never sees an older value after a newer one and always ends with the newest. The state is
// fetched once at a time too: asked for meanwhile, it is fetched again after the answer. A
// state answer with an error status or a body that is no state changes nothing.
//
// Every step is an activity of the document: "activity.send" (per set), "activity.state".
// Main thread only; one link per document, owned by it.
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "VODocumentServiceLink.hpp"
#include "foundation/error.hpp"

class VOWebServer;

class VODocumentWebServerLink : public VODocumentServiceLink {
 public:
  void sendOptions(VODocument& document) override;
  void sendOptionsWithChangedKeyPaths(VODocument& document, VOOptionSet* set,
                                      const QSet<QString>& changedKeyPaths) override;
  void refreshServiceState(VODocument& document) override;

  // The body posted for `set`; nothing, with `error`, when a URL of it has no bookmark.
  static std::optional<QVariantMap> bodyForOptionSet(const VOOptionSet& set, foundation::Error* error = nullptr);

 private:
  struct Posting {
    bool underWay = false;
    bool again = false;
  };
  // Forgets what was under way for another task than the document's own.
  void follow(const VODocument& document);
  void post(VODocument& document, VOOptionSet* set);
  void postDidAnswer(VODocument& document, VOOptionSet* set, const VOWebServer* server, int statusCode,
                     const QByteArray& data, const foundation::Error& error);
  void fetchState(VODocument& document);
  void stateDidAnswer(VODocument& document, const VOWebServer* server, int statusCode, const QByteArray& data,
                      const foundation::Error& error);

  const VOWebServer* server_ = nullptr;  // the task the bookkeeping below belongs to
  QHash<QString, Posting> postings_;     // by set identifier
  bool fetching_ = false;
  bool fetchAgain_ = false;
};
