// End-to-end cases: each folder under cases/ holds an input file, the output
// file expected from it, the expected standard output and exit status, and,
// for an input that is refused, the expected standard error, in which INPUT
// stands for the input's path. Every other case writes nothing there.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "program.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(CASES_DIR))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CaseTest : public testing::TestWithParam<std::string> {};

TEST_P(CaseTest, OutputStandardOutputAndStatus) {
  const fs::path folder = fs::path(CASES_DIR) / GetParam();
  const TempDir dir;
  const Outcome run = run_natjoin({(folder / "input").string(), (dir / "output").string()});
  EXPECT_EQ(run.status, std::stoi(read_file(folder / "status")));
  EXPECT_EQ(run.out, read_file(folder / "stdout"));
  EXPECT_EQ(read_file(dir / "output"), read_file(folder / "expected"));
  std::string err = run.err;
  const std::string input = (folder / "input").string();
  for (std::size_t at; (at = err.find(input)) != std::string::npos;)
    err.replace(at, input.size(), "INPUT");
  EXPECT_EQ(err, fs::exists(folder / "stderr") ? read_file(folder / "stderr") : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
