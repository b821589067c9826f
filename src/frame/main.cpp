#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("zeltfeed: not yet wired\n");
  return 0;
}
