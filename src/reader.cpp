// The input format:
//
//   query    five skipped bytes (white space aside), names separated by ',', then ')'
//   table    header, then data rows
//   header   name '(' column definitions separated by ',' ... ')' balancing
//            the first '(' ; white space inside is dropped
//   row      one word: values separated by ','
//
// The query and the first header are read byte by byte, so they may hold
// white space anywhere. Data rows are read word by word: any white space ends
// a row, and a word holding '(' is the first word of the next header, which
// counts as one open parenthesis whatever it holds and is completed byte by
// byte until that level closes.

#include "reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

char kar = '\0';
std::string str;

void reset_reader_state() {
  kar = '\0';
  str.clear();
}

Input::Input(std::string_view bytes) : Input(Bytes(new char[bytes.size() + 1], Release{}), bytes.size()) {
  std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

void Input::Release::operator()(char* bytes) const {
  if (mapped > 0)
    munmap(bytes, mapped);
  else
    delete[] bytes;
}

std::optional<Input> Input::map(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t length = (size + 1 + page - 1) / page * page;
  // An anonymous area with the file laid over its start: the line feed goes
  // behind the file's bytes, into the file's last page (made private to us
  // by the write) or into the anonymous page after it.
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return std::nullopt;
  Bytes bytes(static_cast<char*>(area), Release{length});
  if (mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED)
    return std::nullopt;
  const std::size_t last_page = size / page * page;
  if (size % page != 0 && mprotect(bytes.get() + last_page, page, PROT_READ | PROT_WRITE) != 0)
    return std::nullopt;
  return Input(std::move(bytes), size);
}

std::optional<Input> Input::load(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Input> mapped = map(fd);
  if (mapped) {
    close(fd);
    return mapped;
  }

  // Anything that cannot be mapped (an empty file, a pipe) is read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fdopen(fd, "rb"), std::fclose);
  if (!file) {
    close(fd);
    return std::nullopt;
  }
  std::size_t capacity = 1 << 16;
  Bytes bytes(new char[capacity + 1], Release{});
  std::size_t size = 0;
  while ((size += std::fread(bytes.get() + size, 1, capacity - size, file.get())) == capacity) {
    Bytes larger(new char[2 * capacity + 1], Release{});
    std::memcpy(larger.get(), bytes.get(), size);
    bytes = std::move(larger);
    capacity *= 2;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return Input(std::move(bytes), size);
}

bool Input::read_char() {
  while (!ended_ && position_ < size_) {
    const char c = bytes_[position_++];
    if (!is_white_space(static_cast<unsigned char>(c))) {
      kar = c;
      return true;
    }
  }
  ended_ = true;
  return false;
}

std::optional<std::string_view> Input::read_word() {
  if (ended_) return std::nullopt;
  // The line feed behind the bytes stops both loops at the end.
  const char* next = bytes_.get() + position_;
  while (kWhiteSpace[static_cast<unsigned char>(*next)] && next < bytes_.get() + size_) ++next;
  const char* first = next;
  while (!kWhiteSpace[static_cast<unsigned char>(*next)]) ++next;
  position_ = std::min<std::size_t>(next - bytes_.get(), size_);
  if (position_ == size_) ended_ = true;
  if (next == first) return std::nullopt;
  return std::string_view{first, static_cast<std::size_t>(next - first)};
}

std::optional<std::vector<std::string>> beolvas(Input& in) {
  for (int skipped = 0; skipped < 6; ++skipped)
    if (!in.read_char()) return std::nullopt;
  if (kar == ')') return std::nullopt;

  std::vector<std::string> nevek;
  std::string name;
  do {
    name += kar;
    if (!in.read_char()) return std::nullopt;
    if (kar == ')' || kar == ',') {
      nevek.push_back(std::move(name));
      name.clear();
      if (kar != ')' && !in.read_char()) return std::nullopt;
    }
  } while (kar != ')');
  return nevek;
}

namespace {

// Reads bytes into `str` until the level opened before the call closes.
bool complete_header(Input& in) {
  for (std::size_t depth = 1; depth > 0;) {
    if (!in.read_char()) return false;
    str += kar;
    if (kar == '(') ++depth;
    if (kar == ')') --depth;
  }
  return true;
}

// Row 0 from the header text in `str`: the columns between its first '(' and
// the ')' that balances it, split at every ',' whatever the depth. Nothing
// behind the end of the text is read.
void read_header(tabla& table) {
  std::vector<std::string_view> columns;
  const std::size_t open = str.find('(');
  std::size_t position = open == std::string::npos ? str.size() : open + 1;
  std::size_t column_start = position;
  std::size_t column_end = position;
  std::size_t depth = 1;
  for (; depth > 0 && position < str.size(); ++position) {
    const char c = str[position];
    if (c == ',') {
      columns.push_back(std::string_view{str}.substr(column_start, column_end - column_start));
      column_start = column_end = position + 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth > 0) column_end = position + 1;
  }
  columns.push_back(std::string_view{str}.substr(column_start, column_end - column_start));
  // A ',' right behind the balancing ')' still opens one more column, which
  // stays empty: `T(x),` has the columns x and an empty one.
  if (depth == 0 && position < str.size() && str[position] == ',') columns.emplace_back();
  table.set_header(columns);
}

// Appends the word as one data row: its values in columns 0, 1, ...;
// columns the word does not reach stay empty, values beyond the last column
// are dropped. A word holding '(' opens the next header instead: then
// nothing is added and the result is false.
bool add_row(tabla& table, std::string_view word) {
  const std::size_t first = table.adat.size();
  table.adat.emplace_back(word.data());
  std::size_t columns = 1;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == ',') {
      if (columns < table.oszlopok) {
        table.adat.emplace_back(word.data() + i + 1);
        ++columns;
      }
    } else if (word[i] == '(') {
      table.adat.resize(first);
      return false;
    }
  }
  if (columns < table.oszlopok) table.adat.resize(first + table.oszlopok);
  ++table.sorok;
  return true;
}

}  // namespace

bool feltolt(Input& in) {
  while (kar != '(') {
    if (!in.read_char()) return false;
    str += kar;
  }
  return complete_header(in);
}

bool betolt(tabla& table, Input& in) {
  read_header(table);

  bool next_header = false;
  while (const auto word = in.read_word()) {
    if (!add_row(table, *word)) {
      str.assign(*word);
      next_header = true;
      break;
    }
    if (in.ended()) break;
  }
  if (!next_header) return false;
  if (!in.ended()) complete_header(in);
  return header_complete(str);
}

std::optional<std::vector<tabla>> read_tables(Input& in, std::size_t count) {
  std::vector<tabla> tables(count);
  bool header_ready = feltolt(in);
  for (tabla& table : tables) {
    if (!header_ready) return std::nullopt;
    header_ready = betolt(table, in);
  }
  return tables;
}

bool header_complete(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  std::size_t depth = 1;
  for (std::size_t i = open + 1; i < text.size() && depth > 0; ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
  }
  return depth == 0;
}
