// Prints one line: scripts/windows.sh runs it first, so the wine server is up and warm before
// ctest starts, and a wine that cannot run 64-bit programs is told apart from a passing test.
#include <cstdio>

int main() {
  std::puts("wine ok");
  return 0;
}
