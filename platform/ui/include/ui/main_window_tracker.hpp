#pragma once
// The application's main window: the most recently active ordinary top-level window that
// is still visible. Dialogs, tool windows and popups never become it, so the main window
// stays while a dialog is active; when the main window is hidden or closed, the window
// active before it takes its place. Also the current document, which windows that show
// the current document's state follow:
//
//   connect(tracker, &ui::MainWindowTracker::documentChanged, activityWindow, …);
//
// Main thread only; needs a QApplication.
#include <QList>
#include <QObject>
#include <QPointer>

#include "ui/document.hpp"

class QWidget;
class QWindow;

namespace ui {

class Document;

class MainWindowTracker : public QObject {
  Q_OBJECT

 public:
  explicit MainWindowTracker(QObject* parent = nullptr);

  // None when no ordinary window is visible.
  QWidget* mainWindow() const;
  // The document of the most recently active visible window that shows one: a window of
  // the application's own in front (the activity window, say) leaves it as it is. None
  // when no document window is visible.
  Document* document() const { return document_; }

 signals:
  void mainWindowChanged(QWidget* window);
  void documentChanged(ui::Document* document);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void activated(QWidget* window);
  void update();

  QList<QPointer<QWidget>> order_;  // most recently active last
  QPointer<QWidget> main_;
  QPointer<Document> document_;
};

}  // namespace ui
