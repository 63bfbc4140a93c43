/*
 * Turns a document's option sets into JSON posts and applies the answers, and the fetched state,
 * to the document. A send or refresh first calls follow(), so that the bookkeeping belongs to the
 * present task, then starts at once or leaves a mark that the work is wanted again. The answer
 * handlers resume and complete the activity that the sender began, apply the result if the task is
 * still the current one, and start the marked follow-up. A set's identifier ties its steps
 * together: it keys the posting, the activity and the request path.
 */
#include "VODocumentWebServerLink.hpp"

#include <QDateTime>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include "VOBookmarkData.hpp"
#include "VODocument.hpp"
#include "VOServerState.hpp"
#include "VOWebServer.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"

using foundation::Format;
using foundation::LocalizedString;

namespace {

const QString kSendActivity = QStringLiteral("activity.send");
const QString kStateActivity = QStringLiteral("activity.state");

// The answer's body as the set's error text: its UTF-8 text without surrounding blanks and
// line ends, or the general refusal when it is empty or no UTF-8.
QString RefusalMessage(const QByteArray& data) {
  // The decoder reports errors only for what it has converted, so the text is made before
  // hasError() is asked. A body of " Port taken\n" gives "Port taken"; one of blanks alone gives
  // the general refusal.
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = QString(decoder(data)).trimmed();
  if (decoder.hasError() || text.isEmpty()) return LocalizedString(QStringLiteral("activity.send.error"));
  return text;
}

}  // namespace

std::optional<QVariantMap> VODocumentWebServerLink::bodyForOptionSet(const VOOptionSet& set, foundation::Error* error) {
  QVariantMap body = set.associatedValuesForChangedKeyPaths();
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it->typeId() == QMetaType::Bool) {
      *it = it->toBool() ? 1 : 0;
    } else if (it->typeId() == QMetaType::QUrl) {
      // One URL without a bookmark gives up the whole body, so a set is posted complete or not at
      // all. The bookmark error stays as the cause under the readable text.
      foundation::Error failure;
      const QByteArray bookmark = VOBookmarkData::ForURL(it->toUrl(), &failure);
      if (bookmark.isEmpty()) {
        // A folder that is gone: the person reads which one, under the option.
        if (error) {
          *error = foundation::Error(failure.domain(), failure.code(),
                                     Format(LocalizedString(QStringLiteral("option.rootfolder.error.missing")),
                                            {it->toUrl().toDisplayString(QUrl::PreferLocalFile)}),
                                     failure);
        }
        return std::nullopt;
      }
      *it = QString::fromLatin1(bookmark.toBase64());
    }
  }
  return body;
}

// Compares the task's address with the one last seen. Dropping the marks on a change matters: a
// post still under way for the old task would otherwise hold back the first post to the new one.
void VODocumentWebServerLink::follow(const VODocument& document) {
  if (document.webServer().get() == server_) return;
  server_ = document.webServer().get();
  postings_.clear();
  fetching_ = fetchAgain_ = false;
}

void VODocumentWebServerLink::sendOptions(VODocument& document) {
  for (VOOptionSet* set : document.options()) {
    if (set->hidden()) sendOptionsWithChangedKeyPaths(document, set, {});
  }
  // The changed key paths are left empty because this link posts whole sets and ignores them.
  for (VOOptionSet* set : document.activeOptions()) sendOptionsWithChangedKeyPaths(document, set, {});
}

void VODocumentWebServerLink::sendOptionsWithChangedKeyPaths(VODocument& document, VOOptionSet* set,
                                                             const QSet<QString>&) {
  if (!document.webServer() || !set) return;
  follow(document);
  // The first request for an identifier creates its entry with both flags false. Further changes
  // during a post collapse into one flag: three changes while one post is under way lead to a
  // single further post, which reads the set's values when it is built.
  Posting& posting = postings_[set->identifier()];
  if (posting.underWay) {
    posting.again = true;
    return;
  }
  post(document, set);
}

void VODocumentWebServerLink::post(VODocument& document, VOOptionSet* set) {
  const QString identifier = set->identifier();
  auto activity = document.activityController()->beginActivity(kSendActivity, identifier);
  activity->updateStatus(LocalizedString(QStringLiteral("activity.send.options")), {set->localisedTitle()});
  foundation::Error error;
  std::optional<QVariantMap> body = bodyForOptionSet(*set, &error);
  if (!body) {
    activity->completeWithError(error);
    set->setApiErrors({error.localizedDescription()});
    return;
  }
  // Set only once a body exists, since a set that fails before this point gets no answer that
  // would clear the flag. It is set before the send so that the answer clears it afterwards.
  postings_[identifier].underWay = true;
  VOWebServer* server = document.webServer().get();
  QPointer<VODocument> owner(&document);
  server->sendJSON(*body, QStringLiteral("/api/") + identifier,
                   [this, owner, set, server](const VOWebServer::Response& response) {
                     if (owner) postDidAnswer(*owner, set, server, response.statusCode, response.data, response.error);
                   });
}

void VODocumentWebServerLink::postDidAnswer(VODocument& document, VOOptionSet* set, const VOWebServer* server,
                                            int statusCode, const QByteArray& data, const foundation::Error& error) {
  const QString identifier = set->identifier();
  // An answer from an earlier task still completes its activity, but leaves the set's errors and
  // the flags alone: by then they describe the posts to the present task.
  const bool current = server == server_;
  auto activity = document.activityController()->resumeActivity(kSendActivity, identifier);
  if (error) {
    activity->completeWithError(foundation::Error(
        VODocument::kErrorDomain, error.code(),
        Format(LocalizedString(QStringLiteral("option.send.json.error")), {identifier}), error));
  } else if (statusCode > 299) {
    // Redirects count as refusals too: 204 is a good answer, 302 is not. A request that got no
    // proper answer is handled above and leaves the set's earlier `apiErrors` as they were.
    const QString message = RefusalMessage(data);
    if (current) set->setApiErrors({message});
    activity->completeWithError(foundation::Error(VODocument::kErrorDomain, statusCode, message));
  } else {
    if (current) set->setApiErrors({});
    activity->completeWithResult(LocalizedString(QStringLiteral("activity.send.success")));
  }

  if (!current) return;
  // Looked up after the set's errors have been applied. A change marked meanwhile is posted even
  // when this post failed; its mark is cleared first, so that changes during the next post are
  // noted afresh.
  Posting& posting = postings_[identifier];
  posting.underWay = false;
  if (std::exchange(posting.again, false) && document.webServer()) post(document, set);
}

void VODocumentWebServerLink::refreshServiceState(VODocument& document) {
  if (!document.webServer()) return;
  follow(document);
  // Stamped when the state is asked for, even if the request only marks another fetch, and
  // whatever the answer turns out to be.
  document.setStateLastModified(QDateTime::currentDateTime());
  if (fetching_) {
    fetchAgain_ = true;
    return;
  }
  fetchState(document);
}

void VODocumentWebServerLink::fetchState(VODocument& document) {
  document.activityController()
      ->beginActivity(kStateActivity, VODocument::kActivityIdentifier)
      ->updateStatus(LocalizedString(QStringLiteral("activity.state.request")));
  // Stays true until stateDidAnswer() has finished with the answer, which is what keeps a second
  // request from starting beside this one.
  fetching_ = true;
  VOWebServer* server = document.webServer().get();
  QPointer<VODocument> owner(&document);
  server->requestPath(QStringLiteral("/api/state"), [this, owner, server](const VOWebServer::Response& response) {
    if (owner) stateDidAnswer(*owner, server, response.statusCode, response.data, response.error);
  });
}

void VODocumentWebServerLink::stateDidAnswer(VODocument& document, const VOWebServer* server, int statusCode,
                                             const QByteArray& data, const foundation::Error& error) {
  auto activity = document.activityController()->resumeActivity(kStateActivity, VODocument::kActivityIdentifier);
  const QString failure = LocalizedString(QStringLiteral("activity.state.error"));
  const bool current = server == server_;
  foundation::Error parseError;
  std::optional<VOServerState> state;
  if (error) {
    activity->completeWithError(foundation::Error(VODocument::kErrorDomain, error.code(), failure, error));
  } else if (statusCode > 299) {
    // An error answer is no state: what the document shows stays.
    activity->completeWithError(foundation::Error(VODocument::kErrorDomain, statusCode, failure));
  } else if (!(state = VOServerState::parseFromData(data, &parseError))) {
    activity->completeWithError(foundation::Error(VODocument::kErrorDomain, parseError.code(), failure, parseError));
  } else if (current) {
    document.setFileServer(state->fileServerURL());
    QHash<QString, VOOptionSet*> byOption{{QStringLiteral("port"), document.localPortSet()},
                                          {QStringLiteral("path"), document.rootFolderSet()}};
    // Starts with all the document's sets and loses those the service names, so an error that is
    // no longer reported disappears. If only "port" is reported, the local port set gets its texts
    // and the other sets in the list are emptied. Keys other than "port" and "path" match no set
    // and are passed over.
    QSet<VOOptionSet*> remaining(document.options().begin(), document.options().end());
    const QMap<QString, QStringList> errors = state->optionErrors();
    for (auto it = errors.constBegin(); it != errors.constEnd(); ++it) {
      VOOptionSet* set = byOption.value(it.key());
      if (!set) continue;
      remaining.remove(set);
      set->setStateErrors(it.value());
    }
    for (VOOptionSet* set : remaining) set->setStateErrors({});
    // The service reports a folder that is no longer at its path: one that was moved is
    // followed to where it is now.
    if (errors.contains(QStringLiteral("path"))) document.followFolderMove();
    activity->completeWithResult(LocalizedString(QStringLiteral("activity.state.success")));
  } else {
    // The answer of a task the document no longer has.
    activity->completeWithResult(LocalizedString(QStringLiteral("activity.state.success")));
  }

  // The flag falls only after the state has been applied: a refresh asked for by something that
  // reacts to these changes is then marked and fetched once more, not started in the middle of
  // them.
  if (!current) return;
  fetching_ = false;
  if (std::exchange(fetchAgain_, false) && document.webServer()) fetchState(document);
}
