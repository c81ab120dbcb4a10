// The program VTXServer from its command line to its end: the service commands, the single
// instance (taking over from the running service when started in the foreground), the
// clean-shutdown marker, the catalog start-up, the controller's run until a stop signal, and
// what is reported when any of it fails.
#pragma once

namespace vtx {

// Answers the program's exit code.
int RunServerProgram(int argc, const char* const* argv);

}  // namespace vtx
