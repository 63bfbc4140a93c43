#pragma once
// What carries a site document's options to its web-server service and brings the service's
// state back. The document decides what is sent when; the link sends it (and queues it until
// the service has reported its administration port).
class VODocument;
class VOOptionSet;

#include <QSet>
#include <QString>

class VODocumentServiceLink {
 public:
  virtual ~VODocumentServiceLink() = default;
  // Posts every hidden set and every listed set of `document`.
  virtual void sendOptions(VODocument& document) = 0;
  // Posts `set` alone, after a change of the options named in `changedKeyPaths`.
  virtual void sendOptionsWithChangedKeyPaths(VODocument& document, VOOptionSet* set,
                                              const QSet<QString>& changedKeyPaths) = 0;
  // Fetches the service's state.
  virtual void refreshServiceState(VODocument& document) = 0;
};
