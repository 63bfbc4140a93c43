#pragma once
// The main menu: File, Edit, Options, View (with the log columns), Window and Help. Every
// item is an action of the action router, performed by the first object along the target
// chain that can (the focused pane, the document window, its document, the application
// delegate, the document controller) and enabled in the same place.
//
// There is one set of menus; every window of the application (each document window, the
// activity, network and preferences windows) shows them in a menu bar of its own, so the
// application's commands work from whichever of its windows is in front.
// The Options menu is filled from the first site document (fillOptionsMenu), the log
// columns once from the log view's columns; both act on the main window's document.
//
// Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

class QMenu;
class QWidget;
class VODocument;
namespace ui {
class ActionRouter;
class DocumentController;
}  // namespace ui

class VOMainMenu : public QObject {
  Q_OBJECT

 public:
  // `controller` lists the recent documents of the File menu.
  VOMainMenu(ui::ActionRouter* router, ui::DocumentController* controller, QObject* parent = nullptr);
  ~VOMainMenu() override;

  // The menus, in menu-bar order.
  const QList<QMenu*>& menus() const { return menus_; }
  QMenu* optionsMenu() const { return optionsMenu_; }
  QMenu* logColumnsMenu() const { return logColumnsMenu_; }
  QMenu* recentMenu() const { return recentMenu_; }

  // Gives `window` a menu bar with the menus: a main window's own, or at the top of the
  // layout of any other window.
  void installIn(QWidget* window);
  // Fills the Options menu from `document`'s sets, once per process.
  void fillOptionsMenu(const VODocument& document);

 private:
  QMenu* addMenu(const char* key);
  void addItem(QMenu* menu, const QString& name, const char* key, const QKeySequence& shortcut, bool checkable = false);
  void fillRecentMenu();
  VODocument* mainDocument() const;

  ui::ActionRouter* router_;
  QPointer<ui::DocumentController> controller_;
  QList<QMenu*> menus_;
  QMenu* optionsMenu_ = nullptr;
  QMenu* logColumnsMenu_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  bool optionsFilled_ = false;
};
