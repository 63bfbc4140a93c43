// The main of every task service: all of its work is the library's.
#include "VeskTask/VeskTaskXPCEntry.hpp"

int main() { return VeskTaskXPCEntry(); }
