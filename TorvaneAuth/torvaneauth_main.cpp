// The authentication server's program entry: the service frame runs it (see
// base/ServiceFrame.h for the command line, the console and service forms).
#include "TorvaneAuth/AuthServer.h"
#include "base/ServiceFrame.h"

int main(int argc, char** argv) {
  AuthServer server;
  return RunServiceProgram(server, argc, argv);
}
