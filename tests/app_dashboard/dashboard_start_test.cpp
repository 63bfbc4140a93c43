// When the dashboard pane makes its web view, in a process of its own so that its web engine
// has not started yet: not before the pane shows, and the first one not before the sites of
// every shown pane have started, since the engine's start holds the main thread those starts
// need.
#include "VODashboardViewController.hpp"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QWebEngineView>

#include "VOAppearanceSavvyWebView.hpp"
#include "dashboard_support.hpp"

namespace {

// A site document whose site starts until the test says it has.
class StartingDocument : public DocumentStandIn {
  Q_OBJECT
  Q_PROPERTY(bool siteStarting READ siteStarting NOTIFY siteStartingChanged)

 public:
  bool siteStarting() const { return starting_; }
  void setSiteStarting(bool starting) {
    starting_ = starting;
    emit siteStartingChanged(starting);
  }

 signals:
  void siteStartingChanged(bool starting);

 private:
  bool starting_ = true;
};

struct Pane {
  StartingDocument document;
  VODashboardViewController controller;

  Pane() {
    controller.resize(480, 320);
    controller.setDocument(&document);
  }
  bool hasView() const { return controller.findChild<QWebEngineView*>() != nullptr; }
};

bool ShowsTheFallbackPage(const Pane& pane) {
  return pane.controller.dashboardView() != nullptr &&
         WaitForPage(pane.controller.dashboardView(), VODashboardViewController::fallbackPageURL());
}

TEST(DashboardStart, MakesItsWebViewWhenShownOnceTheShownSitesHaveStarted) {
  ASSERT_TRUE(QFileInfo(VODashboardViewController::fallbackPageURL().toLocalFile()).isFile());
  Pane first, second, hidden;
  hidden.document.setSiteStarting(false);
  first.controller.show();
  second.controller.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(first.hasView());
  EXPECT_FALSE(second.hasView());

  // One site has started; the other still needs the main thread.
  first.document.setSiteStarting(false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(first.hasView());
  EXPECT_FALSE(second.hasView());

  second.document.setSiteStarting(false);
  EXPECT_TRUE(first.hasView());
  EXPECT_TRUE(second.hasView());
  EXPECT_TRUE(ShowsTheFallbackPage(first));
  EXPECT_TRUE(ShowsTheFallbackPage(second));
  // A pane that never showed makes nothing, whatever its site does.
  EXPECT_FALSE(hidden.hasView());

  // Once the engine runs, a new pane waits for its own site only.
  Pane later, slow;
  slow.controller.show();
  later.controller.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(later.hasView());
  later.document.setSiteStarting(false);
  EXPECT_TRUE(later.hasView());
  EXPECT_FALSE(slow.hasView());
  EXPECT_TRUE(ShowsTheFallbackPage(later));

  // A pane hidden while its site starts makes its view when it shows again after the start.
  slow.controller.hide();
  slow.document.setSiteStarting(false);
  EXPECT_FALSE(slow.hasView());
  slow.controller.show();
  EXPECT_TRUE(slow.hasView());
  EXPECT_TRUE(ShowsTheFallbackPage(slow));

  // A site whose service never gets anywhere keeps its pane blank only for a while.
  Pane stuck;
  stuck.controller.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(stuck.hasView());
  EXPECT_TRUE(WaitFor([&] { return stuck.hasView(); }, kDeadline));
  EXPECT_TRUE(ShowsTheFallbackPage(stuck));
}

// A document that says nothing of its site's start shows its dashboard at once.
TEST(DashboardStart, ADocumentWithoutAStartShowsAtOnce) {
  DocumentStandIn document;
  VODashboardViewController controller;
  controller.setDocument(&document);
  EXPECT_EQ(controller.dashboardView(), nullptr);
  controller.show();
  ASSERT_NE(controller.dashboardView(), nullptr);
  EXPECT_TRUE(WaitForPage(controller.dashboardView(), VODashboardViewController::fallbackPageURL()));
}

}  // namespace

#include "dashboard_start_test.moc"
