// The driver, run as a user would: messages, exit statuses, and what happens
// to the files on every path.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "program.h"

namespace fs = std::filesystem;

namespace {

const std::string kExample = "join(R,S)\nR(a int)\n1\nS(a int, b int)\n1,2\n";
const std::string kExampleOutput = "\n" + kExample + "\nresult(a int, b int)\n1,2\n";

struct Row {
  const char* name;
  // Prepares the folder and returns the arguments, given the folder.
  std::function<std::vector<std::string>(const TempDir&)> setup;
  std::string out;
  int status;
  // What the folder must then hold: file name and bytes, or nullptr for "absent".
  std::vector<std::pair<std::string, const char*>> files;
};

std::vector<std::string> with_input(const TempDir& dir, const std::string& text,
                                    std::vector<std::string> args) {
  write_file(dir / "in.txt", text);
  for (std::string& arg : args)
    if (!arg.empty() && arg[0] != '/') arg = (dir / arg).string();
  return args;
}

TEST(DriverTest, MessagesStatusesAndFiles) {
  const std::string keep = "keep me";
  const Row rows[] = {
      {"no argument",
       [](const TempDir&) { return std::vector<std::string>{}; },
       "Hianyzo parameter vagy nulla hosszu blokk",
       1,
       {}},
      {"one argument",
       [&](const TempDir& dir) { return with_input(dir, kExample, {"in.txt"}); },
       "Hianyzo parameter vagy nulla hosszu blokk",
       1,
       {{"in.txt", kExample.c_str()}}},
      {"missing input leaves the output alone",
       [&](const TempDir& dir) {
         write_file(dir / "out.txt", keep);
         return std::vector<std::string>{(dir / "missing.txt").string(),
                                         (dir / "out.txt").string()};
       },
       "A megadott bemeneti fajlt nem talalom!",
       2,
       {{"out.txt", keep.c_str()}}},
      {"missing input creates no output",
       [](const TempDir& dir) {
         return std::vector<std::string>{(dir / "missing.txt").string(),
                                         (dir / "out.txt").string()};
       },
       "A megadott bemeneti fajlt nem talalom!",
       2,
       {{"out.txt", nullptr}}},
      {"empty input path",
       [](const TempDir& dir) {
         return std::vector<std::string>{"", (dir / "out.txt").string()};
       },
       "A megadott bemeneti fajlt nem talalom!",
       2,
       {{"out.txt", nullptr}}},
      {"a folder as input",
       [](const TempDir& dir) {
         return std::vector<std::string>{dir.path().string(), (dir / "out.txt").string()};
       },
       "A megadott bemeneti fajlt nem talalom!",
       2,
       {{"out.txt", nullptr}}},
      {"unwritable output",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", "no-such-folder/out.txt"});
       },
       "A kimeneti fajlt nem talalom!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"empty output path",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", ""});
       },
       "A kimeneti fajlt nem talalom!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"same file twice",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", "in.txt"});
       },
       "A bemeneti es a kimeneti fajl ugyanaz!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"same file through a link",
       [&](const TempDir& dir) {
         auto args = with_input(dir, kExample, {"in.txt", "link.txt"});
         fs::create_symlink(dir / "in.txt", dir / "link.txt");
         return args;
       },
       "A bemeneti es a kimeneti fajl ugyanaz!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"same file through a hard link",
       [&](const TempDir& dir) {
         auto args = with_input(dir, kExample, {"in.txt", "hard.txt"});
         fs::create_hard_link(dir / "in.txt", dir / "hard.txt");
         return args;
       },
       "A bemeneti es a kimeneti fajl ugyanaz!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"incomplete query: output created empty, no listing",
       [&](const TempDir& dir) {
         return with_input(dir, "join(R,S", {"in.txt", "out.txt"});
       },
       "A bemeneti fajl hianyos vagy hibas!",
       3,
       {{"in.txt", "join(R,S"}, {"out.txt", ""}}},
      {"query naming nothing",
       [&](const TempDir& dir) {
         return with_input(dir, "join()\nR(a int)\n", {"in.txt", "out.txt"});
       },
       "A bemeneti fajl hianyos vagy hibas!",
       3,
       {{"out.txt", ""}}},
      {"missing table: listing, then the message, output emptied",
       [&](const TempDir& dir) {
         write_file(dir / "out.txt", "old");
         return with_input(dir, "join(R,S)\nR(a int)\n1\n", {"in.txt", "out.txt"});
       },
       "\nR\nS\n\nA bemeneti fajl hianyos vagy hibas!",
       3,
       {{"out.txt", ""}}},
      {"first header cut off",
       [&](const TempDir& dir) {
         return with_input(dir, "join(R)\nR(a int", {"in.txt", "out.txt"});
       },
       "\nR\n\nA bemeneti fajl hianyos vagy hibas!",
       3,
       {{"out.txt", ""}}},
      {"two names are listed",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", "out.txt"});
       },
       "\nR\nS\n\n",
       0,
       {{"in.txt", kExample.c_str()}, {"out.txt", kExampleOutput.c_str()}}},
      {"one name is listed",
       [&](const TempDir& dir) {
         return with_input(dir, "join(R)\nR(a int)\n1\n", {"in.txt", "out.txt"});
       },
       "\nR\n\n",
       0,
       {{"out.txt", "\njoin(R)\nR(a int)\n1\n\nresult(a int)\n1\n"}}},
      {"further arguments change nothing",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", "out.txt", "extra", "more"});
       },
       "\nR\nS\n\n",
       0,
       {{"out.txt", kExampleOutput.c_str()}}},
      {"write failure",
       [&](const TempDir& dir) {
         return with_input(dir, kExample, {"in.txt", "/dev/full"});
       },
       "\nR\nS\n\nA kimeneti fajl irasa nem sikerult!",
       2,
       {{"in.txt", kExample.c_str()}}},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    const Outcome run = run_natjoin(row.setup(dir));
    EXPECT_EQ(run.out, row.out) << row.name;
    EXPECT_EQ(run.status, row.status) << row.name;
    for (const auto& [name, bytes] : row.files) {
      if (bytes == nullptr)
        EXPECT_FALSE(fs::exists(dir / name)) << row.name << ": " << name;
      else
        EXPECT_EQ(read_file(dir / name), bytes) << row.name << ": " << name;
    }
  }
}

TEST(DriverTest, ErrorPathsLeaveTheInputUntouched) {
  const TempDir dir;
  const std::string in = (dir / "in.txt").string();
  const std::string cut = (dir / "cut.txt").string();
  write_file(in, kExample);
  write_file(cut, "join(R,S)\nR(a int)\n1\n");
  const auto in_written = fs::last_write_time(in);
  const auto cut_written = fs::last_write_time(cut);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{in},
                                             {in, in},
                                             {in, (dir / "none" / "out").string()},
                                             {in, "/dev/full"},
                                             {cut, (dir / "out.txt").string()},
                                             {cut, cut}}) {
    EXPECT_NE(run_natjoin(args).status, 0) << args.front() << " " << args.back();
    EXPECT_EQ(read_file(in), kExample) << args.back();
    EXPECT_EQ(fs::last_write_time(in), in_written) << args.back();
    EXPECT_EQ(read_file(cut), "join(R,S)\nR(a int)\n1\n") << args.back();
    EXPECT_EQ(fs::last_write_time(cut), cut_written) << args.back();
  }
}

// A disk that fills up halfway through the output: a small memory file
// system, where the machine lets the test mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& folder) : folder_(folder) {
    fs::create_directory(folder_);
    const std::string command =
        "mount -t tmpfs -o size=64k tmpfs '" + folder_.string() + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount '" + folder_.string() + "'").c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_;
};

TEST(DriverTest, AFullDiskLeavesNoPartOfTheOutput) {
  const TempDir dir;
  const SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  std::string input = "join(R)\nR(a int)\n";
  while (input.size() < 200000) input += "1234567\n";
  write_file(dir / "in.txt", input);
  const Outcome run = run_natjoin({(dir / "in.txt").string(), (dir / "disk" / "out.txt").string()});
  EXPECT_EQ(run.out, "\nR\n\nA kimeneti fajl irasa nem sikerult!");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(fs::file_size(dir / "disk" / "out.txt"), 0u);
}

}  // namespace
