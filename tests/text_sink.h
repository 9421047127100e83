#pragma once

#include <string>
#include <string_view>

#include "byte_sink.h"

// Keeps what is written in memory.
class Text : public ByteSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};
