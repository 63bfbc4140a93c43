#pragma once
// The preferences window: the user default "keep-awake" as a check box, and whether the
// computer is being kept awake right now (`keepAwakeActive`), or why not when it fails.
//
//   auto preferences = new VOPreferencesWindowController(application);
//   preferences->bindKeepAwakeActive(powerController);
//   …
//   preferences->unbindKeepAwakeActive();  // at termination
//
// `keepAwakeActive` is false at first and changes only through its binding to the power
// controller's `active`. The check box writes the user default at once and follows it when
// something else (a script) changes it.
//
// Main thread only. The window is made from its form on first use and is not shown until
// asked; it is a plain top-level widget whose object name is kIdentifier ("preferences"), so
// a shell can find and restore it.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

class VOPowerController;
namespace Ui {
class VOPreferencesWindowController;
}

class VOPreferencesWindowController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool keepAwakeActive READ keepAwakeActive NOTIFY keepAwakeActiveChanged)

 public:
  // The window's identifier for restoration.
  static const QString kIdentifier;

  explicit VOPreferencesWindowController(QObject* parent = nullptr);
  // Closes and deletes the window.
  ~VOPreferencesWindowController() override;

  // True while the bound power controller holds the computer awake.
  bool keepAwakeActive() const { return keep_awake_active_; }
  // From now on `keepAwakeActive` is `power`'s `active`, starting with its value now. A new
  // binding replaces the old one; a power controller that is destroyed ends it.
  void bindKeepAwakeActive(VOPowerController* power);
  // Ends the binding; `keepAwakeActive` keeps its last value.
  void unbindKeepAwakeActive();

  // The window, made from the form on the first call.
  QWidget* window();
  bool isWindowLoaded() const { return window_ != nullptr; }

 public slots:
  void showWindow();

 signals:
  void keepAwakeActiveChanged(bool keepAwakeActive);

 private:
  void setKeepAwakeActive(bool active);
  void windowDidLoad();
  void showKeepAwake();
  void showKeepAwakeActive();

  bool keep_awake_active_ = false;
  QMetaObject::Connection binding_;
  // The bound power controller's failure: shown in place of "not kept awake".
  QString keep_awake_failure_;
  QMetaObject::Connection failureBinding_;
  QPointer<QWidget> window_;
  std::unique_ptr<Ui::VOPreferencesWindowController> ui_;
};
