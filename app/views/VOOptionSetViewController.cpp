/*
 * Builds one of a fixed set of forms by identifier and ties its widgets to the properties of a
 * represented set through Qt's property system, so no form needs a class of its own. Binding
 * happens once, when the view is made; setRepresentedObject can then swap the set, moving the
 * change observations to the new one and refreshing the widgets. Values travel to the widgets
 * through showValue and back through store, which validates, may ask for confirmation, and writes
 * only a differing value. The showing_ and asking_ flags make store ignore signals raised while
 * showValues fills the widgets or while a question is open.
 */
#include "VOOptionSetViewController.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaProperty>
#include <QSpinBox>
#include <QUrl>
#include <optional>

#include "VOLocalizedForm.hpp"
#include "VOOptionSet.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "ui/panels.hpp"
#include "ui_localport.h"
#include "ui_nat.h"
#include "ui_ostrel.h"
#include "ui_password.h"
#include "ui_reach.h"
#include "ui_rootfolder.h"

namespace {

// These names must match the dynamic properties in the forms letter for letter. A property that is
// absent reads as an empty string, so a misspelt one leaves its widget unbound without any
// message.
const char kOptionKey[] = "optionKey";
const char kOptionAction[] = "optionAction";
const char kOptionMaximum[] = "optionMaximum";
const char kOptionRefusal[] = "optionRefusal";

// A whole number from 0 to `maximum` as typed (blanks around it allowed); none otherwise.
std::optional<quint64> ParseNumber(const QString& text, quint64 maximum) {
  const QString typed = text.trimmed();
  // The largest quint64, 18446744073709551615, has 20 digits, so longer text is refused before
  // conversion, even when it is padded with leading zeros.
  if (typed.isEmpty() || typed.size() > 20) return std::nullopt;
  // Checking digit by digit refuses signs such as "+5", which toULongLong would accept.
  for (QChar c : typed)
    if (c < u'0' || c > u'9') return std::nullopt;
  bool ok = false;
  const quint64 number = typed.toULongLong(&ok);
  // ok is false for 20 digits that overflow, such as 99999999999999999999; the maximum itself is
  // accepted, so with 65535 the text "65535" passes and "65536" does not.
  if (!ok || number > maximum) return std::nullopt;
  return number;
}

// The form object holds just pointers to the widgets, which belong to the view, so it can go when
// this returns; later code finds the widgets through findChildren and their properties.
template <class Form>
void SetUp(QWidget* view) {
  Form form;
  form.setupUi(view);
}

// A value as a person reads it: a folder as its path, a list one name after the other.
// The most names of a list that a label shows.
constexpr qsizetype kListedNames = 10;

QString DisplayText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QUrl: {
      const QUrl url = value.toUrl();
      return url.isLocalFile() ? url.toLocalFile() : url.toDisplayString();
    }
    case QMetaType::QStringList: {
      // A label shows the first names of a long list and how many more there are: a site may
      // have tens of thousands of users, and laying all their names out held the window for
      // seconds (and made a cell taller than any screen).
      const QStringList names = value.toStringList();
      // Ten names are listed in full; twelve give the first ten and a count of 2.
      if (names.size() <= kListedNames) return names.join(QStringLiteral(", "));
      return foundation::Format(foundation::LocalizedString(QStringLiteral("options.list.more")),
                                {names.first(kListedNames).join(QStringLiteral(", ")),
                                 QLocale().toString(names.size() - kListedNames)});
    }
    default: return value.toString();
  }
}

}  // namespace

VOOptionSetViewController::VOOptionSetViewController(QWidget* parent) : QWidget(parent) {}

VOOptionSetViewController* VOOptionSetViewController::viewControllerForIdentifier(const QString& identifier,
                                                                                 QWidget* parent) {
  using SetUpForm = void (*)(QWidget*);
  static const QHash<QString, SetUpForm> forms = {
      {QStringLiteral("rootfolder"), &SetUp<Ui::VORootFolderOptionsView>},
      {QStringLiteral("reach"), &SetUp<Ui::VOReachOptionsView>},
      {QStringLiteral("ostrel"), &SetUp<Ui::VOOstrelOptionsView>},
      {QStringLiteral("password"), &SetUp<Ui::VOPasswordOptionsView>},
      {QStringLiteral("localport"), &SetUp<Ui::VOLocalPortOptionsView>},
      {QStringLiteral("nat"), &SetUp<Ui::VONATOptionsView>},
  };
  const auto form = forms.constFind(identifier);
  // An unknown identifier returns before any widget is made, so nothing is left behind under the
  // parent.
  if (form == forms.constEnd()) return nullptr;
  auto* view = new VOOptionSetViewController(parent);
  (*form)(view);
  // Runs before the loop below, because the loop wraps the text each refusal label has by then
  // into the "option.error" sentence.
  VOLocalizeForm(view);
  for (QLabel* refusal : view->findChildren<QLabel*>()) {
    if (refusal->property(kOptionRefusal).toString().isEmpty()) continue;
    refusal->setText(foundation::Format(foundation::LocalizedString(QStringLiteral("option.error")), {refusal->text()}));
    showAsError(refusal);
  }
  view->bindForm();
  return view;
}

// Must run once per view, after the widgets exist: a second run would connect each signal again
// and add another message label.
void VOOptionSetViewController::bindForm() {
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("validationMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  message_->hide();
  if (layout()) layout()->addWidget(message_);
  for (QWidget* widget : findChildren<QWidget*>()) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget);
        button && !widget->property(kOptionAction).toString().isEmpty()) {
      const QString action = widget->property(kOptionAction).toString();
      connect(button, &QAbstractButton::clicked, this, [this, action] {
        // The set is looked up at the click, not at binding, so the button acts on the set
        // represented then and does nothing without one.
        if (set_) emit actionRequested(action, set_);
      });
      continue;
    }
    if (widget->property(kOptionKey).toString().isEmpty()) continue;
    // Labels are bound too, but match no branch below: they show values and have nothing to store.
    bound_.append(widget);
    if (auto* field = qobject_cast<QLineEdit*>(widget); field && widget->property(kOptionMaximum).isValid()) {
      // A number field takes what is typed as it is, or refuses it with a word under it and
      // changes nothing: never a silent correction.
      const quint64 maximum = widget->property(kOptionMaximum).toULongLong();
      connect(field, &QLineEdit::editingFinished, this, [this, field, maximum] {
        if (const auto number = ParseNumber(field->text(), maximum)) {
          store(field, QVariant::fromValue(*number));
        } else {
          showRefusal(field, true);
        }
      });
    } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
      connect(field, &QLineEdit::editingFinished, this, [this, field] { store(field, field->text()); });
    } else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
      // valueChanged also fires when code calls setValue, so filling the form reaches store, where
      // showing_ stops it.
      connect(spin, &QSpinBox::valueChanged, this, [this, spin](int value) { store(spin, QVariant::fromValue(quint64(value))); });
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      button->setCheckable(true);
      // clicked, unlike toggled, is not raised by setChecked, so showing a value does not store it
      // again.
      connect(button, &QAbstractButton::clicked, this, [this, button](bool checked) { store(button, checked); });
    }
  }
}

void VOOptionSetViewController::showAsError(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(0xc0, 0x2b, 0x1e));
  label->setPalette(palette);
  label->setForegroundRole(QPalette::WindowText);
}

// The first label whose optionRefusal equals the widget's key, or null when the form has none. The
// key must not be empty, since every label without that property would match it.
QLabel* VOOptionSetViewController::refusalLabel(QWidget* widget) const {
  const QString key = widget->property(kOptionKey).toString();
  for (QLabel* label : findChildren<QLabel*>())
    if (label->property(kOptionRefusal).toString() == key) return label;
  return nullptr;
}

void VOOptionSetViewController::showRefusal(QWidget* widget, bool refused) {
  QLabel* label = refusalLabel(widget);
  // isVisibleTo ignores whether the view itself is on screen, so the test also holds in a hidden
  // view, and layoutChanged is emitted just for a real change.
  if (!label || label->isVisibleTo(this) == refused) return;
  label->setVisible(refused);
  emit layoutChanged();
}

void VOOptionSetViewController::setRepresentedObject(VOOptionSet* set) {
  if (set_ == set) return;
  // The old set may live on, so its signals are cut first; otherwise its changes would keep
  // refreshing a view that shows another set.
  for (const auto& observation : observations_) disconnect(observation);
  observations_.clear();
  set_ = set;
  if (set_) {
    const QMetaObject* type = set_->metaObject();
    // The notify signal is known only at run time as a QMetaMethod, so the slot has to be one as
    // well. It is found by name: showValues must stay a slot with this exact signature, or the
    // connections fail at run time.
    const QMetaMethod show = metaObject()->method(metaObject()->indexOfMethod("showValues()"));
    for (QWidget* widget : bound_) {
      const int index = type->indexOfProperty(widget->property(kOptionKey).toByteArray().constData());
      if (index < 0) continue;
      const QMetaProperty property = type->property(index);
      if (property.hasNotifySignal()) {
        observations_.append(connect(set_, property.notifySignal(), this, show));
      }
    }
  }
  // Without a set the view is disabled and showValues empties it: labels show the "options.none"
  // text, fields are blank and buttons unchecked.
  setEnabled(set_ != nullptr);
  showValues();
}

// While the flag is up store returns at once. Without it, a spin box that clamps a value outside
// its range would write the clamped number back into the set.
void VOOptionSetViewController::showValues() {
  showing_ = true;
  for (QWidget* widget : bound_) showValue(widget);
  showing_ = false;
}

void VOOptionSetViewController::showValue(QWidget* widget) {
  const QByteArray key = widget->property(kOptionKey).toByteArray();
  const QVariant value = set_ ? set_->property(key.constData()) : QVariant();
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    const QString text = DisplayText(value);
    label->setText(text.isEmpty() ? foundation::LocalizedString(QStringLiteral("options.none")) : text);
  } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
    // Setting equal text again would move the cursor to the end and clear the field's own undo
    // history.
    if (field->text() != value.toString()) field->setText(value.toString());
    showRefusal(field, false);
  } else if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
    spin->setValue(int(value.toULongLong()));
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setChecked(value.toBool());
  }
}

void VOOptionSetViewController::store(QWidget* widget, const QVariant& value) {
  // Opening the question can take the focus from a line edit, which raises editingFinished again;
  // asking_ keeps that from starting a second question.
  if (showing_ || !set_ || asking_) return;
  const QByteArray key = widget->property(kOptionKey).toByteArray();
  foundation::Error refusal;
  if (!set_->validateValue(QString::fromUtf8(key), value, &refusal)) {
    showValidationMessage(refusal.localizedDescription());
  } else {
    showValidationMessage({});
    // An unchanged value has no consequence to confirm, so leaving an untouched field does not
    // ask.
    const QString consequence = set_->property(key.constData()) == value
                                    ? QString()
                                    : set_->confirmationForChange(QString::fromLatin1(key), value);
    if (!consequence.isEmpty()) {
      // The field keeps what was typed while the person decides; Cancel puts the value back.
      asking_ = true;
      // The answer may come after the field or the whole view is gone, hence the guarded pointers.
      // asking_ is raised before the call, so an answer given at once is handled as well.
      QPointer<QWidget> field(widget);
      ui::Panels::Current().askToConfirm(
          window(), foundation::LocalizedString(QStringLiteral("option.confirm.question")), consequence,
          foundation::LocalizedString(QStringLiteral("option.confirm.change")),
          [this, guard = QPointer<VOOptionSetViewController>(this), field, key, value](bool confirmed) {
            if (!guard) return;
            asking_ = false;
            if (confirmed && set_) set_->setProperty(key.constData(), value);
            if (field) showValue(field);
          });
      // Leaves before the showValue at the end, which would replace the typed text while the
      // question is still open.
      return;
    }
    // Writing just a differing value keeps an edit that ends without a change from reaching the
    // set's setter.
    if (set_->property(key.constData()) != value) set_->setProperty(key.constData(), value);
  }
  // A value the set refused, or changed on the way in, shows as the set holds it.
  showValue(widget);
}

void VOOptionSetViewController::showValidationMessage(const QString& text) {
  if (!message_) return;
  message_->setText(text);
  message_->setVisible(!text.isEmpty());
}
