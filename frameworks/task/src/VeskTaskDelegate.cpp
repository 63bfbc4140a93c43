/*
 * Supplies default reactions for a delegate: output and termination are ignored, but an error is
 * logged, so a receiver without its own error handling still leaves a trace.
 */
#include "VeskTask/VeskTaskDelegate.hpp"

#include "platform/logger.hpp"

void VeskTaskDelegate::taskDidReceiveStandardOut(VeskTask*, const QByteArray&) {}

void VeskTaskDelegate::taskDidReceiveStandardError(VeskTask*, const QByteArray&) {}

void VeskTaskDelegate::taskDidEncounterError(VeskTask*, const foundation::Error& error) {
  platform::ErrorLogger().Print("[ERROR] vesk.framework.task: " + error.text().toStdString());
}

void VeskTaskDelegate::taskDidTerminateWithStatus(VeskTask*, qint64) {}
