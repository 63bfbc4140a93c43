#pragma once
// Whether bytes parse as a LogEntry message, as cheaply as a busy site's reader needs: every
// line is checked when it arrives, but most are never read.
//
//   if (VOLogWireCheck::parses(bytes)) keep(bytes);
//
// A message as the service writes it (only the message's own fields, each in its own wire
// form, its texts well-formed UTF-8) is recognised by walking its fields without copying anything; any
// other is handed to the parser, which has the last word. So the answer is always the
// parser's. Any thread.
#include <QByteArrayView>

namespace VOLogWireCheck {

bool parses(QByteArrayView bytes);

}  // namespace VOLogWireCheck
