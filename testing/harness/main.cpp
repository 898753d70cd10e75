// qc-harness: calls one host command in-process and prints the answer and the events.

#include "testing/harness/harness.h"

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qc::harness::harness_main(args);
}
