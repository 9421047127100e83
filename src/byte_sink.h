#pragma once

#include <string_view>

// Where the output's bytes go, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};
