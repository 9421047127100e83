// The built program on the same text saved in every form an editor saves
// it: the same status and listing as for the plain file, and the plain
// file's output in the input's own form.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "program.h"

namespace {

const std::string kNotText = "A bemeneti fajl nem szovegfajl!";
const std::string kIncomplete = "A bemeneti fajl hianyos vagy hibas!";

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

struct Result {
  int status;
  std::string listing;
  std::string output;
};

Result run_on(const std::string& input) {
  const TempDir dir;
  write_file(dir / "in", input);
  const Outcome outcome = run_natjoin({(dir / "in").string(), (dir / "out").string()});
  return {outcome.status, outcome.out, read_file(dir / "out")};
}

// A form: how the plain text is saved, and how the plain output is then
// expected back.
struct Form {
  const char* name;
  std::string (*save)(const std::string& plain);
};

const Form kForms[] = {
    {"UTF-8 with a mark", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
    {"UTF-8 with a mark, CRLF", [](const std::string& t) { return "\xEF\xBB\xBF" + crlf(t); }},
    {"UTF-16 LE, CRLF", [](const std::string& t) { return "\xFF\xFE" + utf16(crlf(t), false); }},
    {"UTF-16 BE, CRLF", [](const std::string& t) { return "\xFE\xFF" + utf16(crlf(t), true); }},
    {"UTF-16 LE", [](const std::string& t) { return "\xFF\xFE" + utf16(t, false); }},
};

// The plain text run as it is, and through `form`: the same status and
// listing, and the output saved as the input was. The CRLF forms compare
// with the plain text in CRLF, whose copy keeps its line ends.
void expect_as_plain(const std::string& plain, const Form& form, const std::string& label) {
  const bool with_crlf = std::string(form.name).ends_with("CRLF");
  const Result expected = run_on(with_crlf ? crlf(plain) : plain);
  const Result got = run_on(form.save(plain));
  EXPECT_EQ(got.status, expected.status) << label << ", " << form.name;
  EXPECT_EQ(got.listing, expected.listing) << label << ", " << form.name;
  if (expected.status != 0) {
    EXPECT_EQ(got.output, "") << label << ", " << form.name;
    return;
  }
  // The plain run's output, behind the form's mark and in its encoding.
  std::string want;
  const std::string& out = expected.output;
  const std::string_view name = form.name;
  if (name.starts_with("UTF-8"))
    want = "\xEF\xBB\xBF" + out;
  else
    want = (name.starts_with("UTF-16 LE") ? "\xFF\xFE" : "\xFE\xFF") +
           utf16(out, name.starts_with("UTF-16 BE"));
  EXPECT_EQ(got.output, want) << label << ", " << form.name;
}

const std::string kPlain =
    "join(R,S)\nR(a int, n char(9))\n1,\xC5\x90rs\n2,caf\xC3\xA9\n3,\xF0\x9F\x98\x80\n"
    "S(a int, c char(3))\n1,x\n3,\xE2\x82\xAC\n";

TEST(FormsTest, EveryFormJoinsAsThePlainText) {
  for (const Form& form : kForms) expect_as_plain(kPlain, form, "the example");
}

TEST(FormsTest, WhatIsNotTextOrIsBroken) {
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string listing;
  } rows[] = {
      {"code page 1250 bytes are joined as bytes", "join(R)\nR(a int, n char(5))\n1,\xF5r\xE9t\n",
       0, "\nR\n\n"},
      {"a NUL byte", std::string("join(R)\nR(a int)\n1\0\n", 20), 3, kNotText},
      {"UTF-16 without a mark", utf16(kPlain, false), 3, kNotText},
      {"a UTF-8 mark alone", "\xEF\xBB\xBF", 3, kIncomplete},
      {"a UTF-16 mark alone", "\xFF\xFE", 3, kIncomplete},
      {"a broken surrogate", "\xFF\xFE" + utf16("join(R)\nR(a int)\n", false) + "\x3D\xD8\n\0", 3,
       kIncomplete},
  };
  for (const Row& row : rows) {
    const Result got = run_on(row.input);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.listing, row.listing) << row.name;
    const std::string output =
        row.status == 0 ? "\n" + row.input + "\nresult(a int, n char(5))\n1,\xF5r\xE9t\n" : "";
    EXPECT_EQ(got.output, output) << row.name;
  }
}

// Random relations with accented and astral values, some of them run
// through every form.
TEST(FormsTest, RandomInputsJoinAsThePlainText) {
  std::mt19937 random(20261215);
  const std::vector<std::string> columns = {"a int", "b char(4)", "\xC3\xA1 int", "c int"};
  const std::vector<std::string> values = {"1", "2", "\xC5\x91", "\xF0\x9F\x98\x80", "x\xC3\xA9"};
  for (int input = 0; input < 24; ++input) {
    const int relations = 1 + static_cast<int>(random() % 3);
    std::string query = "join(";
    std::string tables;
    for (int r = 0; r < relations; ++r) {
      const std::string name = "R" + std::to_string(r);
      query += (r ? "," : "") + name;
      std::vector<std::string> own;
      for (const std::string& column : columns)
        if (random() % 2) own.push_back(column);
      if (own.empty()) own.push_back(columns[random() % columns.size()]);
      tables += name + "(";
      for (std::size_t c = 0; c < own.size(); ++c) tables += (c ? ", " : "") + own[c];
      tables += ")\n";
      for (int row = static_cast<int>(random() % 6); row > 0; --row) {
        for (std::size_t c = 0; c < own.size(); ++c)
          tables += (c ? "," : "") + values[random() % values.size()];
        tables += "\n";
      }
    }
    const std::string plain = query + ")\n" + tables;
    const std::string label = "random input " + std::to_string(input);
    if (input % 3 == 0)
      for (const Form& form : kForms) expect_as_plain(plain, form, label);
    else
      expect_as_plain(plain, kForms[input % std::size(kForms)], label);
  }
}

}  // namespace
