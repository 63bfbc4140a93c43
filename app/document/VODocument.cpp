/*
 * Ties a document's option sets to the service that publishes its site. Signals connected during
 * construction bring in changes of the log and dashboard properties, of the list of active sets
 * and of single options; their handlers record undo steps and post the options through the link.
 * The service enters through setWebServer, and what is learned about it is kept here and announced
 * as the document's own signals, from which the site's starting state is derived. Adding or
 * removing a set and browsing report failures through the activity controller. The remaining
 * methods answer menus, scripting and the log's field switches.
 */
#include "VODocument.hpp"

#include "VODocumentWebServerLink.hpp"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QMetaProperty>

#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/user_defaults.hpp"

using foundation::Format;
using foundation::LocalizedString;

// The category's threshold is warnings, so the info message in followFolderMove stays silent
// unless this category is enabled for it.
Q_LOGGING_CATEGORY(lcDocument, "ostrel.document", QtWarningMsg)

namespace {

using VODocumentKeys::kDashboardAutoUpdate;
using VODocumentKeys::kLogMaximum;
using VODocumentKeys::kLogVisibleFields;
const QString kDynamicLogFieldPrefix = QStringLiteral("logVisibleField_dynamic_");
const QString kOptionsActivity = QStringLiteral("activity.options");
const QString kServiceActivity = QStringLiteral("activity.service");

// One opener serves every document in the process. It is returned by reference so that
// setURLOpener can replace it, and being a function-local static it exists from the first call on,
// whatever the order of static initialisation.
VODocument::URLOpener& Opener() {
  static VODocument::URLOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return opener;
}

}  // namespace

const QString VODocument::kErrorDomain = QStringLiteral("VODocument");
const QString VODocument::kActivityIdentifier = QStringLiteral("document");

// Runs while the base class is still being constructed, so it must not touch a document. The
// fallbacks (100 entries, automatic update on) are registered before the two reads that depend on
// them.
VODocumentDefaults VODocument::RegisteredDefaults() {
  auto& defaults = foundation::UserDefaults::Standard();
  defaults.registerDefaults({{kLogMaximum, 100}, {kDashboardAutoUpdate, true}});
  return {defaults.integerForKey(kLogMaximum), defaults.boolForKey(kDashboardAutoUpdate)};
}

VODocument::VODocument(QObject* parent)
    : VODocumentModel(RegisteredDefaults(), parent),
      ownLink_(std::make_unique<VODocumentWebServerLink>()),
      link_(ownLink_.get()),
      taskDelegate_(std::make_shared<VeskTaskDelegateForwarder>(this)),
      log_(this, activityController()) {
  // Every set gets the document as its container, listed or not, because
  // objectSpecifierForOptionSet finds sets in the same map.
  for (const auto& entry : optionsMap()) entry.second->setScriptingContainer(this);
  connect(passwordSet(), &VOPasswordSet::staleUsersChanged, this, &VODocument::passwordProblemChanged);
  observe();
}

// Computed on each call from the users the password set calls stale; the constructor forwards that
// set's signal as the change signal. Users "ann" and "bob" are joined to "ann, bob" in the
// localized text; with no stale user the result is a null string.
QString VODocument::passwordProblem() const {
  const QStringList stale = passwordSet()->staleUsers();
  if (stale.isEmpty()) return {};
  return Format(LocalizedString(QStringLiteral("options.password.stale")), {stale.join(QStringLiteral(", "))});
}

VODocument::~VODocument() {
  // Nothing the sets or the task announce while they go reaches a document that is going.
  taskDelegate_->detach();
  // Qt would drop these connections by itself, but only in QObject's destructor, when the members
  // of this class that the handlers use are already gone.
  for (const auto& entry : optionsMap()) disconnect(entry.second, nullptr, this, nullptr);
  for (const auto& connection : webServerConnections_) disconnect(connection);
}

// The key paths whose changes can be undone. They have the form that registerUndoOfProperty
// receives, so option "b" of the set under key "a" appears as "a.b". Hidden sets are left out here
// just as optionDidChange registers no undo for them.
QSet<QString> VODocument::undoableProperties() const {
  QSet<QString> keyPaths = {kLogMaximum, kLogVisibleFields, kDashboardAutoUpdate};
  for (const auto& [key, set] : optionsMap()) {
    if (set->hidden()) continue;
    for (const QString& option : set->optionKeys()) keyPaths.insert(key + QLatin1Char('.') + option);
  }
  return keyPaths;
}

void VODocument::observe() {
  // The revert goes through the ordinary setter, so undoing emits the signal again and registers
  // the opposite step. Going from 100 to 500 registers a return to 100; running that reports 500
  // as the old value and registers a return to 500.
  connect(this, &VODocumentModel::logMaximumChanged, this, [this](qint64 oldValue, qint64) {
    registerUndoOfProperty(kLogMaximum, [this, oldValue] { setLogMaximum(oldValue); });
  });
  connect(this, &VODocumentModel::logVisibleFieldsChanged, this, [this](const QSet<QString>& oldValue, const QSet<QString>&) {
    registerUndoOfProperty(kLogVisibleFields, [this, oldValue] { setLogVisibleFields(oldValue); });
  });
  connect(this, &VODocumentModel::dashboardAutoUpdateChanged, this, [this](bool oldValue, bool) {
    registerUndoOfProperty(kDashboardAutoUpdate, [this, oldValue] { setDashboardAutoUpdate(oldValue); });
  });
  connect(this, &VODocumentModel::activeOptionsChanged, this, [this] { sendOptions(); });
  // optionErrors skips visible sets that aren't listed, so its result can change with the list
  // even when no set reports new errors.
  connect(this, &VODocumentModel::activeOptionsChanged, this, &VODocument::optionErrorsChanged);
  connect(&log_, &VOLog::logChanged, this, &VODocument::logChanged);
  // These three signals take no arguments and so share one pointer type, which the loop needs. The
  // signals connected below carry a value or belong to another class and can't join the list.
  for (auto change : {&VODocument::webServerChanged, &VODocument::administratorURLChanged, &VODocument::optionErrorsChanged})
    connect(this, change, this, &VODocument::updateSiteStarting);
  connect(this, &VODocument::servingChanged, this, &VODocument::updateSiteStarting);
  connect(rootFolderSet(), &VOOptionSet::enabledChanged, this, &VODocument::updateSiteStarting);
  for (const auto& [key, set] : optionsMap()) {
    connect(set, &VOOptionSet::errorsChanged, this, &VODocument::optionErrorsChanged);
    // The set and its key are copied into new captures, since a structured binding can't be
    // captured by name portably before C++20. The copies also outlive the loop.
    connect(set, &VOOptionSet::optionChanged, this,
            [this, set = set, setKey = key](const QString& option, const QVariant& oldValue, const QVariant& newValue) {
              optionDidChange(set, setKey, option, oldValue, newValue);
            });
  }
}

// Gathers one map per message, in the order of options(). A visible set counts only while it is
// listed; a hidden set is never listed, so its errors count at any time.
QVariantList VODocument::optionErrors() const {
  QVariantList errors;
  for (VOOptionSet* set : options()) {
    if (!set->hidden() && !activeOptions().contains(set)) continue;
    for (const QString& message : set->errors()) {
      errors.append(QVariantMap{{QStringLiteral("option"), set->localisedTitle()}, {QStringLiteral("message"), message}});
    }
  }
  return errors;
}

// The action name is looked up under the lower-cased key path, so "a.B" uses "undo.document.a.b".
// While an undo runs, the opposite step is registered but the name is left alone.
void VODocument::registerUndoOfProperty(const QString& keyPath, std::function<void()> revert) {
  foundation::UndoManager* undo = undoManager();
  undo->registerUndo(this, std::move(revert));
  if (!undo->isUndoing()) undo->setActionName(LocalizedString(Format(u"undo.document.%@", {keyPath.toLower()})));
}

// Handles a change of one option in any set, listed or not: it records the undo, re-evaluates the
// active sets from the identifiers listed now, then posts just the changed key.
void VODocument::optionDidChange(VOOptionSet* set, const QString& setKey, const QString& key,
                                 const QVariant& oldValue, const QVariant& newValue) {
  if (!set->hidden()) {
    registerUndoOfProperty(setKey + QLatin1Char('.') + key, [set, key, oldValue] { set->setValue(key, oldValue); });
  }
  // Equal values end the work only when both are real values. If either one is none, the change is
  // still evaluated and posted.
  if (!VOOptionSet::IsNone(newValue) && !VOOptionSet::IsNone(oldValue) && newValue == oldValue) return;
  QSet<QString> listed;
  for (const VOOptionSet* active : activeOptions()) listed.insert(active->identifier());
  evaluateActiveOptionsWithRequired(listed);
  sendOptionsWithChangedKeyPaths(set, {key});
}

// ---- the listed sets ----

void VODocument::fail(const QString& activity, const QString& identifier, qint64 code, const QString& format,
                      const QString& argument) {
  // Completes an activity only if it is still there, so callers begin it under the same pair of
  // names before they fail it; otherwise the error is dropped.
  if (auto listed = activityController()->activity(activity, identifier)) {
    listed->completeWithError(foundation::Error(kErrorDomain, code, Format(LocalizedString(format), {argument})));
  }
}

// Lists an optional set, enables it and applies the given values. Returns null after reporting 500
// for a set already listed or 404 for one that is unknown or hidden. Its undo is
// removeActiveOptionSet, whose own undo comes back here with the values the set held.
VOOptionSet* VODocument::addActiveOptionSet(const QString& identifier, const QVariantMap& values) {
  const QString activityIdentifier = QStringLiteral("add");
  activityController()
      ->beginActivity(kOptionsActivity, activityIdentifier)
      ->updateStatus(LocalizedString(QStringLiteral("activity.options.add")), {VOOptionSet::TitleForIdentifier(identifier)});
  if (isActiveOptionSet(identifier)) {
    fail(kOptionsActivity, activityIdentifier, 500, QStringLiteral("activity.options.add.dup"),
         VOOptionSet::TitleForIdentifier(identifier));
    return nullptr;
  }
  VOOptionSet* set = nullptr;
  for (VOOptionSet* candidate : options()) {
    // A hidden set is never listed: it counts as missing.
    if (candidate->identifier() == identifier && !candidate->hidden()) set = candidate;
  }
  if (!set) {
    fail(kOptionsActivity, activityIdentifier, 404, QStringLiteral("activity.options.add.missing"),
         VOOptionSet::TitleForIdentifier(identifier));
    return nullptr;
  }

  QList<VOOptionSet*> listed = activeOptions();
  listed.append(set);
  VOOptionSet::sortSets(listed);
  // The index is looked up after sorting, because the change must name the final place: a set
  // appended to three others that sorts second is reported at 1, not 3.
  storeActiveOptions(listed, {foundation::ListChange::Kind::Insertion, {listed.indexOf(set)}});
  set->setEnabled(true);
  // Each value goes through the set's setter, so a value that changes an option reaches
  // optionDidChange like an edit by the user.
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) set->setValue(it.key(), it.value());

  const QString title = set->localisedTitle();
  activityController()->completeActivity(kOptionsActivity, activityIdentifier,
                                         LocalizedString(QStringLiteral("activity.options.add.success")), {title});
  foundation::UndoManager* undo = undoManager();
  undo->registerUndo(this, [this, identifier] { removeActiveOptionSet(identifier); });
  if (!undo->isUndoing()) undo->setActionName(Format(LocalizedString(QStringLiteral("undo.option.add")), {title}));
  return set;
}

void VODocument::removeActiveOptionSet(const QString& identifier) {
  const QString activityIdentifier = QStringLiteral("remove");
  activityController()
      ->beginActivity(kOptionsActivity, activityIdentifier)
      ->updateStatus(LocalizedString(QStringLiteral("activity.options.remove")), {VOOptionSet::TitleForIdentifier(identifier)});
  VOOptionSet* set = nullptr;
  for (VOOptionSet* candidate : activeOptions()) {
    // Essential sets are passed over, so asking to remove one ends in the same 404 as a set that
    // isn't listed.
    if (!candidate->essential() && candidate->identifier() == identifier) {
      set = candidate;
      break;
    }
  }
  if (!set) {
    fail(kOptionsActivity, activityIdentifier, 404, QStringLiteral("activity.options.remove.missing"),
         VOOptionSet::TitleForIdentifier(identifier));
    return;
  }

  // Taken before the revert below, which discards these values; the undo step needs them to
  // restore the set as it was.
  const QVariantMap values = set->associatedValuesForChangedKeyPaths();
  // Reverted while still listed, so the service gets the set's defaults as a change of it.
  set->revertToInitialValues();
  set->setEnabled(false);
  QList<VOOptionSet*> listed = activeOptions();
  // The index belongs to the list before the removal, which is what the change reports; afterwards
  // the set can no longer be found there.
  const qsizetype index = listed.indexOf(set);
  listed.removeAt(index);
  storeActiveOptions(listed, {foundation::ListChange::Kind::Removal, {index}});

  const QString title = set->localisedTitle();
  foundation::UndoManager* undo = undoManager();
  undo->registerUndo(this, [this, identifier, values] { addActiveOptionSet(identifier, values); });
  if (!undo->isUndoing()) undo->setActionName(Format(LocalizedString(QStringLiteral("undo.option.remove")), {title}));
  activityController()->completeActivity(kOptionsActivity, activityIdentifier,
                                         LocalizedString(QStringLiteral("activity.options.remove.success")), {title});
}

void VODocument::toggleActiveOptionSet(const QString& identifier) {
  if (isActiveOptionSet(identifier)) {
    removeActiveOptionSet(identifier);
  } else {
    addActiveOptionSet(identifier);
  }
}

bool VODocument::isActiveOptionSet(const QString& identifier) const {
  return std::any_of(activeOptions().begin(), activeOptions().end(),
                     [&](const VOOptionSet* set) { return set->identifier() == identifier; });
}

// ---- the service ----

void VODocument::setWebServer(std::shared_ptr<VOWebServer> webServer) {
  // Setting the same service again does nothing: no signals and no posting.
  if (webServer == webServer_) return;
  // The old service's connections go first, so a late signal from it can't be taken for one of the
  // new service. The exchange leaves the member empty, which is also the right state when no
  // service follows.
  for (const auto& connection : std::exchange(webServerConnections_, {})) disconnect(connection);
  webServer_ = std::move(webServer);
  if (VOWebServer* server = webServer_.get()) {
    webServerConnections_ = {
        connect(server, &VOWebServer::administratorURLChanged, this, &VODocument::administratorURLChanged),
        connect(server, &VOWebServer::serviceDidEnd, this,
                [this, server](qint64 status, const foundation::Error& cause) { webServerDidEnd(server, status, cause); })};
  }
  // Both signals are emitted even if the URL is the same, so observers read it anew from the new
  // service, or get an empty URL without one.
  emit webServerChanged();
  emit administratorURLChanged();

  if (webServer_) {
    // The activity is only begun here; setting no service later completes it under the same names.
    activityController()
        ->beginActivity(kServiceActivity, QStringLiteral("set"))
        ->updateStatus(LocalizedString(QStringLiteral("activity.service.set")));
  } else {
    activityController()->completeActivity(kServiceActivity, QStringLiteral("set"),
                                           LocalizedString(QStringLiteral("activity.service.nil")));
  }
  sendOptions();
  refreshServiceState();
}

void VODocument::updateSiteStarting() {
  // A site that was published, refused (the sets hold errors) or never asked for (the folder
  // turned off), and a service that ended or was never launched, have all finished starting.
  const bool starting = webServer_ && !webServer_->hasEnded() && !serving() && optionErrors().isEmpty() &&
                        activeOptions().contains(rootFolderSet()) && rootFolderSet()->enabled();
  if (starting == siteStarting_) return;
  siteStarting_ = starting;
  emit siteStartingChanged(siteStarting_);
}

QUrl VODocument::administratorURL() const { return webServer_ ? webServer_->administratorURL() : QUrl(); }

void VODocument::setFileServer(const QString& fileServer) {
  // QString treats a null and an empty string as equal, so nullness is compared as well; going
  // from one to the other counts as a change.
  if (fileServer == fileServer_ && fileServer.isNull() == fileServer_.isNull()) return;
  // Read before the assignment, so that the serving and sleep signals go out only when serving
  // really flips. Moving from one served address to another emits fileServerChanged alone.
  const bool wasServing = serving();
  fileServer_ = fileServer;
  emit fileServerChanged(fileServer_);
  if (serving() != wasServing) {
    emit servingChanged(serving());
    emit preventSleepChanged(preventSleep());
  }
}

void VODocument::setStateLastModified(const QDateTime& date) {
  if (date == stateLastModified_) return;
  stateLastModified_ = date;
  emit stateLastModifiedChanged(stateLastModified_);
}

void VODocument::setOstrelDomain(const QString& domain) {
  if (domain != ostrelDomain_ || domain.isNull() != ostrelDomain_.isNull()) {
    ostrelDomain_ = domain;
    emit ostrelDomainChanged(ostrelDomain_);
  }
  // Every setting posts, also of the host name the document had: the controller sets it
  // when the domain service answers, and the service must hear it then.
  ostrelSet()->setDomain(domain);
  sendOptions();
}

void VODocument::setKeepAwakeProblem(const QString& problem) {
  if (problem == keepAwakeProblem_) return;
  keepAwakeProblem_ = problem;
  emit keepAwakeProblemChanged(keepAwakeProblem_);
}

void VODocument::setOstrelExpires(const QDateTime& expires) {
  if (expires == ostrelExpires_) return;
  ostrelExpires_ = expires;
  emit ostrelExpiresChanged(ostrelExpires_);
}

void VODocument::sendOptions() {
  // Posting needs a link; without one this and the two methods below do nothing.
  if (link_) link_->sendOptions(*this);
}

void VODocument::sendOptionsWithChangedKeyPaths(VOOptionSet* set, const QSet<QString>& changedKeyPaths) {
  if (link_) link_->sendOptionsWithChangedKeyPaths(*this, set, changedKeyPaths);
}

void VODocument::refreshServiceState() {
  if (link_) link_->refreshServiceState(*this);
}

// ---- the log ----

void VODocument::addLogEntry(std::shared_ptr<VOLogEntry> entry) { log_.addLogEntry(std::move(entry), logMaximum()); }

// Takes the field name out of a scripting key: "logVisibleField_dynamic_x" gives "x" if the log
// entries know such a field. Any other key gives a null string, which both callers treat as an
// unknown key.
QString VODocument::dynamicLogFieldForUndefinedKey(const QString& key) {
  if (!key.startsWith(kDynamicLogFieldPrefix)) return {};
  const QString field = key.mid(kDynamicLogFieldPrefix.size());
  return VOLogEntry::validField(field) ? field : QString();
}

QVariant VODocument::valueForUndefinedKey(const QString& key) const {
  const QString field = dynamicLogFieldForUndefinedKey(key);
  if (field.isEmpty()) {
    qWarning("VODocument has no key %s", qPrintable(key));
    return {};
  }
  return logVisibleFields().contains(field);
}

// Switches one log field on or off for scripting. False means the key is unknown, not that the
// value was refused: a value that can't be read as a boolean switches the field off.
bool VODocument::setValueForUndefinedKey(const QVariant& value, const QString& key) {
  const QString field = dynamicLogFieldForUndefinedKey(key);
  if (field.isEmpty()) {
    qWarning("VODocument has no key %s", qPrintable(key));
    return false;
  }
  QSet<QString> fields = logVisibleFields();
  // Removed first in either case, so only a true value has to put it back. The whole set is then
  // stored through the setter, which makes the switch one undoable change.
  fields.remove(field);
  if (value.isValid() && value.canConvert<bool>() && value.toBool()) fields.insert(field);
  setLogVisibleFields(fields);
  return true;
}

VOLogExport VODocument::exportLog() {
  return VOLogExport(activityController(), log(), rootFolderSet()->path().toLocalFile());
}

// ---- actions ----

void VODocument::setURLOpener(URLOpener opener) { Opener() = std::move(opener); }

void VODocument::followFolderMove() {
  const QUrl moved = rootFolderSet()->movedPath();
  // An empty URL means there is no move to follow, and the path stays as it is.
  if (moved.isEmpty()) return;
  qCInfo(lcDocument).noquote() << "folder: followed to" << moved.toLocalFile();
  rootFolderSet()->setPath(moved);
}

void VODocument::browse() {
  if (!serving()) return;
  const QUrl url(fileServer_, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // The service reports the URL; only what a browser or mail program should open leaves.
  if (url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"mailto")) {
    // An empty opener is allowed and means that nothing is opened.
    if (Opener()) Opener()(url);
    return;
  }
  const QString identifier = QStringLiteral("browse");
  activityController()->beginActivity(QStringLiteral("activity.browse"), identifier);
  fail(QStringLiteral("activity.browse"), identifier, 400, QStringLiteral("activity.browse.refused"), fileServer_);
}

void VODocument::revertLogVisibleFieldsToDefault() { setLogVisibleFields(VOLogEntry::defaultVisibleFields()); }

void VODocument::toggleOptionSet(const QString& identifier) {
  if (!identifier.isEmpty()) toggleActiveOptionSet(identifier);
}

// Tells whether an action is enabled now. False alone is ambiguous, so a caller that must tell a
// disabled action from an unknown one passes `known`, which may be null.
bool VODocument::validateAction(const QString& action, bool* known) const {
  if (known) *known = true;
  if (action == u"browse") return serving();
  if (action == u"chooseFolder" || action == u"toggleOptionSet") return true;
  if (action == u"clearLog" || action == u"exportLog") return !log_.isEmpty();
  if (action == u"revertLogVisibleFieldsToDefault") return logVisibleFields() != VOLogEntry::defaultVisibleFields();
  if (known) *known = false;
  return false;
}

QList<VOOptionsMenuItem> VODocument::optionsMenuItems() const {
  QList<VOOptionsMenuItem> items;
  for (const VOOptionSet* set : options()) {
    // Only sets that can be toggled belong in the menu: essential ones can't be removed and hidden
    // ones can't be added.
    if (set->essential() || set->hidden()) continue;
    const QString key = set->keyEquivalent();
    // A key equivalent "l" becomes "Ctrl+Alt+L"; a set without one gets a null shortcut rather
    // than the bare modifiers.
    items.append({set->localisedTitle(), key.isEmpty() ? QString() : QStringLiteral("Ctrl+Alt+") + key.toUpper(),
                  set->identifier()});
  }
  return items;
}

// ---- scripting ----

QString VODocument::objectSpecifierForOptionSet(const VOOptionSet* set) const {
  // Searches by value, since the map runs from key to set. A set that isn't this document's gives
  // a null string.
  for (const auto& [key, candidate] : optionsMap()) {
    if (candidate == set) return key;
  }
  return {};
}

std::optional<qsizetype> VODocument::objectSpecifierForLogEntry(const VOLogEntry& entry) const {
  return log_.indexOfLogEntry(entry);
}

namespace {

// Shared by all documents and empty until SetWindowControllerMaker is called, so it has to be set
// before the documents make their windows.
VODocument::WindowControllerMaker& WindowControllerMakerInUse() {
  static VODocument::WindowControllerMaker maker;
  return maker;
}

}  // namespace

void VODocument::SetWindowControllerMaker(WindowControllerMaker maker) { WindowControllerMakerInUse() = std::move(maker); }

void VODocument::makeWindowControllers() {
  ui::Document::makeWindowControllers();
  // Without a maker the document gets no window controller from here, only what the base class
  // makes.
  if (const WindowControllerMaker& maker = WindowControllerMakerInUse()) addWindowController(maker());
}
