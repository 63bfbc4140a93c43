/*
 * Fixes the two names with which the general task controller launches web-server services; all
 * behaviour is inherited.
 */
#include "VOWebServersController.hpp"

const QString VOWebServersController::kService = QStringLiteral("vesk.ostrel.webserver");
const QString VOWebServersController::kExecutable = QStringLiteral("vesk.ostrel.service.webserver");

VOWebServersController::VOWebServersController(QObject* parent) : VeskTaskController(kService, kExecutable, parent) {}
