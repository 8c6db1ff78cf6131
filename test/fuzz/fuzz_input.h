#pragma once

// Takes typed values off the front of a fuzzer's input; past its end every
// value is empty or zero, so a target never reads beyond it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vostrel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint64_t integer() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }
  // A text of up to 255 bytes, its length first.
  std::string text() {
    std::size_t length = byte();
    if (length > size_) length = size_;
    std::string value(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return value;
  }
  // Everything not taken yet.
  std::string rest() {
    std::string value(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return value;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// Bytes read as Latin-1 code points, in UTF-8: what a JSON parser reads
// from the writer's \u00XX escapes of every byte from 0x80 up.
inline std::string asParsed(const std::string& bytes) {
  std::string text;
  for (const unsigned char b : bytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | b >> 6);
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

// Stops the run where a property fails: libFuzzer keeps the input.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace vostrel::fuzz
