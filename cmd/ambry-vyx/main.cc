// Entry point of the ambry-vyx sidecar.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ambry-vyx %s\n", AMBRY_VERSION);
      return 0;
    }
  }
  std::printf("ambry-vyx %s\n", AMBRY_VERSION);
  return 0;
}
