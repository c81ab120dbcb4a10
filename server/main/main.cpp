/*
 * Hands the process arguments to RunServerProgram and returns its exit code.
 */
#include "server/app/server_program.h"

int main(int argc, char** argv) {
  return vtx::RunServerProgram(argc, argv);
}
