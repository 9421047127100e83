// Writes a benchmark workload: one natjoin input file (join.txt) and one CSV
// per relation (with a header line of column names) for the other tools. Rows
// are made as they are written, so that no scale has to fit in memory.
//
//   generate WORKLOAD FOLDER [SCALE]
//
// WORKLOAD is fk, chain, multi, cross, zipf or star; SCALE multiplies the
// row counts (1 by default), and for cross the result's rows: each relation
// grows by its square root. Seeds are fixed: the same call writes the same
// bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// A relation whose rows are made one at a time, in order, as they are
// written: the workload never sits in memory whole, whatever the scale.
struct Relation {
  std::string name;
  std::vector<std::string> column_names;
  std::vector<std::string> column_types;
  std::size_t rows;
  std::function<std::string(std::size_t row)> row;  // values separated by ','
};

std::string word(std::mt19937_64& random, int length) {
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

std::vector<std::uint32_t> permutation(std::mt19937_64& random, std::size_t size) {
  std::vector<std::uint32_t> values(size);
  std::iota(values.begin(), values.end(), 0);
  std::shuffle(values.begin(), values.end(), random);
  return values;
}

// R(a int, b char(8)) whose a are `keys`, in their order.
Relation unique_keys(std::mt19937_64& random, std::shared_ptr<std::vector<std::uint32_t>> keys) {
  return {"R", {"a", "b"}, {"int", "char(8)"}, keys->size(), [&random, keys](std::size_t i) {
            return std::to_string((*keys)[i]) + "," + word(random, 8);
          }};
}

// R(a int, b char(8)) with unique a; S(a int, c int) whose a are R's.
std::vector<Relation> foreign_key(std::mt19937_64& random, std::size_t rows) {
  auto keys = std::make_shared<std::vector<std::uint32_t>>(permutation(random, rows));
  return {
      unique_keys(random, keys),
      {"S",
       {"a", "c"},
       {"int", "int"},
       rows,
       [&random, keys, rows](std::size_t) {
         // The value is drawn before the key, as the workload was first made.
         const std::size_t value = random() % 1000000;
         return std::to_string((*keys)[random() % rows]) + "," + std::to_string(value);
       }},
  };
}

// R(a,b), S(b,c), T(c,d), U(d,e): each row matches one row of the next.
std::vector<Relation> chain(std::mt19937_64& random, std::size_t rows) {
  const char* names[] = {"R", "S", "T", "U"};
  std::vector<Relation> relations;
  auto left = std::make_shared<std::vector<std::uint64_t>>(rows);
  const std::vector<std::uint32_t> first = permutation(random, rows);
  std::copy(first.begin(), first.end(), left->begin());
  for (int t = 0; t < 4; ++t) {
    auto right = std::make_shared<std::vector<std::uint32_t>>(permutation(random, rows));
    auto order = std::make_shared<std::vector<std::uint32_t>>(permutation(random, rows));
    const std::uint64_t offset = t * rows;
    relations.push_back({names[t],
                         {std::string(1, 'a' + t), std::string(1, 'b' + t)},
                         {"int", "int"},
                         rows,
                         [left, right, order, offset](std::size_t row) {
                           const std::size_t i = (*order)[row];
                           return std::to_string((*left)[i]) + "," +
                                  std::to_string((*right)[i] + offset);
                         }});
    auto next = std::make_shared<std::vector<std::uint64_t>>(rows);
    for (std::size_t i = 0; i < rows; ++i) (*next)[i] = (*right)[i] + offset;
    left = next;
  }
  return relations;
}

// R(a int, b char(4), c int) and S(a int, b char(4), d int) over few keys:
// about four matches a row.
std::vector<Relation> multi(std::mt19937_64& random, std::size_t rows) {
  const std::size_t keys = rows / 4;
  auto key_text = std::make_shared<std::vector<std::string>>();
  for (std::size_t k = 0; k < keys; ++k)
    key_text->push_back(std::to_string(k / 8) + "," + word(random, 3) + std::to_string(k % 8));
  const auto row = [&random, key_text, keys](std::size_t) {
    const std::size_t value = random() % 1000000;  // drawn first, as in the first workloads
    return (*key_text)[random() % keys] + "," + std::to_string(value);
  };
  return {{"R", {"a", "b", "c"}, {"int", "char(4)", "int"}, rows, row},
          {"S", {"a", "b", "d"}, {"int", "char(4)", "int"}, rows, row}};
}

// R(a int, b int) and S(c int, d int): no common column.
std::vector<Relation> cross(std::mt19937_64& random, std::size_t rows) {
  const auto row = [&random](std::size_t i) {
    return std::to_string(i) + "," + std::to_string(random() % 1000000);
  };
  return {{"R", {"a", "b"}, {"int", "int"}, rows, row},
          {"S", {"c", "d"}, {"int", "int"}, rows, row}};
}

// Draws ranks 0 .. n-1 with probability about proportional to 1 / (rank + 1),
// a Zipf law with exponent 1, by inverting the harmonic numbers' continuous
// approximation H(k) ~ ln k + gamma.
class Zipf {
 public:
  explicit Zipf(std::size_t n) : n_(n), top_(std::log(static_cast<double>(n)) + kGamma) {}
  std::size_t operator()(std::mt19937_64& random) const {
    const double u = static_cast<double>(random() >> 11) * 0x1p-53;
    const double k = std::exp(u * top_ - kGamma);
    return std::min(static_cast<std::size_t>(k), n_ - 1);
  }

 private:
  static constexpr double kGamma = 0.5772156649015329;
  std::size_t n_;
  double top_;
};

// R(a int, b char(8)) with unique a, then S(a int, c int) whose a are R's
// drawn by a Zipf law: a few keys have a large share of S's rows, most have
// one or none. The hot keys are spread over R in random order.
std::vector<Relation> zipf(std::mt19937_64& random, std::size_t rows) {
  auto keys = std::make_shared<std::vector<std::uint32_t>>(permutation(random, rows));
  auto ranks = std::make_shared<std::vector<std::uint32_t>>(permutation(random, rows));
  const Zipf draw(rows);
  return {
      unique_keys(random, keys),
      {"S",
       {"a", "c"},
       {"int", "int"},
       rows,
       [&random, ranks, draw](std::size_t) {
         const std::size_t key = (*ranks)[draw(random)];
         return std::to_string(key) + "," + std::to_string(random() % 1000000);
       }},
  };
}

// A star: the fact table F(cust int, day int, prod int, store int, qty int)
// with Zipf foreign keys first, then its dimensions C(cust int, name
// char(12)), D(day int, date char(10)), P(prod int, label char(16)) and
// W(store int, city char(8)), each key once.
std::vector<Relation> star(std::mt19937_64& random, std::size_t rows) {
  struct Dimension {
    const char* table;
    const char* key;
    const char* attribute;
    int length;
    std::size_t rows;
  };
  const std::vector<Dimension> dimensions = {
      {"C", "cust", "name", 12, std::max<std::size_t>(rows / 10, 1)},
      {"D", "day", "date", 10, 1096},
      {"P", "prod", "label", 16, std::max<std::size_t>(rows / 100, 1)},
      {"W", "store", "city", 8, 100},
  };
  struct Draw {
    std::shared_ptr<std::vector<std::uint32_t>> keys;
    Zipf zipf;
  };
  auto draws = std::make_shared<std::vector<Draw>>();
  for (const Dimension& d : dimensions)
    draws->push_back({std::make_shared<std::vector<std::uint32_t>>(permutation(random, d.rows)),
                      Zipf(d.rows)});
  std::vector<Relation> relations = {
      {"F",
       {"cust", "day", "prod", "store", "qty"},
       {"int", "int", "int", "int", "int"},
       rows,
       [&random, draws](std::size_t) {
         std::string row;
         for (const Draw& d : *draws) row += std::to_string((*d.keys)[d.zipf(random)]) + ",";
         return row + std::to_string(1 + random() % 100);
       }},
  };
  for (const Dimension& d : dimensions) {
    const std::string type = "char(" + std::to_string(d.length) + ")";
    const int length = d.length;
    relations.push_back({d.table,
                         {d.key, d.attribute},
                         {"int", type},
                         d.rows,
                         [&random, length](std::size_t i) {
                           return std::to_string(i) + "," + word(random, length);
                         }});
  }
  return relations;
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
    for (std::size_t i = 0; i < relation.rows; ++i) {
      const std::string row = relation.row(i);
      join << row << "\n";
      csv << row << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: generate fk|chain|multi|cross|zipf|star FOLDER [SCALE]\n");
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
  else if (workload == "zipf")
    relations = zipf(random, rows(1e6));
  else if (workload == "star")
    relations = star(random, rows(1e6));
  else if (workload == "cross")
    relations = cross(random, static_cast<std::size_t>(2e3 * std::sqrt(scale)));
  else {
    std::fprintf(stderr, "unknown workload %s\n", workload.c_str());
    return 2;
  }
  write(argv[2], relations);
  return 0;
}
