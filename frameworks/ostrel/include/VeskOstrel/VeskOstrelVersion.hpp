#pragma once
// The library's exported version number and version text.

extern "C" {
// 1.0
extern const double VeskOstrelVersionNumber;
// "@(#)PROGRAM:VeskOstrel  PROJECT:ostrel-1" and a line feed.
extern const char VeskOstrelVersionString[];
}
