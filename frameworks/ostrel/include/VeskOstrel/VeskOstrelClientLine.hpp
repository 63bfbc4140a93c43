#pragma once
// The domain client's standard-output lines as the network controller reads them. Parsing
// is pure (no state, any thread); the controller applies the result on the main thread.
//
//   "[IP]v|address|note|1|state"   an address (fewer than five fields: ignored)
//   "[EXPIRES]1893456000"          expiry, seconds since 1970 (text that is no number: 0)
//   "[STATUS] text"                status text ("[STATUS]" alone: the empty text)
//   "[MSG] text"                   the domain service's message
//   "[DOMAIN] host"                the granted host name (ignored unless a valid host name)
// Anything else, "[VERIFY]" and "[VERIFIED]" included, is ignored.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <chrono>
#include <optional>

#include "VeskOstrel/VeskOstrelNetworkInterface.hpp"

struct VeskOstrelClientLine {
  enum class Kind { Interface, Expires, Status, Message, Domain };

  Kind kind = Kind::Status;
  VeskOstrelNetworkInterface interface;  // Kind::Interface
  double expires = 0;                    // Kind::Expires: seconds since 1970, as written
  QString text;                          // Status, Message, Domain

  // The line (with or without its newline) as an update; nothing for a line to ignore.
  static std::optional<VeskOstrelClientLine> Parse(const QByteArray& line);
};

// True when `name` is a host name a site may be published under: dot-separated labels of
// 1 to 63 letters, digits and hyphens, no label starting or ending with a hyphen, 253
// characters at most.
bool VeskOstrelIsHostName(QStringView name);

// The expiry to keep for `seconds` read from the network: a value that is not a finite
// number, 0 or not after `now` is no expiry (the 1970 epoch, which schedules nothing and is
// shown as no date); a later one is never sooner than `floor` after `now`, nor past the
// year 9999.
QDateTime VeskOstrelClampExpiry(double seconds, const QDateTime& now, std::chrono::seconds floor);
