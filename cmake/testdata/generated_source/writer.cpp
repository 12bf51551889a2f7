/*
 * Writes a one-line C++ source that defines made() to the path given as its sole argument.
 */
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream(argv[1]) << "int made() { return 0; }\n";
  return 0;
}
