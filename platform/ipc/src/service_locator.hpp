#pragma once
#include <QString>

#include "foundation/error.hpp"

namespace ipc::detail {

// The program of the named service, from the first search directory that holds the
// service's folder; an empty text and `error` when there is none.
QString LocateService(const QString& name, foundation::Error* error);

}  // namespace ipc::detail
