// The self-test program: hands its command line and test table to the runner.
#include <span>

#include "runner/run.hpp"
#include "tests/test_table.hpp"

int main(int argc, char** argv) {
  return runner::run(tests::kTestTable, argc, argv);
}
