/*
 * Names the local port set and finishes its shared initialisation.
 */
#include "VOLocalPortSet.hpp"

const QString VOLocalPortSet::kIdentifier = QStringLiteral("localport");

VOLocalPortSet::VOLocalPortSet(QObject* parent) : VOPortSet(parent) { finishInitialisation(); }
