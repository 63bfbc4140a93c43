// The single instance on a private session bus: gdbus calls reach the handlers, a second
// start forwards its folders and ends, and what a second start is given becomes URLs.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "../foundation/event_loop.hpp"
#include "../session_bus.hpp"
#include "ui/application_bus.hpp"

namespace {

TEST(ApplicationBusTest, TheFirstInstanceServesOpenActivateAndActions) {
  SessionBus session;
  ui::ApplicationBus bus(QStringLiteral("vesk.ostrel"), session.connect(QStringLiteral("first")));
  EXPECT_EQ(bus.objectPath(), "/vesk/ostrel");
  ASSERT_EQ(bus.registerApplication(), ui::ApplicationBus::Role::Primary);

  QList<QList<QUrl>> opened;
  QList<QVariantMap> activations;
  QStringList actions;
  bus.setOpenHandler([&](const QList<QUrl>& urls, const QVariantMap&) {
    opened.append(urls);
    return QStringList();
  });
  bus.setActivateHandler([&](const QVariantMap& data) { activations.append(data); });
  bus.setActionHandler([&](const QString& name, const QVariantList& parameters, const QVariantMap&) {
    if (name != "serve") return false;
    actions.append(name + ' ' + parameters.value(0).toString());
    return true;
  });

  // URIs reach the handler as sent, a file or a non-file URI included: refusing is the
  // handler's decision.
  ASSERT_EQ(session.gdbus("Open", {"['file:///tmp/x', 'file:///tmp/a%20b/', 'https://example.invalid/']", "{}"}), 0);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], (QList<QUrl>{QUrl("file:///tmp/x"), QUrl::fromLocalFile("/tmp/a b/"),
                                    QUrl("https://example.invalid/")}));
  EXPECT_EQ(opened[0][1].toLocalFile(), "/tmp/a b/");

  ASSERT_EQ(session.gdbus("Activate", {"{'desktop-startup-id': <'token-1'>}"}), 0);
  ASSERT_EQ(activations.size(), 1);
  EXPECT_EQ(activations[0].value("desktop-startup-id").toString(), "token-1");

  ASSERT_EQ(session.gdbus("ActivateAction", {"serve", "[<'file:///srv'>]", "{}"}), 0);
  EXPECT_EQ(actions, QStringList{"serve file:///srv"});
  QString errors;
  EXPECT_NE(session.gdbus("ActivateAction", {"format-disk", "[]", "{}"}, &errors), 0);
  EXPECT_TRUE(errors.contains("InvalidArgs")) << errors.toStdString();
  EXPECT_EQ(actions.size(), 1);
}

TEST(ApplicationBusTest, ASecondStartHandsItsFoldersToTheFirstAndEnds) {
  SessionBus session;
  ui::ApplicationBus first(QStringLiteral("vesk.ostrel"), session.connect(QStringLiteral("primary")));
  ASSERT_EQ(first.registerApplication(), ui::ApplicationBus::Role::Primary);
  QList<QUrl> opened;
  int activations = 0;
  first.setOpenHandler([&](const QList<QUrl>& urls, const QVariantMap&) {
    opened += urls;
    return QStringList();
  });
  first.setActivateHandler([&](const QVariantMap&) { ++activations; });

  // The same name from another connection is taken: that start is the second one.
  ui::ApplicationBus other(QStringLiteral("vesk.ostrel"), session.connect(QStringLiteral("other")));
  EXPECT_EQ(other.registerApplication(), ui::ApplicationBus::Role::Secondary);

  QTemporaryDir folder;
  QString errors;
  ASSERT_EQ(session.run(QCoreApplication::applicationFilePath(), {"--child-forward", folder.path(), "file:///srv/www"}, &errors), 0)
      << errors.toStdString();
  EXPECT_EQ(opened, (QList<QUrl>{QUrl::fromLocalFile(folder.path()), QUrl("file:///srv/www")}));
  // Without folders it only brings the first forward.
  ASSERT_EQ(session.run(QCoreApplication::applicationFilePath(), {"--child-forward"}), 0);
  EXPECT_EQ(activations, 1);
}

TEST(ApplicationBusTest, ForwardingWithoutAFirstInstanceFails) {
  SessionBus session;
  ui::ApplicationBus bus(QStringLiteral("vesk.ostrel"), session.connect(QStringLiteral("alone")));
  foundation::Error error;
  EXPECT_FALSE(bus.forward({QUrl("file:///tmp")}, &error, 2000));
  EXPECT_TRUE(error);
  // No bus at all: the application runs on its own.
  ui::ApplicationBus unconnected(QStringLiteral("vesk.ostrel"),
                                 QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none"));
  EXPECT_EQ(unconnected.registerApplication(&error), ui::ApplicationBus::Role::Unavailable);
}

TEST(ApplicationBusTest, ArgumentsBecomeURLs) {
  struct Case {
    QString argument;
    QUrl url;
  };
  const QList<Case> cases{
      {"/srv/site", QUrl::fromLocalFile("/srv/site")},
      {"site", QUrl::fromLocalFile("/home/me/site")},
      {"sites/./blog/", QUrl::fromLocalFile("/home/me/sites/blog")},
      {"../other", QUrl::fromLocalFile("/home/other")},
      {"with space", QUrl::fromLocalFile("/home/me/with space")},
      {"file:///srv/a%20b", QUrl::fromLocalFile("/srv/a b")},
      {"https://example.invalid/", QUrl("https://example.invalid/")},
      // A colon in a folder's name does not make it a URL.
      {"notes:2024", QUrl::fromLocalFile("/home/me/notes:2024")},
      {"a:b/c", QUrl::fromLocalFile("/home/me/a:b/c")},
  };
  for (const Case& c : cases) {
    const QList<QUrl> urls = ui::ApplicationBus::UrlsFromArguments({c.argument}, "/home/me");
    ASSERT_EQ(urls.size(), 1) << c.argument.toStdString();
    EXPECT_EQ(urls[0], c.url) << c.argument.toStdString() << " -> " << urls[0].toString().toStdString();
  }
  EXPECT_TRUE(ui::ApplicationBus::UrlsFromArguments({""}, "/").isEmpty());

  // A folder there by a name that reads as a URI is the folder.
  QTemporaryDir working;
  ASSERT_TRUE(QDir(working.path()).mkpath("http:/x"));
  EXPECT_EQ(ui::ApplicationBus::UrlsFromArguments({"http://x"}, working.path()),
            QList<QUrl>{QUrl::fromLocalFile(working.path() + "/http:/x")});
}

}  // namespace
