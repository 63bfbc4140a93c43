#pragma once
// The task controller of the sites' web-server services: every open site document runs one
// service "vesk.ostrel.service.webserver" through the task service "vesk.ostrel.webserver".
//
//   auto task = VOWebServer::make();
//   task->setDelegate(document->taskDelegate());
//   if (controller.launchWithArguments(document->webServerArguments(), task, &error))
//     document->setWebServer(task);
//   ...
//   controller.terminateTask(task);
#include "VeskTask/VeskTaskController.hpp"

class VOWebServersController : public VeskTaskController {
  Q_OBJECT

 public:
  static const QString kService;
  static const QString kExecutable;

  explicit VOWebServersController(QObject* parent = nullptr);
};
