/*
 * Prints the version and returns 0 for a lone `--version`; otherwise prints a message and returns
 * 2.
 */
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "velmora: the command line is not built yet\n");
  return 2;
}
