/*
 * Walks a form's widgets and swaps each text shaped like a key for its localized string, reading
 * and writing it through a getter and setter pair.
 */
#include "VOLocalizedForm.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "foundation/localized_string.hpp"

namespace {

// A form's key: dotted, no spaces, so ordinary words and empty texts are left alone.
bool IsKey(const QString& text) {
  // Only the shape is tested: "log.menu.copy" passes, "Copy" lacks the dot and "Save as..." has a
  // space.
  return !text.isEmpty() && text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char(' '));
}

template <class Get, class Set>
void Localize(Get get, Set set) {
  const QString text = get();
  if (IsKey(text)) set(foundation::LocalizedString(text));
}

void LocalizeWidget(QWidget* widget) {
  Localize([&] { return widget->windowTitle(); }, [&](const QString& t) { widget->setWindowTitle(t); });
  Localize([&] { return widget->toolTip(); }, [&](const QString& t) { widget->setToolTip(t); });
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    Localize([&] { return label->text(); }, [&](const QString& t) { label->setText(t); });
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    Localize([&] { return button->text(); }, [&](const QString& t) { button->setText(t); });
  } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
    Localize([&] { return box->title(); }, [&](const QString& t) { box->setTitle(t); });
  } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
    Localize([&] { return field->placeholderText(); }, [&](const QString& t) { field->setPlaceholderText(t); });
  }
  for (QAction* action : widget->actions()) {
    // Text goes before tool tip: an action without a tip of its own reports its text as the tip,
    // so localizing the tip first would store it as a separate one.
    Localize([&] { return action->text(); }, [&](const QString& t) { action->setText(t); });
    Localize([&] { return action->toolTip(); }, [&](const QString& t) { action->setToolTip(t); });
  }
}

}  // namespace

void VOLocalizeForm(QWidget* form) {
  if (!form) return;
  LocalizeWidget(form);
  // findChildren descends to every depth but leaves out the form itself, hence the call before it.
  for (QWidget* child : form->findChildren<QWidget*>()) LocalizeWidget(child);
}
