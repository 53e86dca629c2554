// Starts the way the programs users run do (restarting itself for libgomp's
// spin), then prints the environment variables named by its arguments, one
// "NAME=value" or "NAME unset" line each, so a test can see what it started with.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* value = std::getenv(argv[i]);
    if (value != nullptr) {
      std::printf("%s=%s\n", argv[i], value);
    } else {
      std::printf("%s unset\n", argv[i]);
    }
  }
  return 0;
}
