#pragma once
// What a site document holds that its file keeps: the six option sets, which of them are
// listed as active, and the log and dashboard settings; with the activity records and the
// undo manager that reading and writing the file use. As a document of the document
// architecture it is saved and read through VODocumentFile, and its undo manager is the
// document's. Main thread only.
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <atomic>
#include <optional>

#include "VOLocalPortSet.hpp"
#include "VeskActivity/VeskActivityController.hpp"
#include "VeskActivity/VeskActivityDataSource.hpp"
#include "foundation/list_change.hpp"
#include "foundation/undo_manager.hpp"
#include "VONATSet.hpp"
#include "VOOstrelSet.hpp"
#include "VOPasswordSet.hpp"
#include "VOReachSet.hpp"
#include "VORootFolderSet.hpp"
#include "ui/document.hpp"

// The document's own settings: one name each as property, user-default key and file key.
namespace VODocumentKeys {
inline const QString kLogMaximum = QStringLiteral("logMaximum");
inline const QString kLogVisibleFields = QStringLiteral("logVisibleFields");
inline const QString kDashboardAutoUpdate = QStringLiteral("dashboardAutoUpdate");
}  // namespace VODocumentKeys

// The starting values of a new document: the user defaults "logMaximum" and
// "dashboardAutoUpdate" as they stand when the document is made or read.
struct VODocumentDefaults {
  qint64 logMaximum = 100;
  bool dashboardAutoUpdate = true;
};

class VODocumentModel : public ui::Document, public VeskActivityDataSource {
  Q_OBJECT
  Q_PROPERTY(qint64 logMaximum READ logMaximum WRITE setLogMaximum NOTIFY logMaximumChanged)
  Q_PROPERTY(QSet<QString> logVisibleFields READ logVisibleFields WRITE setLogVisibleFields NOTIFY logVisibleFieldsChanged)
  Q_PROPERTY(bool dashboardAutoUpdate READ dashboardAutoUpdate WRITE setDashboardAutoUpdate NOTIFY dashboardAutoUpdateChanged)

 public:
  explicit VODocumentModel(const VODocumentDefaults& defaults = VODocumentDefaults(), QObject* parent = nullptr);

  VeskActivityController* activityController() const override { return activityController_; }

  // The file's bytes and reading them back (VODocumentFile). A set that could not use a
  // stored value does not stop the read: its error is presented once the read is done.
  QByteArray dataOfType(const QString& type, foundation::Error* error) const override;
  bool readFromData(const QByteArray& data, const QString& type, foundation::Error* error) override;
  // A file larger than an archive may be is refused before it is read.
  qint64 maximumFileSize() const override;
  // The document writes its own file as it changes.
  bool autosavesInPlace() const override { return true; }

  VORootFolderSet* rootFolderSet() const { return rootFolderSet_; }
  VOReachSet* reachSet() const { return reachSet_; }
  VOLocalPortSet* localPortSet() const { return localPortSet_; }
  VONATSet* natSet() const { return natSet_; }
  VOPasswordSet* passwordSet() const { return passwordSet_; }
  VOOstrelSet* ostrelSet() const { return ostrelSet_; }

  // The six sets under their keys ("rootFolderSet", "reachSet", …), always in one order.
  const QList<QPair<QString, VOOptionSet*>>& optionsMap() const { return optionsMap_; }
  // All six sets in the order of VOOptionSet::sortDescriptions.
  const QList<VOOptionSet*>& options() const { return options_; }
  const QList<VOOptionSet*>& activeOptions() const { return activeOptions_; }
  // The listed sets: every set that is not hidden and is active by its own values or whose
  // identifier is in `required`.
  void evaluateActiveOptionsWithRequired(const QSet<QString>& required = {});
  // Lists `sets` in the sets' order; nothing happens when that is the list as it stands.
  void replaceActiveOptions(QList<VOOptionSet*> sets);

  // Any thread.
  qint64 logMaximum() const { return logMaximum_; }
  void setLogMaximum(qint64 logMaximum);
  const QSet<QString>& logVisibleFields() const { return logVisibleFields_; }
  void setLogVisibleFields(const QSet<QString>& fields);
  bool dashboardAutoUpdate() const { return dashboardAutoUpdate_; }
  void setDashboardAutoUpdate(bool on);

 signals:
  void activeOptionsChanged(const QList<VOOptionSet*>& oldValue, const QList<VOOptionSet*>& newValue,
                            const foundation::ListChange& change);
  void logMaximumChanged(qint64 oldValue, qint64 newValue);
  void logVisibleFieldsChanged(const QSet<QString>& oldValue, const QSet<QString>& newValue);
  void dashboardAutoUpdateChanged(bool oldValue, bool newValue);

 protected:
  // The user defaults that a read uses where the file keeps no value of its own: by default
  // those the model was made with.
  virtual VODocumentDefaults readingDefaults() const { return defaults_; }
  // Stores the listed sets and announces `change`.
  void storeActiveOptions(QList<VOOptionSet*> sets, const foundation::ListChange& change);

 private:
  // Asks whether the folder that was read, which the document wanted published, may be
  // published; until the answer the folder set stays off.
  void askToPublishFolder();

  VODocumentDefaults defaults_;
  VeskActivityController* activityController_;
  foundation::UndoManager* undoManager_;
  VORootFolderSet* rootFolderSet_;
  VOReachSet* reachSet_;
  VOLocalPortSet* localPortSet_;
  VONATSet* natSet_;
  VOPasswordSet* passwordSet_;
  VOOstrelSet* ostrelSet_;
  QList<QPair<QString, VOOptionSet*>> optionsMap_;
  QList<VOOptionSet*> options_;
  QList<VOOptionSet*> activeOptions_;
  // Also read by the thread that reads the service's output.
  std::atomic<qint64> logMaximum_;
  QSet<QString> logVisibleFields_;
  bool dashboardAutoUpdate_;
};
