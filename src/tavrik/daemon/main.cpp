// tavrikd: the home energy management daemon.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", TAVRIK_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "tavrikd: the energy manager is not built yet\n");
  return 1;
}
