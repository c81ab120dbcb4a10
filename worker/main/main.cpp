/*
 * Passes the command-line switches to RunWorkerProgram and returns its result as the exit code.
 */
#include "platform/systemd_unit.h"
#include "worker/worker_program.h"

int main(int argc, char** argv) {
  return vtx::worker::RunWorkerProgram(vtx::systemd::CommandSwitches(argc, argv));
}
