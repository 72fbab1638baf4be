// A child program for run_command tests: prints what it is told to and exits with a code.
//   test_child <exit code> <stdout text> <stderr text> [repeat count]
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 99;
  const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
  for (int i = 0; i < repeat; ++i) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
  }
  return std::atoi(argv[1]);
}
