// Throughput of the command reader on one file: reads it into a value tree
// repeatedly (reusing one Document, as a handle does) and prints MB/s.
//   reader_bench FILE [ROUNDS]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "quelta_json/reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reader_bench FILE [ROUNDS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  quelta::json::Document doc;
  quelta::json::SyntaxError err{};
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = doc.read(text, err);
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("%.1f\n", text.size() / best / 1e6);
  return 0;
}
