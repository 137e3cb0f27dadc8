// The serving node's program entry: the service frame runs the node (see
// base/ServiceFrame.h for the command line, the console and service forms).
#include "Nimbsvr/NimbServer.h"
#include "base/ServiceFrame.h"

int main(int argc, char** argv) {
  NimbServer node;
  return RunServiceProgram(node, argc, argv);
}
