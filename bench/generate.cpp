// Writes a benchmark workload: one natjoin input file (join.txt) and one CSV
// per relation (with a header line of column names) for the other tools.
//
//   generate WORKLOAD FOLDER [SCALE]
//
// WORKLOAD is fk, chain, multi or cross; SCALE multiplies the row counts
// (1 by default), and for cross the result's rows: each relation grows by
// its square root. Seeds are fixed: the same call writes the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

struct Relation {
  std::string name;
  std::vector<std::string> column_names;
  std::vector<std::string> column_types;
  std::vector<std::string> rows;  // values separated by ','
};

std::string word(std::mt19937_64& random, int length) {
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

std::vector<std::size_t> permutation(std::mt19937_64& random, std::size_t size) {
  std::vector<std::size_t> values(size);
  std::iota(values.begin(), values.end(), 0);
  std::shuffle(values.begin(), values.end(), random);
  return values;
}

// R(a int, b char(8)) with unique a; S(a int, c int) whose a are R's.
std::vector<Relation> foreign_key(std::mt19937_64& random, std::size_t rows) {
  Relation r{"R", {"a", "b"}, {"int", "char(8)"}, {}};
  Relation s{"S", {"a", "c"}, {"int", "int"}, {}};
  const auto keys = permutation(random, rows);
  for (std::size_t key : keys) r.rows.push_back(std::to_string(key) + "," + word(random, 8));
  for (std::size_t i = 0; i < rows; ++i)
    s.rows.push_back(std::to_string(keys[random() % rows]) + "," +
                     std::to_string(random() % 1000000));
  return {r, s};
}

// R(a,b), S(b,c), T(c,d), U(d,e): each row matches one row of the next.
std::vector<Relation> chain(std::mt19937_64& random, std::size_t rows) {
  const char* names[] = {"R", "S", "T", "U"};
  std::vector<Relation> relations;
  std::vector<std::size_t> left = permutation(random, rows);
  for (int t = 0; t < 4; ++t) {
    Relation relation{
        names[t], {std::string(1, 'a' + t), std::string(1, 'b' + t)}, {"int", "int"}, {}};
    const std::vector<std::size_t> right = permutation(random, rows);
    const std::vector<std::size_t> order = permutation(random, rows);
    for (std::size_t i : order)
      relation.rows.push_back(std::to_string(left[i]) + "," + std::to_string(right[i] + t * rows));
    for (std::size_t i = 0; i < rows; ++i) left[i] = right[i] + t * rows;
    relations.push_back(relation);
  }
  return relations;
}

// R(a int, b char(4), c int) and S(a int, b char(4), d int) over few keys:
// about four matches a row.
std::vector<Relation> multi(std::mt19937_64& random, std::size_t rows) {
  const std::size_t keys = rows / 4;
  std::vector<std::string> key_text;
  for (std::size_t k = 0; k < keys; ++k)
    key_text.push_back(std::to_string(k / 8) + "," + word(random, 3) + std::to_string(k % 8));
  Relation r{"R", {"a", "b", "c"}, {"int", "char(4)", "int"}, {}};
  Relation s{"S", {"a", "b", "d"}, {"int", "char(4)", "int"}, {}};
  for (Relation* relation : {&r, &s})
    for (std::size_t i = 0; i < rows; ++i)
      relation->rows.push_back(key_text[random() % keys] + "," +
                               std::to_string(random() % 1000000));
  return {r, s};
}

// R(a int, b int) and S(c int, d int): no common column.
std::vector<Relation> cross(std::mt19937_64& random, std::size_t rows) {
  Relation r{"R", {"a", "b"}, {"int", "int"}, {}};
  Relation s{"S", {"c", "d"}, {"int", "int"}, {}};
  for (Relation* relation : {&r, &s})
    for (std::size_t i = 0; i < rows; ++i)
      relation->rows.push_back(std::to_string(i) + "," + std::to_string(random() % 1000000));
  return {r, s};
}

void write(const std::string& folder, const std::vector<Relation>& relations) {
  std::ofstream join(folder + "/join.txt", std::ios::binary);
  join << "join(";
  for (std::size_t t = 0; t < relations.size(); ++t) join << (t ? "," : "") << relations[t].name;
  join << ")\n";
  for (const Relation& relation : relations) {
    std::ofstream csv(folder + "/" + relation.name + ".csv", std::ios::binary);
    join << relation.name << "(";
    for (std::size_t c = 0; c < relation.column_names.size(); ++c) {
      join << (c ? ", " : "") << relation.column_names[c] << " " << relation.column_types[c];
      csv << (c ? "," : "") << relation.column_names[c];
    }
    join << ")\n";
    csv << "\n";
    for (const std::string& row : relation.rows) {
      join << row << "\n";
      csv << row << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: generate fk|chain|multi|cross FOLDER [SCALE]\n");
    return 2;
  }
  const std::string workload = argv[1];
  const double scale = argc > 3 ? std::atof(argv[3]) : 1.0;
  std::mt19937_64 random(20261215);
  const auto rows = [&](double count) { return static_cast<std::size_t>(count * scale); };
  std::vector<Relation> relations;
  if (workload == "fk")
    relations = foreign_key(random, rows(1e6));
  else if (workload == "chain")
    relations = chain(random, rows(2e5));
  else if (workload == "multi")
    relations = multi(random, rows(5e5));
  else if (workload == "cross")
    relations = cross(random, static_cast<std::size_t>(2e3 * std::sqrt(scale)));
  else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  write(argv[2], relations);
  return 0;
}
