#pragma once
// One user-visible activity of a document (writing it, posting an option set, fetching the
// service's state …): named by an activity key and an identifier, with a dated history of
// status entries whose newest is its current state.
//
//   auto activity = controller->beginActivity("activity.write", "write");
//   activity->updateStatus(LocalizedString("activity.write.data"));
//   activity->completeWithResult(LocalizedString("activity.write.success"), {fileName});
//
// Formats come from this program (string tables, literals); text from the service, the
// network, a file or the user is only ever an argument. Main thread only; every change is
// announced synchronously, inside the call that made it. Held through std::shared_ptr.
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

#include "VeskActivity/VeskActivityState.hpp"
#include "foundation/error.hpp"
#include "foundation/format.hpp"
#include "foundation/list_change.hpp"

class VeskActivity : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString activity READ activity WRITE setActivity NOTIFY activityChanged)
  Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier NOTIFY identifierChanged)
  Q_PROPERTY(QVariantList signSignatures READ signSignatures NOTIFY signSignaturesChanged)
  Q_PROPERTY(VeskActivityState state READ state NOTIFY stateChanged)
  Q_PROPERTY(QList<VeskActivityState> history READ history NOTIFY historyChanged)
  Q_PROPERTY(bool isCompleted READ isCompleted WRITE setIsCompleted NOTIFY isCompletedChanged)
  Q_PROPERTY(QString localisedActivity READ localisedActivity NOTIFY activityChanged)

 public:
  VeskActivity();
  VeskActivity(const QString& activity, const QString& identifier);
  ~VeskActivity() override;

  // The activity key, also the key of its text in the main bundle's string table.
  QString activity() const { return activity_; }
  void setActivity(const QString& activity);
  QString identifier() const { return identifier_; }
  void setIdentifier(const QString& identifier);
  // The text of `activity` in the main bundle's string table (the key when it has none).
  QString localisedActivity() const;

  // Tags, each at most once (compared by value).
  QVariantList signSignatures() const { return sign_signatures_; }
  void addSignSignature(const QVariant& signature);

  // The newest history entry; the null state before the first.
  VeskActivityState state() const { return state_; }
  // Every entry, oldest first. Each entry stores a new list.
  QList<VeskActivityState> history() const { return history_; }
  bool isCompleted() const { return is_completed_; }
  void setIsCompleted(bool isCompleted);

  // Adds the filled format as a status entry.
  void updateStatus(const QString& format, const foundation::FormatArguments& arguments = {});
  // Adds the filled format as an entry, then marks the activity completed (its controller
  // takes it off the list before this returns).
  void completeWithResult(const QString& format, const foundation::FormatArguments& arguments = {});
  // Adds the error as an entry (addError); the activity stays listed and not completed.
  void completeWithError(const foundation::Error& error);
  // Adds "description (code text)" as an error entry. The code text is the string table's
  // text of "<domain>.errorcode.<code>", or the decimal code when it has none.
  void addError(const foundation::Error& error);
  // Adds `text` as it stands (never as a format).
  void addHistory(const QString& text, bool isError = false);

  // Plain text only.
  static QStringList writableTypesForPasteboard();
  // The text block: "* <localisedActivity><TAB><identifier>", then one line per entry, oldest
  // first, joined by line feeds, with none after the last.
  QVariant pasteboardPropertyListForType(const QString& type) const;
  QString pasteboardString() const;

 signals:
  void activityChanged(const QString& activity);
  void identifierChanged(const QString& identifier);
  void signSignaturesChanged(const QVariantList& oldValue, const QVariantList& newValue,
                             const foundation::ListChange& change);
  void stateChanged(const VeskActivityState& oldValue, const VeskActivityState& newValue);
  void historyChanged(const QList<VeskActivityState>& oldValue, const QList<VeskActivityState>& newValue,
                      const foundation::ListChange& change);
  void isCompletedChanged(bool isCompleted);

 private:
  QString activity_;
  QString identifier_;
  QVariantList sign_signatures_;
  VeskActivityState state_;
  QList<VeskActivityState> history_;
  bool is_completed_ = false;
};
