#include "ui/application_window.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace ui {

ApplicationWindow::ApplicationWindow(QWidget* window) : QObject(window), window_(window) {
  // Escape belongs to the window, not to the menus: a control that takes Escape itself (an
  // open completion list, a drag) keeps it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window, window, &QWidget::close);
  escape->setContext(Qt::WindowShortcut);
}

ApplicationWindow* ApplicationWindow::Adopt(QWidget* window) {
  if (ApplicationWindow* adopted = For(window)) return adopted;
  return new ApplicationWindow(window);
}

ApplicationWindow* ApplicationWindow::For(const QWidget* window) {
  return window ? window->findChild<ApplicationWindow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void ApplicationWindow::performClose() { window_->close(); }

}  // namespace ui
