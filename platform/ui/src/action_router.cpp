#include "ui/action_router.hpp"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QWidget>

#include "ui/application_window.hpp"
#include "ui/document.hpp"
#include "ui/main_window_tracker.hpp"
#include "ui/window_controller.hpp"

namespace ui {

namespace {

// Where an action renamed by its target keeps the text it was made with.
constexpr char kOwnTextProperty[] = "ui.ownText";

// The method of `target` that performs `name`: name(QAction*) or name(); never a signal.
QMetaMethod Performer(const QObject* target, const QString& name) {
  const QMetaObject* meta = target->metaObject();
  for (const QString& signature : {name + QStringLiteral("(QAction*)"), name + QStringLiteral("()")}) {
    const int index = meta->indexOfMethod(signature.toLatin1().constData());
    if (index >= 0 && meta->method(index).methodType() != QMetaMethod::Signal) return meta->method(index);
  }
  return {};
}

// The focused widget of `window` and its parents up to the window, then the window's
// controller and its document (or, for a window of the application's own, what closes it).
void AppendChain(QWidget* window, QList<QObject*>& chain) {
  if (!window) return;
  for (QWidget* widget = window->focusWidget(); widget && widget != window; widget = widget->parentWidget())
    if (!chain.contains(widget)) chain.append(widget);
  if (!chain.contains(window)) chain.append(window);
  if (WindowController* controller = WindowController::ForWidget(window)) {
    chain.append(controller);
    if (Document* document = controller->document()) chain.append(document);
  } else if (ApplicationWindow* own = ApplicationWindow::For(window)) {
    chain.append(own);
  }
}

}  // namespace

ActionRouter::ActionRouter(QObject* parent) : QObject(parent), tracker_(new MainWindowTracker(this)) {
  connect(qApp, &QApplication::focusChanged, this, &ActionRouter::validateAll);
  connect(tracker_, &MainWindowTracker::mainWindowChanged, this, &ActionRouter::validateAll);
  qApp->installEventFilter(this);
}

bool ActionRouter::eventFilter(QObject* watched, QEvent* event) {
  // Before a key that may be a shortcut is matched, the actions say what they can do now: a
  // selection made by keys or clicks enables Copy without a change of focus, and an action
  // that cannot run leaves its key to the focused widget.
  // The event goes to the focused widget first, then up its parents: validate once.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (event->type() == QEvent::ShortcutOverride && widget &&
      (widget->window()->focusWidget() ? widget == widget->window()->focusWidget() : widget->isWindow())) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool command = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (command || key->text().isEmpty() || !key->text().at(0).isPrint()) validateAll();
  }
  return QObject::eventFilter(watched, event);
}

ActionRouter::~ActionRouter() = default;

QAction* ActionRouter::addAction(const QString& name, const QString& text, const QKeySequence& shortcut) {
  if (QAction* existing = actions_.value(name)) return existing;
  auto* action = new QAction(text, this);
  action->setObjectName(name);
  action->setShortcut(shortcut);
  action->setShortcutContext(Qt::ApplicationShortcut);
  actions_.insert(name, action);
  route(action);
  return action;
}

void ActionRouter::route(QAction* action) {
  if (!action || routed_.contains(action)) return;
  routed_.append(action);
  connect(action, &QAction::triggered, this, [this, action] { sendAction(action->objectName(), action); });
  validate(action);
}

void ActionRouter::addApplicationTarget(QObject* target) {
  if (target && !applicationTargets_.contains(target)) applicationTargets_.append(target);
}

QList<QObject*> ActionRouter::targetChain() const {
  QList<QObject*> chain;
  QWidget* active = QApplication::activeWindow();
  AppendChain(active, chain);
  // A dialog or tool window in front hands on to the main window behind it.
  if (QWidget* main = tracker_->mainWindow(); main != active) AppendChain(main, chain);
  for (const QPointer<QObject>& target : applicationTargets_)
    if (target && !chain.contains(target.data())) chain.append(target);
  return chain;
}

QObject* ActionRouter::targetForAction(const QString& name) const {
  for (QObject* target : targetChain())
    if (Performer(target, name).isValid()) return target;
  return nullptr;
}

bool ActionRouter::sendAction(const QString& name, QAction* sender) {
  QObject* target = targetForAction(name);
  if (!target) return false;
  const QMetaMethod method = Performer(target, name);
  if (method.parameterCount() == 1) return method.invoke(target, Qt::DirectConnection, Q_ARG(QAction*, sender));
  return method.invoke(target, Qt::DirectConnection);
}

void ActionRouter::nameAction(QAction* action, const QString& what) {
  QVariant own = action->property(kOwnTextProperty);
  if (!own.isValid()) {
    own = action->text();
    action->setProperty(kOwnTextProperty, own);
  }
  action->setText(what.isEmpty() ? own.toString() : own.toString() + QLatin1Char(' ') + what);
}

void ActionRouter::validate(QAction* action) {
  // Each validation starts from the action's own text; the target may name it again.
  if (QVariant own = action->property(kOwnTextProperty); own.isValid()) action->setText(own.toString());
  QObject* target = targetForAction(action->objectName());
  if (!target) {
    action->setEnabled(false);
    return;
  }
  const int index = target->metaObject()->indexOfMethod("validateUserInterfaceItem(QAction*)");
  if (index < 0) {
    action->setEnabled(true);
    return;
  }
  bool enabled = false;
  target->metaObject()->method(index).invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, enabled),
                                              Q_ARG(QAction*, action));
  action->setEnabled(enabled);
}

void ActionRouter::validateAll() {
  routed_.removeAll(nullptr);
  for (const QPointer<QAction>& action : routed_) validate(action);
}

void ActionRouter::watchMenu(QMenu* menu) {
  connect(menu, &QMenu::aboutToShow, this, [this, menu] {
    for (QAction* action : menu->actions())
      if (routed_.contains(action)) validate(action);
  });
}

}  // namespace ui
