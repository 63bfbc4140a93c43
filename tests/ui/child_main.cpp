// The other processes that the tests start from this same executable:
//   --child-untitled-edit TEXT   makes an untitled document, types TEXT, waits until it is
//                                autosaved, says "autosaved <file>" and runs until killed;
//   --child-forward ARG…         starts as the application would and, finding it running,
//                                hands ARG… to it; exits 0 when it was handed, 3 when this
//                                process found itself the first one, 1 on failure.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "text_document.hpp"
#include "ui/application_bus.hpp"

namespace {

int UntitledEdit(const QString& text) {
  TextController controller;
  controller.setAutosavingDelay(20);
  TextDocument* document = controller.untitled();
  document->setText(text);
  if (!WaitFor([&] { return !document->autosavedContentsFileName().isEmpty() && QFileInfo::exists(document->autosavedContentsFileName()); }, 10000))
    return 1;
  std::printf("autosaved %s\n", qPrintable(document->autosavedContentsFileName()));
  std::fflush(stdout);
  return QApplication::exec();
}

int Forward(const QStringList& arguments) {
  ui::ApplicationBus bus(QStringLiteral("vesk.ostrel"));
  foundation::Error error;
  switch (bus.registerApplication(&error)) {
    case ui::ApplicationBus::Role::Primary: return 3;
    case ui::ApplicationBus::Role::Unavailable: break;
    case ui::ApplicationBus::Role::Secondary:
      if (bus.forward(ui::ApplicationBus::UrlsFromArguments(arguments, QDir::currentPath()), &error)) return 0;
      break;
  }
  std::fprintf(stderr, "%s\n", qPrintable(error.text()));
  return 1;
}

}  // namespace

int ChildMain(const QStringList& arguments) {
  const QString mode = arguments.value(0);
  if (mode == QLatin1String("--child-untitled-edit")) return UntitledEdit(arguments.value(1));
  if (mode == QLatin1String("--child-forward")) return Forward(arguments.mid(1));
  return 2;
}
