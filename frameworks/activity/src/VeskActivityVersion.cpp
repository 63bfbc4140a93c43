/*
 * Holds the framework's version, once as a number, once as text.
 */
#include "VeskActivity/VeskActivityVersion.hpp"

extern "C" {
const double VeskActivityVersionNumber = 1.0;
const char VeskActivityVersionString[] = "@(#)PROGRAM:VeskActivity  PROJECT:activity-1\n";
}
