#include <cstdio>

#include "pkg/version/version.hpp"

int main() {
  std::puts(qel::version::Full().c_str());
  return 0;
}
