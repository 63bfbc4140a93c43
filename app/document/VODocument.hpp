#pragma once
// One site: its option sets, which of them are listed, its request log, the published URL
// and its web-server service, with undo for what the person changes and an activity record
// of every visible step.
//
// The document decides what reaches its service and when, through its link:
//   - a change of an option of a set posts that set alone (after the listed sets are
//     evaluated again), unless the option was set to the value it had;
//   - a new or removed service, a change of the listed sets and every setting of the host
//     name post every hidden and every listed set;
//   - a new or removed service also fetches the service's state.
// These run inside the setter that triggers them, on the main thread, which is the only
// thread that reads or changes a document. The service's "[log]" lines become log entries
// and its "[state]" lines fetch the state. A service that ends without the document asking
// (it exits, is killed, its task service dies, it never starts) ends the document's serving
// at once, and the end, with its cause, is the error of the activity "activity.service".
//
// Undo: every change of the log settings and of an option of a set that is not hidden
// registers its inverse, named "undo.document.<key path in lower case>" (the local port:
// "undo.document.localportset.port"); adding and removing a set register each other, named
// "undo.option.add" and "undo.option.remove" with the set's title. The undo manager groups
// what one event registers, so one person's step is one undo step.
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "VODocumentModel.hpp"
#include "VODocumentServiceLink.hpp"
#include "VOLog.hpp"
#include "VOLogExport.hpp"
#include "VOPowerClient.hpp"
#include "VOWebServer.hpp"
#include "VeskTask/VeskTaskDelegate.hpp"
#include "VeskTask/VeskTaskDelegateForwarder.hpp"

// One item of the Options menu: a set that can be added and removed by hand.
struct VOOptionsMenuItem {
  QString title;       // the set's localised title
  QString shortcut;    // the set's key equivalent with Ctrl+Alt, in portable form ("Ctrl+Alt+P")
  QString identifier;  // what toggleOptionSet takes
};

class VODocument : public VODocumentModel,
                   public VeskTaskDelegate,
                   public VOOptionSetScriptingContainer,
                   public VOLogEntryScriptingContainer,
                   public VOPowerClient {
  Q_OBJECT
  Q_INTERFACES(VOPowerClient)
  Q_PROPERTY(QString fileServer READ fileServer WRITE setFileServer NOTIFY fileServerChanged)
  Q_PROPERTY(QDateTime stateLastModified READ stateLastModified WRITE setStateLastModified NOTIFY stateLastModifiedChanged)
  Q_PROPERTY(VOLogEntryList log READ log NOTIFY logChanged)
  Q_PROPERTY(bool serving READ serving NOTIFY servingChanged)
  Q_PROPERTY(QString ostrelDomain READ ostrelDomain WRITE setOstrelDomain NOTIFY ostrelDomainChanged)
  Q_PROPERTY(QDateTime ostrelExpires READ ostrelExpires WRITE setOstrelExpires NOTIFY ostrelExpiresChanged)
  Q_PROPERTY(QString keepAwakeProblem READ keepAwakeProblem WRITE setKeepAwakeProblem NOTIFY keepAwakeProblemChanged)
  Q_PROPERTY(QString passwordProblem READ passwordProblem NOTIFY passwordProblemChanged)
  Q_PROPERTY(QUrl administratorURL READ administratorURL NOTIFY administratorURLChanged)
  Q_PROPERTY(bool preventSleep READ preventSleep NOTIFY preventSleepChanged)
  Q_PROPERTY(QVariantList optionErrors READ optionErrors NOTIFY optionErrorsChanged)
  Q_PROPERTY(bool siteStarting READ siteStarting NOTIFY siteStartingChanged)
  Q_PROPERTY(QSet<QString> undoableProperties READ undoableProperties CONSTANT)

 public:
  static const QString kErrorDomain;
  // The object the document's own activities (service start, state requests) are about.
  static const QString kActivityIdentifier;

  // A new document with the user defaults' log maximum and dashboard setting.
  explicit VODocument(QObject* parent = nullptr);
  ~VODocument() override;

  // Registers the user defaults that new documents start from ("logMaximum" 100,
  // "dashboardAutoUpdate" on) and reads them.
  static VODocumentDefaults RegisteredDefaults();

  // The key paths whose changes are undoable: the log and dashboard settings and
  // "<set key>.<option key>" of every set that is not hidden.
  QSet<QString> undoableProperties() const;

  // What sends the options and fetches the state: the document's own link to its
  // webServer unless replaced; none sends nothing. A replacement is not owned.
  void setServiceLink(VODocumentServiceLink* link) { link_ = link; }
  VODocumentServiceLink* serviceLink() const { return link_; }

  // ---- the listed sets ----
  // Lists and enables the set of `identifier`, then gives it `values` by option key; the
  // set, or null (with an activity error) when it is listed already or there is no such set.
  VOOptionSet* addActiveOptionSet(const QString& identifier, const QVariantMap& values = {});
  // Reverts the set to its defaults, disables it and takes it off the list; an activity
  // error when it is not listed or essential.
  void removeActiveOptionSet(const QString& identifier);
  void toggleActiveOptionSet(const QString& identifier);
  bool isActiveOptionSet(const QString& identifier) const;

  // ---- the service ----
  // The document's web-server task, or none. Setting it begins or completes the activity
  // "activity.service" and sends everything.
  const std::shared_ptr<VOWebServer>& webServer() const { return webServer_; }
  void setWebServer(std::shared_ptr<VOWebServer> webServer);
  // The arguments to launch the service with: "-dashboardbookmark" and the base64 text of
  // the bookmark data of the application's dashboard folder; empty (with an activity error)
  // when the folder is missing, so the service shows its own.
  QStringList webServerArguments();
  // The document as its task's delegate (tasks hold their delegate weakly and call it from
  // other threads): hand this to the task, never the document itself.
  std::shared_ptr<VeskTaskDelegate> taskDelegate() const { return taskDelegate_; }
  // The task's administratorURL; empty without a task.
  QUrl administratorURL() const;
  QString fileServer() const { return fileServer_; }
  void setFileServer(const QString& fileServer);
  bool serving() const { return !fileServer_.isEmpty(); }
  bool preventSleep() const override { return serving(); }
  // True from the service's launch until the site it was asked to publish is published or
  // refused, or the service has ended: while it is true the window leaves the main thread
  // to the start (its dashboard waits).
  bool siteStarting() const { return siteStarting_; }
  QDateTime stateLastModified() const { return stateLastModified_; }
  void setStateLastModified(const QDateTime& date);
  QString ostrelDomain() const { return ostrelDomain_; }
  // Copies the host name into the host-name set and sends everything, also when it is the
  // host name the document has.
  void setOstrelDomain(const QString& domain);
  // When the host name expires (invalid: unknown; the 1970 date: none), for the dashboard.
  // Neither saved nor undoable.
  QDateTime ostrelExpires() const { return ostrelExpires_; }
  void setOstrelExpires(const QDateTime& expires);
  // Every error of the sets that reach the service (the listed and the hidden ones), in
  // their order, each as a map of "option" (the set's title) and "message": what the
  // dashboard lists besides the service's own problems.
  QVariantList optionErrors() const;
  // Why the computer is not kept awake while this site is served (the power controller
  // tells its clients); empty when nothing is wrong. The dashboard shows it.
  QString keepAwakeProblem() const { return keepAwakeProblem_; }
  void setKeepAwakeProblem(const QString& problem);
  // Which users can no longer sign in since the realm changed; empty when all can. The
  // dashboard shows it.
  QString passwordProblem() const;
  void sendOptions();
  void sendOptionsWithChangedKeyPaths(VOOptionSet* set, const QSet<QString>& changedKeyPaths);
  void refreshServiceState();

  // ---- the task's output (through taskDelegate) ----
  // On the task's reader thread. "[log]" lines become log entries (appended on the main
  // thread) while logMaximum is 1 or more; a "[state]" line fetches the state; every other
  // line is ignored. Lines wait for the main thread in a buffer that keeps only the newest
  // logMaximum of them (older ones could never be shown) and that one queued call appends
  // whole, so a backlog costs the main thread one append of at most logMaximum entries,
  // however long it is. Such calls are kLogHandOverInterval apart at least. A line is decoded
  // on arrival while the buffer has room for it; once it is full, each new line pushes out
  // the oldest and waits undecoded, and the main thread decodes those still there when it
  // takes them. So a small log under a busy site decodes about logMaximum lines per
  // hand-over instead of every line, and a line that leaves before it was handed over is
  // never decoded (nor counted as undecodable: the log never held it).
  void taskDidReceiveStandardOut(VeskTask* task, const QByteArray& line) override;
  // Hand-overs of decoded entries are at least this far apart: a steady flow of requests
  // reaches the log (and the window) a few times a second in batches, so the window's work
  // does not grow with the traffic and take the site's CPU; a request after a quiet spell is
  // handed over at once.
  static constexpr std::chrono::milliseconds kLogHandOverInterval{200};

  // ---- the log ----
  // A copy of the log, oldest first; requestLog() reads it without copying.
  VOLogEntryList log() const { return log_.log(); }
  // Appends, keeping the newest logMaximum entries.
  void addLogEntry(std::shared_ptr<VOLogEntry> entry);
  void removeAllLogEntries() { log_.removeAllLogEntries(); }
  // A "[log]" record that could not be decoded: counted, and shown once as an activity error.
  void logEntryDidFailToDecode(const foundation::Error& error) { log_.logEntryDidFailToDecode(error); }
  VOLog& requestLog() { return log_; }
  const VOLog& requestLog() const { return log_; }
  // The field named by a column key "logVisibleField_dynamic_<field>", or an empty text.
  static QString dynamicLogFieldForUndefinedKey(const QString& key);
  // For a column key: whether the field is shown (a flag); an invalid value for any other key.
  QVariant valueForUndefinedKey(const QString& key) const;
  // For a column key: shows the field when `value` is true, hides it otherwise (undoably);
  // false for any other key.
  bool setValueForUndefinedKey(const QVariant& value, const QString& key);
  // Begins exporting the log as it is now; the window asks where and finishes it.
  VOLogExport exportLog();

  // ---- actions and their validation ----
  // Opens the published site in the person's browser. Only http, https and mailto URLs are
  // opened; anything else is refused with an activity error.
  void browse();
  // The root folder was moved while the site published it: the folder set follows it to
  // where it is now, as an edit of the document, so that the next save keeps the new path.
  // Nothing when it was not moved, or was removed.
  void followFolderMove();
  void clearLog() { removeAllLogEntries(); }
  void revertLogVisibleFieldsToDefault();
  // Toggles the set named by a menu item's identifier; nothing for an empty one.
  void toggleOptionSet(const QString& identifier);
  // Whether the action ("browse", "chooseFolder", "clearLog", "exportLog",
  // "revertLogVisibleFieldsToDefault", "toggleOptionSet") is enabled now; `known` is false
  // for any other action, which the caller then validates itself.
  bool validateAction(const QString& action, bool* known = nullptr) const;
  // The Options menu: every set that is neither essential nor hidden, in the sets' order.
  QList<VOOptionsMenuItem> optionsMenuItems() const;

  // Where browse() opens URLs; replaceable for tests. Returns whether it could.
  using URLOpener = std::function<bool(const QUrl&)>;
  static void setURLOpener(URLOpener opener);

  // ---- the window ----
  // Adds the document's one window controller, made by the maker that the application
  // set (this library knows no windows); none without a maker.
  void makeWindowControllers() override;
  using WindowControllerMaker = std::function<ui::WindowController*()>;
  static void SetWindowControllerMaker(WindowControllerMaker maker);

  // ---- scripting ----
  QString objectSpecifierForOptionSet(const VOOptionSet* set) const override;
  std::optional<qsizetype> objectSpecifierForLogEntry(const VOLogEntry& entry) const override;

 signals:
  void fileServerChanged(const QString& fileServer);
  void stateLastModifiedChanged(const QDateTime& date);
  void logChanged(const VOLogEntryList& oldValue, const VOLogEntryList& newValue, const foundation::ListChange& change);
  void servingChanged(bool serving);
  void preventSleepChanged(bool preventSleep);
  void ostrelDomainChanged(const QString& domain);
  void ostrelExpiresChanged(const QDateTime& expires);
  void keepAwakeProblemChanged(const QString& problem);
  void passwordProblemChanged();
  void webServerChanged();
  void administratorURLChanged();
  void optionErrorsChanged();
  void siteStartingChanged(bool starting);

 protected:
  // A read takes the user defaults as they stand at the time of the read.
  VODocumentDefaults readingDefaults() const override { return RegisteredDefaults(); }

 private:
  void observe();
  void optionDidChange(VOOptionSet* set, const QString& setKey, const QString& key, const QVariant& oldValue,
                       const QVariant& newValue);
  void registerUndoOfProperty(const QString& keyPath, std::function<void()> revert);
  void fail(const QString& activity, const QString& identifier, qint64 code, const QString& format,
            const QString& argument);
  // The service ended without the document asking: it no longer serves, and the end is the
  // error of the activity "activity.service".
  void webServerDidEnd(VOWebServer* server, qint64 status, const foundation::Error& cause);
  // Main thread: appends the entries of the lines the reader thread kept since the last call,
  // decoding those it left undecoded.
  void appendDecodedLogEntries();
  void updateSiteStarting();

  std::unique_ptr<VODocumentServiceLink> ownLink_;
  VODocumentServiceLink* link_ = nullptr;
  std::shared_ptr<VeskTaskDelegateForwarder> taskDelegate_;
  std::shared_ptr<VOWebServer> webServer_;
  QList<QMetaObject::Connection> webServerConnections_;
  QString fileServer_;
  bool siteStarting_ = false;
  QDateTime stateLastModified_;
  QString ostrelDomain_;
  QDateTime ostrelExpires_;
  QString keepAwakeProblem_;
  VOLog log_;
  // "[log]" lines read on the reader thread and not yet appended, newest last, never more
  // than logMaximum; `posted` while a call to append them is on its way to the main thread,
  // `handedOver` when the last such call ran.
  struct PendingLogLine {
    // The encoded message once decoded (on the reader's thread while the buffer has room);
    // before that the line's base64 text (a line that came while the buffer was full: most of
    // those drop out before the main thread takes the buffer, and those left are decoded then).
    VOLogRecord record;
    bool decoded = false;
  };
  struct DecodedLogEntries {
    std::mutex mutex;
    // The entries are made on the main thread when handed over, so the many a busy site
    // pushes out of a small log never become objects at all.
    std::deque<PendingLogLine> lines;
    // How many lines wait, for the reader to look at without the lock.
    std::atomic<qint64> waiting{0};
    bool posted = false;
    std::chrono::steady_clock::time_point handedOver;
  };
  DecodedLogEntries decodedLog_;
};
