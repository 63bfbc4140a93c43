/*
 * Builds the document's option sets, narrows them to the listed ones, and tells listeners when the
 * list or a log or dashboard setting changes. Saving and reading pass through VODocumentFile,
 * which reads the state here and fills it through these setters. A read that succeeds may leave
 * two things for the person: an error of a set, presented at once, and a question about publishing
 * the folder, asked from the event loop. The setters compare before they store, so writing a value
 * back unchanged emits nothing.
 */
#include "VODocumentModel.hpp"

#include "VODocumentFile.hpp"
#include "VOLogEntry.hpp"
#include "archive/limits.hpp"
#include "ui/panels.hpp"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcDocument)  // VODocument.cpp

VODocumentModel::VODocumentModel(const VODocumentDefaults& defaults, QObject* parent)
    : ui::Document(parent),
      defaults_(defaults),
      activityController_(new VeskActivityController(this)),
      undoManager_(new foundation::UndoManager(this)),
      rootFolderSet_(new VORootFolderSet(this)),
      reachSet_(new VOReachSet(this)),
      localPortSet_(new VOLocalPortSet(this)),
      natSet_(new VONATSet(this)),
      passwordSet_(new VOPasswordSet(this)),
      ostrelSet_(new VOOstrelSet(this)),
      logMaximum_(defaults.logMaximum),
      logVisibleFields_(VOLogEntry::defaultVisibleFields()),
      dashboardAutoUpdate_(defaults.dashboardAutoUpdate) {
  // The file code walks the sets in this order, so when two of them fail in one read, the error
  // presented is that of the later one.
  optionsMap_ = {
      {QStringLiteral("rootFolderSet"), rootFolderSet_}, {QStringLiteral("reachSet"), reachSet_},
      {QStringLiteral("localPortSet"), localPortSet_},   {QStringLiteral("natSet"), natSet_},
      {QStringLiteral("passwordSet"), passwordSet_},     {QStringLiteral("ostrelSet"), ostrelSet_},
  };
  for (const auto& entry : optionsMap_) options_.append(entry.second);
  VOOptionSet::sortSets(options_);
  // Needs options_ filled, since it walks that list; with nothing required, only sets active by
  // their own values are listed.
  evaluateActiveOptionsWithRequired();
  setUndoManager(undoManager_);
}

QByteArray VODocumentModel::dataOfType(const QString& type, foundation::Error* error) const {
  return VODocumentFile::dataOfType(*this, type, error);
}

qint64 VODocumentModel::maximumFileSize() const { return archive::Limits().maximumBytes; }

bool VODocumentModel::readFromData(const QByteArray& data, const QString& type, foundation::Error* error) {
  foundation::Error setError;
  // A refused file returns before any setting is changed, so the model keeps the values it had.
  if (!VODocumentFile::readFromData(*this, data, type, readingDefaults(), error, &setError)) return false;
  if (setError) presentError(setError);
  if (rootFolderSet_->awaitingConfirmation()) askToPublishFolder();
  return true;
}

void VODocumentModel::askToPublishFolder() {
  // Once the read is over and the document has its window, on which the question is a sheet.
  QTimer::singleShot(0, this, [this] {
    // The event loop ran in between, so the question may have been settled already.
    if (!rootFolderSet_->awaitingConfirmation()) return;
    const QString folder = rootFolderSet_->path().toLocalFile();
    const QString present = rootFolderSet_->replacedBy();
    if (present.isEmpty()) {
      qCInfo(lcDocument).noquote() << "folder question:" << folder << "in" << displayName();
    } else {
      qCInfo(lcDocument).noquote() << "folder question:" << folder << "in" << displayName() << "replaced by" << present;
    }
    // The answer may come after the document is gone: the callback holds the set weakly and does
    // not capture the document.
    ui::Panels::Current().askToPublishFolder(
        windowForSheet(), displayName(), folder, present, [set = QPointer<VORootFolderSet>(rootFolderSet_)](bool publish) {
          qCInfo(lcDocument) << "folder answer:" << (publish ? "publish" : "leave off");
          if (set) set->confirmPath(publish);
        });
  });
}

void VODocumentModel::evaluateActiveOptionsWithRequired(const QSet<QString>& required) {
  QList<VOOptionSet*> active;
  for (VOOptionSet* set : options_) {
    // A hidden set stays out even when required names it, and an identifier that matches no set is
    // ignored. Since required is not kept, a set listed only through it drops out at the next
    // evaluation without it.
    if (!set->hidden() && (set->isActive() || required.contains(set->identifier()))) active.append(set);
  }
  replaceActiveOptions(std::move(active));
}

void VODocumentModel::replaceActiveOptions(QList<VOOptionSet*> sets) {
  // Sorted before comparing, so the same sets in another order count as no change.
  VOOptionSet::sortSets(sets);
  if (sets == activeOptions_) return;
  const foundation::ListChange change = foundation::DescribeListChange(activeOptions_, sets);
  storeActiveOptions(std::move(sets), change);
}

void VODocumentModel::storeActiveOptions(QList<VOOptionSet*> sets, const foundation::ListChange& change) {
  // Stored before the signal, so a slot that calls activeOptions() sees the new list.
  QList<VOOptionSet*> old = std::exchange(activeOptions_, std::move(sets));
  emit activeOptionsChanged(old, activeOptions_, change);
}

void VODocumentModel::setLogMaximum(qint64 logMaximum) {
  if (logMaximum_ == logMaximum) return;
  // The exchange stores the new value and yields the old one before the signal goes out: 100 set
  // to 50 emits (100, 50).
  emit logMaximumChanged(logMaximum_.exchange(logMaximum), logMaximum);
}

void VODocumentModel::setLogVisibleFields(const QSet<QString>& fields) {
  if (logVisibleFields_ == fields) return;
  const QSet<QString> old = std::exchange(logVisibleFields_, fields);
  emit logVisibleFieldsChanged(old, logVisibleFields_);
}

void VODocumentModel::setDashboardAutoUpdate(bool on) {
  if (dashboardAutoUpdate_ == on) return;
  dashboardAutoUpdate_ = on;
  // Past the check above the old value can only be the opposite of the new one.
  emit dashboardAutoUpdateChanged(!on, on);
}
