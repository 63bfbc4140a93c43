/*
 * Builds the application's single set of menus and lends it to any number of menu bars. The
 * constructor creates the fixed menus and takes their actions from the router; installIn then adds
 * the same QMenu objects to a new bar for each window, so a change to a menu shows in all of them.
 * Two menus get their items later: Options on the first fillOptionsMenu call, and the recent
 * documents each time that submenu is about to open. Code that needs the current document calls
 * mainDocument when it runs, so no document is stored here.
 */
#include "VOMainMenu.hpp"

#include <QAction>
#include <QFileInfo>
#include <QKeySequence>
#include <QLayout>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "VODocument.hpp"
#include "VOLogViewController.hpp"
#include "VOOptionsViewController.hpp"
#include "foundation/localized_string.hpp"
#include "ui/action_router.hpp"
#include "ui/document_controller.hpp"
#include "ui/main_window_tracker.hpp"

// The menus' shortcuts, for a run that wants to press them (QT_LOGGING_RULES="ostrel.menu.info=true").
Q_LOGGING_CATEGORY(lcMenu, "ostrel.menu", QtWarningMsg)

namespace {

QString Text(const char* key) { return foundation::LocalizedString(QString::fromLatin1(key)); }

}  // namespace

// The order of the addMenu calls is the order in the menu bar, because addMenu appends to menus_
// and installIn walks that list. An empty shortcut ({}) leaves an item without a key.
VOMainMenu::VOMainMenu(ui::ActionRouter* router, ui::DocumentController* controller, QObject* parent)
    : QObject(parent), router_(router), controller_(controller) {
  QMenu* file = addMenu("menu.file");
  addItem(file, "newDocument", "menu.file.new", QKeySequence::New);
  addItem(file, "openDocument", "menu.file.open", QKeySequence::Open);
  recentMenu_ = file->addMenu(Text("menu.file.recent"));
  connect(recentMenu_, &QMenu::aboutToShow, this, &VOMainMenu::fillRecentMenu);
  file->addSeparator();
  // Ctrl+W on every desktop (some give Close only Ctrl+F4).
  addItem(file, "performClose", "menu.file.close", QKeySequence(QStringLiteral("Ctrl+W")));
  addItem(file, "saveDocument", "menu.file.save", QKeySequence::Save);
  addItem(file, "saveDocumentAs", "menu.file.saveas", QKeySequence::SaveAs);
  addItem(file, "revertDocumentToSaved", "menu.file.revert", {});
  file->addSeparator();
  addItem(file, "exportLog", "menu.file.exportlog", {});
  file->addSeparator();
  // Ctrl+Q on every desktop (the platform's Quit is empty where no desktop names one).
  addItem(file, "terminate", "menu.file.quit", QKeySequence(QStringLiteral("Ctrl+Q")));

  QMenu* edit = addMenu("menu.edit");
  addItem(edit, "undo", "menu.edit.undo", QKeySequence::Undo);
  addItem(edit, "redo", "menu.edit.redo", QKeySequence::Redo);
  edit->addSeparator();
  addItem(edit, "cut", "menu.edit.cut", QKeySequence::Cut);
  addItem(edit, "copy", "menu.edit.copy", QKeySequence::Copy);
  addItem(edit, "paste", "menu.edit.paste", QKeySequence::Paste);
  addItem(edit, "deleteSelection", "menu.edit.delete", QKeySequence::Delete);
  edit->addSeparator();
  addItem(edit, "showPreferences", "menu.edit.preferences", QKeySequence::Preferences);

  // Stays empty until fillOptionsMenu gets a document to take the sets from.
  optionsMenu_ = addMenu("menu.options");

  QMenu* view = addMenu("menu.view");
  // Ctrl+Shift for the panes: Ctrl+Alt and a letter belong to the Options menu's sets.
  addItem(view, "toggleOptionsPanel", "menu.view.options", QKeySequence(QStringLiteral("Ctrl+Shift+O")), true);
  addItem(view, "toggleLogPanel", "menu.view.log", QKeySequence(QStringLiteral("Ctrl+Shift+L")), true);
  logColumnsMenu_ = view->addMenu(Text("menu.view.logcolumns"));
  VOLogViewController::fillLogColumnsMenu(logColumnsMenu_, [this] { return mainDocument(); });
  view->addSeparator();
  addItem(view, "browse", "menu.view.browse", QKeySequence(QStringLiteral("Ctrl+B")));
  addItem(view, "clearLog", "menu.view.clearlog", QKeySequence(QStringLiteral("Ctrl+K")));

  QMenu* window = addMenu("menu.window");
  addItem(window, "showActivity", "menu.window.activity", QKeySequence(QStringLiteral("Ctrl+Alt+A")));
  addItem(window, "showNetwork", "menu.window.network", QKeySequence(QStringLiteral("Ctrl+Alt+N")));

  QMenu* help = addMenu("menu.help");
  addItem(help, "checkForUpdates", "menu.help.update", {});
  addItem(help, "requestSupport", "menu.help.support", {});
}

// The top-level menus have no parent, and a menu bar does not take ownership of menus added to it,
// so they are deleted here. The submenus are children of their menus and go with them.
VOMainMenu::~VOMainMenu() { qDeleteAll(menus_); }

// The key serves twice: it looks up the visible title and, untranslated, becomes the object name,
// which stays the same in every language.
QMenu* VOMainMenu::addMenu(const char* key) {
  auto* menu = new QMenu(Text(key));
  menu->setObjectName(QString::fromLatin1(key));
  router_->watchMenu(menu);
  menus_.append(menu);
  return menu;
}

void VOMainMenu::addItem(QMenu* menu, const QString& name, const char* key, const QKeySequence& shortcut, bool checkable) {
  QAction* action = router_->addAction(name, Text(key), shortcut);
  action->setCheckable(checkable);
  menu->addAction(action);
}

void VOMainMenu::installIn(QWidget* window) {
  auto* bar = new QMenuBar(window);
  for (QMenu* menu : menus_) bar->addMenu(menu);
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    main->setMenuBar(bar);
  } else if (window->layout()) {
    window->layout()->setMenuBar(bar);
  }
}

void VOMainMenu::fillOptionsMenu(const VODocument& document) {
  // A second call would append the sets again. The first document only supplies the sets; the
  // lambda finds the main document anew on each use.
  if (optionsFilled_) return;
  optionsFilled_ = true;
  VOOptionsViewController::fillOptionsMenu(optionsMenu_, document, [this] { return mainDocument(); });
  if (!lcMenu().isInfoEnabled()) return;
  // What the menus offer from the keyboard, once they are all filled.
  std::function<void(const QMenu*)> trace = [&trace](const QMenu* menu) {
    // Submenus are walked before the item's own shortcuts. The lambda captures itself by reference
    // to recurse, which holds because it is used only within this call.
    for (const QAction* item : menu->actions()) {
      if (item->menu()) trace(item->menu());
      for (const QKeySequence& key : item->shortcuts())
        qCInfo(lcMenu).noquote() << "menu: shortcut" << key.toString(QKeySequence::PortableText) << QString(item->text()).remove(u'&');
    }
  };
  for (const QMenu* menu : menus_) trace(menu);
}

void VOMainMenu::fillRecentMenu() {
  // Without this, each opening would add the list again below the previous one.
  recentMenu_->clear();
  // controller_ is a QPointer and turns null if the controller is destroyed first; the menu then
  // shows an empty list.
  const QStringList paths = controller_ ? controller_->recentDocumentPaths() : QStringList();
  for (const QString& path : paths) {
    auto* item = recentMenu_->addAction(QFileInfo(path).fileName());
    item->setObjectName(QStringLiteral("openRecentDocument"));
    // The items share one object name and show only the file name, so /a/site and /b/site look
    // alike; the full path kept here tells them apart.
    item->setData(path);
    item->setToolTip(path);
    router_->route(item);
  }
  recentMenu_->addSeparator();
  auto* clear = recentMenu_->addAction(Text("menu.file.recent.clear"));
  clear->setObjectName(QStringLiteral("clearRecentDocuments"));
  clear->setEnabled(!paths.isEmpty());
  router_->route(clear);
}

VODocument* VOMainMenu::mainDocument() const {
  // Null when the tracker has no document or its document is not a VODocument, so users of the
  // lambdas above must expect null.
  return qobject_cast<VODocument*>(router_->mainWindowTracker()->document());
}
