// main() of test binaries that run the real agent programs: the whole process
// (and every child) lives in a loopback-only network namespace.
#include "agents.h"

int main(int argc, char** argv) { return testsupport::AgentTestMain(argc, argv); }
