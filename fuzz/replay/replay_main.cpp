// A plain main() for the libFuzzer harnesses: feeds every file named on the
// command line (directories: every regular file in them, in name order) to
// LLVMFuzzerTestOneInput once, then exits 0. Built without any sanitizer
// and without libFuzzer, so a harness can run under valgrind over the
// committed seeds and the JSON conformance corpus.
//
//   fuzz_command_replay [-q] PATH...
//
// Prints one line per input unless -q; a broken invariant aborts, as in
// the fuzzer. A path that cannot be read is an error (exit 2).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The inputs a path stands for: itself, or the regular files of a directory.
bool collect(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) return false;
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
    return true;
  }
  if (!fs::is_regular_file(path, ec)) return false;
  out.push_back(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false;
  std::vector<fs::path> inputs;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "-q") {
      quiet = true;
      continue;
    }
    if (!collect(arg, inputs)) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[k]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [-q] FILE_OR_DIRECTORY...\n", argc > 0 ? argv[0] : "replay");
    return 2;
  }
  std::string data;
  for (const fs::path& path : inputs) {
    if (!read_file(path, data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
      return 2;
    }
    if (!quiet) std::printf("%s\n", path.string().c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
