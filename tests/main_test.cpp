// The driver, run as a user would: messages, exit statuses, and what happens
// to the files on every path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "program.h"

namespace fs = std::filesystem;

namespace {

// R and S share column a, and S adds b, so the single row 1 of R meets 1,2 of S and the join is
// the one row 1,2.
const std::string kExample = "join(R,S)\nR(a int)\n1\nS(a int, b int)\n1,2\n";
// Expected output bytes: a blank line, the input copied unchanged, a blank line, then the result
// table. It is built from kExample, so it must stay below it: globals in one file are initialised
// in order.
const std::string kExampleOutput = "\n" + kExample + "\nresult(a int, b int)\n1,2\n";

// One case of the table test: setup prepares a fresh folder, the program runs on the arguments it
// returns, then output, status and files are compared.
struct Row {
  const char* name;
  // Prepares the folder and returns the arguments, given the folder.
  std::function<std::vector<std::string>(const TempDir&)> setup;
  // Compared byte for byte, so a message expected without a final newline must really come without
  // one.
  std::string out;
  int status;
  // What the folder must then hold: file name and bytes, or nullptr for "absent".
  std::vector<std::pair<std::string, const char*>> files;
};

// Writes the text to in.txt and turns relative names into paths inside the folder. An empty
// argument and an absolute one such as /dev/full pass through unchanged, since some rows need
// exactly those.
std::vector<std::string> with_input(const TempDir& dir, const std::string& text,
                                    std::vector<std::string> args) {
  write_file(dir / "in.txt", text);
  // Without the check for empty, "" would be joined to the folder and become the folder's own
  // path, which is a different case.
  for (std::string& arg : args)
    if (!arg.empty() && arg[0] != '/') arg = (dir / arg).string();
  return args;
}

TEST(DriverTest, MessagesStatusesAndFiles) {
  // The rows hold bare pointers into this string and into the global examples, so it must outlive
  // the table.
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
         // Old content in the output file shows that the input is checked before the output is
         // opened for writing.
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
         // A folder exists and can be found, yet it must give the same message and status as a
         // missing file.
         return std::vector<std::string>{dir.path().string(), (dir / "out.txt").string()};
       },
       "A megadott bemeneti fajlt nem talalom!",
       2,
       {{"out.txt", nullptr}}},
      {"unwritable output",
       [&](const TempDir& dir) {
         // The parent folder is missing, so the output cannot be created even though its path is
         // well formed.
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
         // with_input does not need link.txt to exist; it just builds the path. The link is made
         // afterwards and points at the in.txt just written.
         auto args = with_input(dir, kExample, {"in.txt", "link.txt"});
         fs::create_symlink(dir / "in.txt", dir / "link.txt");
         return args;
       },
       "A bemeneti es a kimeneti fajl ugyanaz!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"same file through a hard link",
       [&](const TempDir& dir) {
         // in.txt must be written first, because a hard link needs an existing target. The two
         // paths then differ without either being a symbolic link, so comparing resolved names
         // would not reveal the match.
         auto args = with_input(dir, kExample, {"in.txt", "hard.txt"});
         fs::create_hard_link(dir / "in.txt", dir / "hard.txt");
         return args;
       },
       "A bemeneti es a kimeneti fajl ugyanaz!",
       2,
       {{"in.txt", kExample.c_str()}}},
      {"incomplete query: output created empty, no listing",
       [&](const TempDir& dir) {
         // The query lacks its closing bracket, so no table names are listed, but the output file
         // has already been created.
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
         // The old bytes must be gone afterwards. S is listed although the input has no such
         // table, so the list comes from the query and not from the tables found.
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
         // /dev/full can be opened but refuses every write for lack of space, so this reaches the
         // write error and not the open error. The listing has been printed by then.
         return with_input(dir, kExample, {"in.txt", "/dev/full"});
       },
       "\nR\nS\n\nA kimeneti fajl irasa nem sikerult!",
       2,
       {{"in.txt", kExample.c_str()}}},
  };
  for (const Row& row : rows) {
    // Each row gets its own folder, so a file from one case cannot satisfy or spoil the check of
    // another.
    const TempDir dir;
    const Outcome run = run_natjoin(row.setup(dir));
    EXPECT_EQ(run.out, row.out) << row.name;
    EXPECT_EQ(run.status, row.status) << row.name;
    for (const auto& [name, bytes] : row.files) {
      // A null pointer means the file must not exist, while "" means it must exist and be empty.
      // The two cannot be swapped.
      if (bytes == nullptr)
        EXPECT_FALSE(fs::exists(dir / name)) << row.name << ": " << name;
      else
        EXPECT_EQ(read_file(dir / name), bytes) << row.name << ": " << name;
    }
  }
}

// Runs six failing command lines over the same two inputs and checks both inputs after each one,
// including the input that the run did not name.
TEST(DriverTest, ErrorPathsLeaveTheInputUntouched) {
  const TempDir dir;
  const std::string in = (dir / "in.txt").string();
  const std::string cut = (dir / "cut.txt").string();
  write_file(in, kExample);
  write_file(cut, "join(R,S)\nR(a int)\n1\n");
  // Taken after both files are written and before the first run. Comparing times as well as bytes
  // also catches a program that rewrites the input with identical content.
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

// Sets an environment variable (unsets it for nothing) while it lives.
class Setting {
 public:
  // The old value is copied before the variable changes, because the pointer from getenv may no
  // longer be valid after setenv or unsetenv.
  Setting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr)
      unsetenv(name);
    else
      setenv(name, value, 1);
  }
  // An empty optional means the variable was not set before, so it is removed again; a variable
  // that was set but empty is put back as empty.
  ~Setting() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object. The callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs natjoin on a named pipe that another thread fills with `bytes`.
Outcome run_on_pipe(const TempDir& dir, const std::string& bytes, const std::string& output) {
  const fs::path pipe = dir / "pipe";
  // Callers reuse one folder, and mkfifo fails if the name exists, so the pipe of the previous
  // call is removed first.
  fs::remove(pipe);
  if (mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  // Opening a pipe for writing waits until someone opens it for reading, so doing this on the main
  // thread would block before natjoin starts. The program must open the pipe, or the join below
  // would wait too.
  std::thread writer([&] {
    const int fd = open(pipe.c_str(), O_WRONLY);
    // write may take fewer bytes than offered, so the loop goes on from what was done. A failed
    // open skips it.
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
      const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
      // If natjoin stops reading early, write fails and the rest is dropped. This relies on the
      // caller ignoring SIGPIPE, which would otherwise end the test process.
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    if (fd >= 0) close(fd);
  });
  Outcome run = run_natjoin({pipe.string(), output});
  // The thread uses this function's locals by reference, so it must finish before the return.
  writer.join();
  return run;
}

// Replaces every occurrence, searching again from the place just changed. So `to` must not contain
// `from`, and `from` must not be empty, or the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to);
  return text;
}

TEST(DriverTest, APipeGivesWhatItsFileGivesOnAnyBudget) {
  // Over a small budget, a pipe's text goes through a temporary file, and
  // so does UTF-16 once it is decoded, whether from a pipe or a file.
  std::signal(SIGPIPE, SIG_IGN);
  // R uses keys 0 to 699 and S keys 0 to 899, both repeating. Key 0 occurs 5 times in R and 3
  // times in S, giving 15 result rows, while S keys from 700 up match nothing. The two-byte UTF-8
  // character makes the UTF-16 variants more than widened ASCII.
  std::string plain = "join(R,S)\nR(a int, b string)\n";
  for (int r = 0; r < 3000; ++r)
    plain += std::to_string(r % 700) + ",\xC5\x91" + std::to_string(r) + "\n";
  plain += "S(a int, c int)\n";
  for (int r = 0; r < 2000; ++r) plain += std::to_string(r % 900) + "," + std::to_string(r) + "\n";
  const struct {
    const char* name;
    // May hold NUL bytes, so it is a std::string. The broken case ends in half a surrogate pair,
    // whose first byte is NUL, hence the explicit length of 2.
    std::string bytes;
  } inputs[] = {
      {"plain", plain},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + plain},
      {"UTF-16 LE", "\xFF\xFE" + utf16(plain, false)},
      {"UTF-16 BE", "\xFE\xFF" + utf16(plain, true)},
      {"broken UTF-16", "\xFF\xFE" + utf16(plain, false) + std::string("\x00\xD8", 2)},
      {"a NUL byte", plain + std::string(1, '\0')},
      {"a missing table", "join(R,S)\nR(a int)\n1\n"},
  };
  const TempDir dir;
  const std::string in = (dir / "in.txt").string();
  // The null pointer leaves the variable unset, for the default budget. The cast gives the list a
  // single element type, without which it would not compile.
  for (const char* budget : {static_cast<const char*>(nullptr), "64", "100K"}) {
    const Setting memory("NATJOIN_MEMORY", budget);
    for (const auto& input : inputs) {
      const std::string name =
          std::string(input.name) + ", budget " + (budget ? budget : "default");
      write_file(in, input.bytes);
      const Outcome from_file = run_natjoin({in, (dir / "file-out.txt").string()});
      const Outcome from_pipe = run_on_pipe(dir, input.bytes, (dir / "pipe-out.txt").string());
      EXPECT_EQ(from_pipe.status, from_file.status) << name;
      EXPECT_EQ(from_pipe.out, from_file.out) << name;
      // Messages may name the input path, so the pipe's path is replaced by the file's before the
      // two are compared.
      EXPECT_EQ(replaced(from_pipe.err, (dir / "pipe").string(), in), from_file.err) << name;
      EXPECT_EQ(read_file(dir / "pipe-out.txt"), read_file(dir / "file-out.txt")) << name;
      // The four entries are in.txt, file-out.txt, pipe and pipe-out.txt.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
          << name << ": a temporary file was left behind";
    }
  }

  // A temporary file that cannot be made is a failed write.
  const Setting memory("NATJOIN_MEMORY", "64");
  // The path is a temporary that dies at the end of this line; that is enough, since setenv copies
  // the value and Setting keeps just the name.
  const Setting temp("NATJOIN_TEMP", (dir / "missing").c_str());
  const Outcome run = run_on_pipe(dir, plain, (dir / "pipe-out.txt").string());
  EXPECT_EQ(run.out, "A kimeneti fajl irasa nem sikerult!");
  EXPECT_EQ(run.status, 2);
  // The output file exists but holds nothing, and the message above came without a listing, so the
  // failure precedes the list of names.
  EXPECT_EQ(read_file(dir / "pipe-out.txt"), "");
}

// A disk that fills up halfway through the output: a small memory file
// system, where the machine lets the test mount one.
class SmallDisk {
 public:
  // The shell gives 0 when the mount succeeds. Mounting usually needs privileges, so failure is
  // remembered and not treated as an error. The path is quoted in case it has spaces.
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
  // Declared after dir, so it is destroyed first and the disk is unmounted while its folder still
  // exists.
  const SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  std::string input = "join(R)\nR(a int)\n";
  while (input.size() < 200000) input += "1234567\n";
  // The input is about 200000 bytes and the disk holds 65536. As the output repeats the input, it
  // cannot fit.
  write_file(dir / "in.txt", input);
  const Outcome run = run_natjoin({(dir / "in.txt").string(), (dir / "disk" / "out.txt").string()});
  EXPECT_EQ(run.out, "\nR\n\nA kimeneti fajl irasa nem sikerult!");
  EXPECT_EQ(run.status, 2);
  // file_size throws for a missing file, so this asks for an output that exists and has been
  // emptied.
  EXPECT_EQ(fs::file_size(dir / "disk" / "out.txt"), 0u);
}

// Here the small disk holds the temporary files and out.txt lies outside it, so a failure comes
// from the join's own files and not from writing the output.
TEST(DriverTest, AFullDiskWhileAJoinGoesThroughFilesLeavesNothing) {
  const TempDir dir;
  const SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const auto rows = [](int count, int keys) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i % keys) + "," + std::to_string(i) + "\n";
    return text;
  };
  // 100 rows of 203 bytes, about 20 KB, meet 300 rows with the same key. The input fits the disk,
  // but 30000 joined rows of over 200 bytes come to about 6 MB.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "0," + std::string(200, 'x') + "\n";
  std::string keys;
  for (int i = 0; i < 300; ++i) keys += "0\n";
  const struct {
    const char* name;
    std::string input;
    const char* listed;
  } inputs[] = {
      // Rows enough to fill the disk many times over while they are cut
      // into partitions, on several threads, a piece at a time.
      {"cutting into partitions",
       "join(R,S)\nR(a int, b int)\n" + rows(20000, 20000) + "S(a int, c int)\n" + rows(20000, 977),
       "\nR\nS\n\n"},
      // Partitions and their joined cells that fit, but the first join's
      // result, written for the second to probe with, fills it while the
      // partitions are merged: wide rows, each matching every row of a
      // table that adds no cells.
      {"merging a join's result",
       "join(R,S,T)\nR(a int, b char(200))\n" + wide + "S(a int)\n" + keys +
           "T(a int)\n0\n",
       "\nR\nS\nT\n\n"},
  };
  const Setting memory("NATJOIN_MEMORY", "1");
  const Setting temp("NATJOIN_TEMP", (dir / "disk").c_str());
  const Setting threads("NATJOIN_THREADS", "4");
  for (const auto& input : inputs) {
    write_file(dir / "in.txt", input.input);
    const Outcome run = run_natjoin({(dir / "in.txt").string(), (dir / "out.txt").string()});
    EXPECT_EQ(run.out, std::string(input.listed) + "A kimeneti fajl irasa nem sikerult!")
        << input.name;
    EXPECT_EQ(run.status, 2) << input.name;
    EXPECT_EQ(read_file(dir / "out.txt"), "") << input.name;
    // Checked while the disk is still mounted; after unmounting, the folder would look empty
    // whatever had been left there.
    EXPECT_TRUE(fs::is_empty(dir / "disk")) << input.name << ": a temporary file was left behind";
  }
}

}  // namespace
