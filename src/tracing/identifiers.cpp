#include "tracing/identifiers.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define VOSTREL_VECTOR_DIGITS 1
#endif

#include "tracing/random_seed.h"

namespace vostrel {

namespace {

#ifndef VOSTREL_VECTOR_DIGITS
// Built at compile time, so formatting works during static initialisation too.
struct DigitPairs {
  char hex[256][2];
  constexpr DigitPairs() : hex{} {
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      hex[i][0] = digits[i >> 4];
      hex[i][1] = digits[i & 15];
    }
  }
};

constexpr DigitPairs digitPairs;
#endif

// The eight decimal digits of value (below 10^8), most significant in the
// first byte: the two halves of four digits, each split into two pairs and
// each pair into two digits, side by side in one word. The multipliers
// divide exactly by 100 and by 10 over these ranges.
uint64_t eightDigits(uint32_t value) noexcept {
  uint64_t x = value / 10000 | static_cast<uint64_t>(value % 10000) << 32;
  uint64_t high = (x * 10486) >> 20 & 0x0000007F0000007Full;
  x = high | (x - high * 100) << 16;
  high = (x * 103) >> 10 & 0x000F000F000F000Full;
  x = high | (x - high * 10) << 8;
  uint64_t text = x + 0x3030303030303030ull;
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) text = __builtin_bswap64(text);
  return text;
}

#ifndef VOSTREL_VECTOR_DIGITS
void writeEightDigits(char* out, uint32_t value) noexcept {
  const uint64_t text = eightDigits(value);
  std::memcpy(out, &text, 8);
}
#endif

// The last `digits` of value's eight at out, and then filler up to out + 8.
void writeLastDigits(char* out, uint32_t value, std::size_t digits) noexcept {
  uint64_t text = eightDigits(value);
  text = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? text << 8 * (8 - digits) : text >> 8 * (8 - digits);
  std::memcpy(out, &text, 8);
}

#ifdef VOSTREL_VECTOR_DIGITS
// The sixteen decimal digits of high * 10^8 + low (both below 10^8), most
// significant in the first byte, leading zeros included: the four groups of
// four digits side by side in 32-bit lanes, each split into two pairs in
// 16-bit lanes and each pair into two digits in bytes. The multipliers
// divide exactly by 10^4, 100 and 10 over these ranges.
__m128i sixteenDigits(uint64_t high, uint64_t low) noexcept {
  const __m128i eights = _mm_set_epi64x(static_cast<int64_t>(low), static_cast<int64_t>(high));
  const __m128i highFours = _mm_srli_epi64(_mm_mul_epu32(eights, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
  const __m128i lowFours = _mm_sub_epi32(eights, _mm_mul_epu32(highFours, _mm_set1_epi32(10000)));
  const __m128i fours = _mm_or_si128(highFours, _mm_slli_epi64(lowFours, 32));
  // Hidden from the compiler, which would multiply by shifts and adds, four
  // or five dependent instructions where one multiply does.
  __m128i hundred = _mm_set1_epi16(100);
  __m128i ten = _mm_set1_epi16(10);
  asm("" : "+x"(hundred), "+x"(ten));
  const __m128i highPairs = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i lowPairs = _mm_sub_epi16(fours, _mm_mullo_epi16(highPairs, hundred));
  const __m128i pairs = _mm_or_si128(highPairs, _mm_slli_epi32(lowPairs, 16));
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i units = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, ten));
  return _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(units, 8)), _mm_set1_epi8('0'));
}
#endif

// The text of each number below 1000 without leading zeros, and its length
// in the fourth byte. A number of a few digits is written faster through
// this table than through the word arithmetic of eight digits and their
// count, and without a branch on how many there are: the first digits of
// random identifiers have two or three, unpredictably.
struct ShortDecimals {
  char entry[1000][4];
  constexpr ShortDecimals() : entry{} {
    for (int i = 0; i < 1000; ++i) {
      const char digits[3] = {static_cast<char>('0' + i / 100), static_cast<char>('0' + i / 10 % 10),
                              static_cast<char>('0' + i % 10)};
      const int length = i >= 100 ? 3 : i >= 10 ? 2 : 1;
      for (int k = 0; k < length; ++k) entry[i][k] = digits[3 - length + k];
      entry[i][3] = static_cast<char>(length);
    }
  }
};

constexpr ShortDecimals shortDecimals;

// The digits of value (below 1000) at out, and filler up to out + 4; returns
// their count. Durations, status codes and the first digits of an
// identifier are this short.
std::size_t writeFewDigits(char* out, uint32_t value) noexcept {
  std::memcpy(out, shortDecimals.entry[value], 4);
  return static_cast<std::size_t>(shortDecimals.entry[value][3]);
}

// Digits of value below 10^8, at least one.
std::size_t decimalDigits(uint32_t value) noexcept {
  return 1 + (value >= 10) + (value >= 100) + (value >= 1000) + (value >= 10000) + (value >= 100000) +
         (value >= 1000000) + (value >= 10000000);
}

using SeedObject = randutils::auto_seeded<randutils::seed_seq_fe<8, unsigned, 1>>;

// The thread's engine and its flags, in one thread-local object that needs
// no construction: in a dynamically loaded library every thread-local object
// is reached through the dynamic linker, and one constructed on first use
// adds a guard to each access. The engine is built by its first seeding.
struct ThreadEngine {
  bool built;
  // Set only once a seeding has succeeded: a thread whose seeding threw has
  // no engine, or still the parent's sequence after a fork.
  bool seeded;
  union {
    char none;
    std::mt19937_64 engine;
  };
  constexpr ThreadEngine() noexcept : built(false), seeded(false), none(0) {}
};
static_assert(std::is_trivially_destructible_v<ThreadEngine>);

thread_local ThreadEngine threadEngine;
std::once_flag forkHandlerOnce;
// Spares each draw call_once's own thread-local bookkeeping once the handler
// is registered.
std::atomic<bool> forkHandlerRegistered{false};

void seedEngine(ThreadEngine& state) {
  SeedObject seed;
  if (state.built) {
    state.engine.seed(seed);
  } else {
    new (&state.engine) std::mt19937_64(seed);
    state.built = true;
  }
}

void ensureSeeded(ThreadEngine& state) {
  if (state.seeded) return;
  seedEngine(state);
  state.seeded = true;
}

// Runs inside fork(): nothing may be thrown through it.
void onForkChild() noexcept {
  try {
    reseedAfterFork();
  } catch (...) {
    // Still the parent's sequence: make the next draw seed again.
    threadEngine.seeded = false;
  }
}

}  // namespace

uint32_t fold32(uint64_t value) noexcept {
  const uint64_t r = value * 0xBC2AD017D719504Dull;
  return static_cast<uint32_t>(r ^ (r >> 32));
}

void reseedAfterFork() {
  ThreadEngine& state = threadEngine;
  ensureSeeded(state);
  seedEngine(state);
}

uint64_t generateId() {
  if (!forkHandlerRegistered.load(std::memory_order_acquire)) {
    std::call_once(forkHandlerOnce, [] {
      // Without the handler a child would repeat its parent's identifiers.
      if (pthread_atfork(nullptr, nullptr, onForkChild) != 0) throw std::runtime_error("pthread_atfork failed");
    });
    forkHandlerRegistered.store(true, std::memory_order_release);
  }
  ThreadEngine* state = &threadEngine;
  // Opaque to the compiler, which would otherwise look the address up again
  // for each use.
  asm("" : "+r"(state));
  ensureSeeded(*state);
  return state->engine();
}

opentracing::string_view formatHexId(uint64_t id, char* out) noexcept {
#ifdef VOSTREL_VECTOR_DIGITS
  // All sixteen digits in one vector: the nibbles of the bytes, most
  // significant first, side by side; then '0' + n, or 'a' + n - 10 from 10 up.
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<int64_t>(__builtin_bswap64(id)));
  const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F)),
                                            _mm_and_si128(bytes, _mm_set1_epi8(0x0F)));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
  const __m128i text = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
#else
  for (int byte = 0; byte < 8; ++byte) {
    const unsigned value = static_cast<unsigned>(id >> (56 - 8 * byte)) & 0xFF;
    out[2 * byte] = digitPairs.hex[value][0];
    out[2 * byte + 1] = digitPairs.hex[value][1];
  }
#endif
  return {out, 16};
}

std::string hexIdText(uint64_t id) noexcept {
  try {
    char digits[16];
    const opentracing::string_view hex = formatHexId(id, digits);
    return std::string(hex.data(), hex.size());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

opentracing::string_view formatDecimal(int64_t value) noexcept {
  thread_local char scratch[maxDecimalLength];
  return {scratch, writeDecimal(value, scratch)};
}

std::size_t writeDecimal(int64_t value, char* out) noexcept {
  // Without a branch on the sign: half of all identifiers are negative, and
  // a branch on it would be mispredicted for every second one.
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  out[0] = '-';  // overwritten by the first digit when not negative
  char* p = out + negative;
  if (magnitude < 1000) return static_cast<std::size_t>(p - out) + writeFewDigits(p, static_cast<uint32_t>(magnitude));
  if (magnitude < 100000000) {
    const std::size_t digits = decimalDigits(static_cast<uint32_t>(magnitude));
    writeLastDigits(p, static_cast<uint32_t>(magnitude), digits);
    return static_cast<std::size_t>(p - out) + digits;
  }
#ifdef VOSTREL_VECTOR_DIGITS
  // Identifiers have 19 digits nearly always, timestamps 13: sixteen digits
  // at a time in a vector.
  constexpr uint64_t eightDigitsBound = 100000000;
  constexpr uint64_t sixteenDigitsBound = eightDigitsBound * eightDigitsBound;
  // Both divisions of the magnitude start at once, not the second after the
  // first.
  const uint64_t head = magnitude / sixteenDigitsBound;
  const uint64_t highEights = magnitude / eightDigitsBound;
  const __m128i digitsVector =
      sixteenDigits(highEights - head * eightDigitsBound, magnitude - highEights * eightDigitsBound);
  if (head == 0) {
    // Nine to sixteen digits, from the first that is not '0'. They are moved
    // to the front in two general registers: read back from memory at an
    // offset into the vector's store, they would wait for the store to
    // complete.
    const unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digitsVector, _mm_set1_epi8('0'))));
    const unsigned leading = static_cast<unsigned>(__builtin_ctz(~zeros));
    const uint64_t first = static_cast<uint64_t>(_mm_cvtsi128_si64(digitsVector));
    const uint64_t second = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digitsVector, digitsVector)));
    const unsigned __int128 text = (static_cast<unsigned __int128>(second) << 64 | first) >> (8 * leading);
    std::memcpy(p, &text, 16);
    return static_cast<std::size_t>(p - out) + 16 - leading;
  }
  // The first one to three digits, at most 922 as the magnitude is at most
  // 2^63, then sixteen.
  p += writeFewDigits(p, static_cast<uint32_t>(head));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digitsVector);
  return static_cast<std::size_t>(p - out) + 16;
#else
  const uint32_t low = static_cast<uint32_t>(magnitude % 100000000);
  const uint64_t high = magnitude / 100000000;
  if (high < 100000000) {
    const std::size_t digits = decimalDigits(static_cast<uint32_t>(high));
    writeLastDigits(p, static_cast<uint32_t>(high), digits);
    p += digits;
  } else {
    // 17 to 19 digits: three or fewer, then eight and eight.
    p += writeFewDigits(p, static_cast<uint32_t>(high / 100000000));
    writeEightDigits(p, static_cast<uint32_t>(high % 100000000));
    p += 8;
  }
  writeEightDigits(p, low);
  return static_cast<std::size_t>(p - out) + 8;
#endif
}

}  // namespace vostrel
