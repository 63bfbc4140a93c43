/*
 * Names the router port set and finishes its shared initialisation.
 */
#include "VONATSet.hpp"

const QString VONATSet::kIdentifier = QStringLiteral("nat");

VONATSet::VONATSet(QObject* parent) : VOPortSet(parent) { finishInitialisation(); }
