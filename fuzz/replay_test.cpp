// Replays a fuzz target's seed corpus and every input that once failed it (ZARNU_FUZZ_DIR's
// corpus/ and crashes/), so that the test build keeps them without a fuzzer. A check of the
// target that fails aborts the program and names the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t replay(const fs::path& dir) {
  size_t n = 0;
  for (const auto& path : inputs(dir)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::string bytes = data.str();
    zarnu::fuzz::SetInputName(path.string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  zarnu::fuzz::SetInputName("");
  return n;
}

// Replay.<target>: the inputs kept for the target.
class ReplayTest : public testing::Test {
 public:
  void TestBody() override {
    if (LLVMFuzzerInitialize != nullptr) {
      int argc = 1;
      char name[] = "replay";
      char* args[] = {name, nullptr};
      char** argv = args;
      LLVMFuzzerInitialize(&argc, &argv);
    }
    const fs::path dir = ZARNU_FUZZ_DIR;
    EXPECT_GT(replay(dir / "corpus"), 0u) << "no seed in " << (dir / "corpus");
    replay(dir / "crashes");
  }
};

const bool registered = [] {
  testing::RegisterTest("Replay", ZARNU_FUZZ_NAME, nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new ReplayTest(); });
  return true;
}();

}  // namespace
