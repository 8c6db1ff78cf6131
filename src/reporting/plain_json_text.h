#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vostrel {

// plain[b]: byte b is written as it is inside a JSON string.
struct PlainJsonBytes {
  bool plain[256];
  constexpr PlainJsonBytes() : plain() {
    for (int b = 0x20; b <= 0x7E; ++b) plain[b] = b != '"' && b != '\\';
  }
};
inline constexpr PlainJsonBytes plainJsonBytes;

// The check behind isPlainJsonText and copyPlainJsonText (json_writer.h), in
// a header so that a span's tags, and the texts of its record, can have it
// inlined: for their short texts the call, and the registers saved around
// it, cost about as much as the check itself.
class PlainJsonText {
 public:
  // True when no byte of text needs an escape. When Copy, text is also copied
  // to out (room for length bytes, not overlapping text): the words the check
  // loads are stored as they are, so plain text is read once. Returns false
  // at the first word that needs an escape; out then holds some of the text.
  template <bool Copy>
  [[gnu::always_inline]] static bool check(char* out, const char* text, std::size_t length) noexcept {
    [[maybe_unused]] const auto store = [&](std::size_t at, auto word) {
      if constexpr (Copy) std::memcpy(out + at, &word, sizeof word);
    };
    // Texts are checked many bytes at a time, since most need no escape at
    // all. Short texts are covered by two overlapping loads, so no byte
    // outside them is read.
#ifdef __SSE2__
    // False when the 16 bytes at text + at need an escape.
    const auto plainVector = [&](std::size_t at) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      if (specialVector(bytes)) return false;
      if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
      return true;
    };
    if (length >= 16) {
      for (std::size_t i = 0; i + 16 <= length; i += 16) {
        if (!plainVector(i)) return false;
      }
      return plainVector(length - 16);
    }
    // Shorter texts in one vector of overlapping loads.
    if (length >= 8) {
      const uint64_t first = load<uint64_t>(text);
      const uint64_t last = load<uint64_t>(text + length - 8);
      if (specialVector(_mm_set_epi64x(static_cast<int64_t>(last), static_cast<int64_t>(first)))) return false;
      store(0, first);
      store(length - 8, last);
      return true;
    }
    if (length >= 4) {
      const uint32_t first = load<uint32_t>(text);
      const uint32_t last = load<uint32_t>(text + length - 4);
      if (specialVector(_mm_set1_epi64x(static_cast<int64_t>(first | uint64_t{last} << 32)))) return false;
      store(0, first);
      store(length - 4, last);
      return true;
    }
#else
    if (length >= 8) {
      for (std::size_t i = 0; i + 8 <= length; i += 8) {
        const uint64_t word = load<uint64_t>(text + i);
        if (specialBytes(word)) return false;
        store(i, word);
      }
      const uint64_t last = load<uint64_t>(text + length - 8);
      if (specialBytes(last)) return false;
      store(length - 8, last);
      return true;
    }
    if (length >= 4) {
      const uint32_t first = load<uint32_t>(text);
      const uint32_t last = load<uint32_t>(text + length - 4);
      if (specialBytes(first | uint64_t{last} << 32)) return false;
      store(0, first);
      store(length - 4, last);
      return true;
    }
#endif
    for (std::size_t i = 0; i < length; ++i) {
      if (!plainJsonBytes.plain[static_cast<unsigned char>(text[i])]) return false;
      store(i, text[i]);
    }
    return true;
  }

 private:
  template <class Word>
  static Word load(const char* at) noexcept {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }

#ifdef __SSE2__
  // True when some byte of bytes needs an escape. Signed bytes below 0x20
  // are the controls and every byte from 0x80 up.
  static bool specialVector(__m128i bytes) noexcept {
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F))));
    return _mm_movemask_epi8(found) != 0;
  }
#else
  static constexpr uint64_t everyByte = 0x0101010101010101ull;
  static constexpr uint64_t highBits = 0x8080808080808080ull;

  static uint64_t zeroBytes(uint64_t word) noexcept { return (word - everyByte) & ~word & highBits; }

  // Non-zero when some byte of word needs an escape: below 0x20, from 0x7F
  // up, a quotation mark or a backslash.
  static uint64_t specialBytes(uint64_t word) noexcept {
    return (word & highBits) | ((word - 0x20 * everyByte) & ~word & highBits) | zeroBytes(word ^ (0x7F * everyByte)) |
           zeroBytes(word ^ ('"' * everyByte)) | zeroBytes(word ^ ('\\' * everyByte));
  }
#endif
};

}  // namespace vostrel
