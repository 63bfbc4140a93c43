#pragma once
// The whole main of a task service: `int main() { return VeskTaskXPCEntry(); }`.
// Serves the connection that the client handed over as descriptor 3 and returns when that
// connection is gone and the children it started have ended (they get SIGTERM, and the
// process ends at most 5 seconds later, which ends any child still running). Returns 1 when
// the process was not started as a service.

extern "C" int VeskTaskXPCEntry(void);
