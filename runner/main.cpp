// The main() of a test program that links runner_main: its command line and its table of tests
// to the runner.
#include "runner/program_tests.hpp"
#include "runner/run.hpp"

int main(int argc, char** argv) {
  return runner::run(runner::program_tests(), argc, argv);
}
