#include <iostream>

int main() {
  std::cerr << "calvisk 1.0.9: the desktop window is not built yet; only the libraries and their tests are.\n";
  return 0;
}
