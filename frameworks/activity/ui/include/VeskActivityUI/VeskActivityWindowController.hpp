#pragma once
// The activity window: the activities of one document as a tree, one group row per listed
// activity spanning the columns, its history entries (time, message) beneath it. Rows drag
// out as plain text. The window follows the document it is given, row by row as its
// activities change.
//
//   auto activityWindow = new VeskActivityWindowController(application);
//   connect(tracker, &MainWindowTracker::documentChanged, activityWindow,
//           &VeskActivityWindowController::setDataSource);
//   activityWindow->showWindow();
//
// Main thread only. The window is made from its form on first use and is not shown until
// asked; it is a plain top-level widget whose object name is
// VeskActivityWindowControllerIdentifier, so a shell can find and restore it.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "VeskActivity/VeskActivityController.hpp"

extern "C" {
// "VeskActivityWindowController": the window's identifier for restoration.
extern const char VeskActivityWindowControllerIdentifier[];
}

class QTreeView;

class VeskActivityOutlineModel;
namespace Ui {
class VeskActivityWindowController;
}

class VeskActivityWindowController : public QObject {
  Q_OBJECT
  Q_PROPERTY(VeskActivityController* activityController READ activityController WRITE setActivityController
                 NOTIFY activityControllerChanged)
  Q_PROPERTY(double statusRowHeight READ statusRowHeight)

 public:
  // The height of a history row until the window is loaded.
  static constexpr double kDefaultStatusRowHeight = 19.0;

  explicit VeskActivityWindowController(QObject* parent = nullptr);
  // Closes and deletes the window.
  ~VeskActivityWindowController() override;

  // The controller whose activities are shown; null shows nothing. Not owned: a controller
  // that is destroyed is dropped.
  VeskActivityController* activityController() const { return activity_controller_; }
  void setActivityController(VeskActivityController* activityController);

  // The height of a history row: kDefaultStatusRowHeight until the window is loaded, then
  // the height that one line of the tree's font needs (never less).
  double statusRowHeight() const { return status_row_height_; }

  // The window, made from the form on the first call.
  QWidget* window();
  bool isWindowLoaded() const { return window_ != nullptr; }
  // The window's tree; null until the window is loaded.
  QTreeView* activityOutlineView() const;
  VeskActivityOutlineModel* model() const { return model_; }

 public slots:
  // Shows the activities of `document` (the main window's document): its activity
  // controller when it adopts VeskActivityDataSource, otherwise (or for null) nothing.
  void setDataSource(QObject* document);
  void showWindow();

 signals:
  void activityControllerChanged(VeskActivityController* activityController);

 private:
  void windowDidLoad();
  // Spans and expands the group rows `first` to `last`.
  void presentGroups(int first, int last);

  QPointer<VeskActivityController> activity_controller_;
  VeskActivityOutlineModel* model_;
  double status_row_height_ = kDefaultStatusRowHeight;
  QPointer<QWidget> window_;
  std::unique_ptr<Ui::VeskActivityWindowController> ui_;
};
