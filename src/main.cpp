#include <csignal>
#include <string>
#include <vector>

#include "cli_node/program.h"
#include "util/memory_tuning.h"

int main(int argc, char** argv) {
  kiv::tune_memory_allocator();
  // Writes to a closed pipe come back as errors instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kiv::run_program(arguments);
}
