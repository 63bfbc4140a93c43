#pragma once
// The running system's version, as update discovery compares it with a feed entry's
// minimum system version: the distribution's VERSION_ID from os-release, as three numbers
// "major.minor.patch" (missing ones are 0, leading zeros dropped: "22.04" gives "22.4.0").
#include <QString>

// From /etc/os-release, else /usr/lib/os-release. A null text when neither says a version
// that starts with a number (a rolling release has none): discovery then offers nothing.
QString RVSystemVersion();
// The same from the text of an os-release file.
QString RVSystemVersionFromOSRelease(const QByteArray& text);
