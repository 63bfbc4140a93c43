#pragma once
// One instance of the application per session, reachable on the session bus.
//
// The first start owns the bus name (the application's identifier, "vesk.ostrel") and
// serves org.freedesktop.Application at the object path made from it ("/vesk/ostrel"):
// Open hands its URIs to the open handler, Activate to the activate handler, ActivateAction
// to the action handler. A later start finds the name taken, forwards what it was asked to
// open to the first one and ends.
//
//   ui::ApplicationBus bus("vesk.ostrel");
//   switch (bus.registerApplication(&error)) {
//     case ui::ApplicationBus::Role::Secondary:
//       return bus.forward(ui::ApplicationBus::UrlsFromArguments(folders), &error) ? 0 : 1;
//     case ui::ApplicationBus::Role::Unavailable:   // no session bus: run on our own
//     case ui::ApplicationBus::Role::Primary:
//       bus.setOpenHandler([&](const QList<QUrl>& urls, const QVariantMap&) { …; return refusals; });
//   }
//
// The URIs reach the handler as sent: whether one names something the application may use
// (an existing, readable folder, say) is the handler's decision, and so is the report of a
// refusal: the texts it returns go back to the caller as the call's error, so a later start
// that forwarded them can say why and end with a failure. Handlers run on the main thread,
// inside the bus call.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "foundation/error.hpp"

namespace ui {

class ApplicationBusAdaptor;

class ApplicationBus : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    Primary,      // this process owns the name and serves the interface
    Secondary,    // another process owns the name: forward to it
    Unavailable,  // no bus, or the bus refused: the process runs on its own
  };

  // The code of forward's error when the primary refused some of the URLs (the error's text
  // holds its reasons, one a line); any other failure means no primary answered.
  static constexpr qint64 kRefused = 2;

  // Returns why URLs were refused, one text each; empty when all were taken.
  using OpenHandler = std::function<QStringList(const QList<QUrl>& urls, const QVariantMap& platformData)>;
  using ActivateHandler = std::function<void(const QVariantMap& platformData)>;
  // False when `name` is not an action of the application: the caller gets an error reply.
  using ActionHandler =
      std::function<bool(const QString& name, const QVariantList& parameters, const QVariantMap& platformData)>;

  explicit ApplicationBus(const QString& applicationId,
                          const QDBusConnection& connection = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);
  ~ApplicationBus() override;

  QString applicationId() const { return applicationId_; }
  // "/" and the identifier with its dots as slashes (and dashes as underscores).
  QString objectPath() const;

  // Serves the interface and asks for the name without queueing for it.
  Role registerApplication(foundation::Error* error = nullptr);

  // As a secondary instance: Open with `urls` on the primary one, or Activate when there are
  // none, with the startup token of this start (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN) so
  // that the primary may raise its window. Waits for the reply; false with `error` when no
  // primary answers, or when it refused URLs (code kRefused, the reasons as the text).
  // `platformData` goes along with the call (how to take the URLs, say), the tokens added.
  bool forward(const QList<QUrl>& urls, foundation::Error* error = nullptr, int timeoutMilliseconds = 10000,
               QVariantMap platformData = {});

  void setOpenHandler(OpenHandler handler) { open_ = std::move(handler); }
  void setActivateHandler(ActivateHandler handler) { activate_ = std::move(handler); }
  void setActionHandler(ActionHandler handler) { action_ = std::move(handler); }

  // Command-line arguments (file managers give URIs, people give paths) as URLs: an argument
  // that starts as a URI does ("scheme:/…") and names nothing in `workingDirectory` as it
  // stands, any other (also "notes:2024") as a path, made absolute against
  // `workingDirectory` and cleaned ("sites/./blog/" is "<working directory>/sites/blog").
  static QList<QUrl> UrlsFromArguments(const QStringList& arguments, const QString& workingDirectory);

 private:
  friend class ApplicationBusAdaptor;

  QString applicationId_;
  QDBusConnection connection_;
  ApplicationBusAdaptor* adaptor_;
  bool registered_ = false;
  OpenHandler open_;
  ActivateHandler activate_;
  ActionHandler action_;
};

}  // namespace ui
