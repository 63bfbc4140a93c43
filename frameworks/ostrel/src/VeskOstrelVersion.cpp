/*
 * Holds the version as a double and as a text constant.
 */
#include "VeskOstrel/VeskOstrelVersion.hpp"

extern "C" {
const double VeskOstrelVersionNumber = 1.0;
const char VeskOstrelVersionString[] = "@(#)PROGRAM:VeskOstrel  PROJECT:ostrel-1\n";
}
