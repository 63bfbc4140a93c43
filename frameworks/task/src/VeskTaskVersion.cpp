/*
 * Defines a version number and an identification string with C linkage.
 */
#include "VeskTask/VeskTaskVersion.hpp"

extern "C" {
const double VeskTaskVersionNumber = 1.0;
const char VeskTaskVersionString[] = "@(#)PROGRAM:VeskTask  PROJECT:task-1\n";
}
