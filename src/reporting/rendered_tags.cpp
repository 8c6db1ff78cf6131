#include "reporting/rendered_tags.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "reporting/json_writer.h"
#include "reporting/plain_json_text.h"
#include "tracing/identifiers.h"

namespace vostrel {

namespace {

constexpr std::string_view urlKey = "http.url";

// The text a value holds, or a null view for values that are not text. The
// variant's visitor would test the four number kinds first.
std::string_view textOf(const opentracing::Value& value) noexcept {
  if (value.is<const char*>()) {
    const char* const text = value.get<const char*>();
    return text != nullptr ? std::string_view(text) : std::string_view();
  }
  if (value.is<std::string>()) return value.get<std::string>();
#if VOSTREL_OPENTRACING_ABI >= 3
  if (value.is<opentracing::string_view>()) {
    const opentracing::string_view text = value.get<opentracing::string_view>();
    return {text.data(), text.size()};
  }
#endif
  return {};
}

// Besides texts, the kinds a member of the plain path may have: flags, and
// integers that writeDecimal writes.
bool plainScalar(const opentracing::Value& value) noexcept {
  if (value.is<int64_t>() || value.is<bool>()) return true;
  return value.is<uint64_t>() && value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace

char* RenderedTags::reserve(std::size_t length) {
  // Checked first, so a forged length is refused before any byte is read.
  if (length > std::numeric_limits<uint32_t>::max()) throw std::length_error("tag too long");
  if (size_ + length > capacity_) grow(size_ + length);
  return data_ + size_;
}

void RenderedTags::grow(std::size_t needed) {
  const std::size_t capacity = std::max(2 * capacity_, needed);
  std::unique_ptr<char[]> heap(new char[capacity]);
  std::memcpy(heap.get(), data_, size_);
  heap_ = std::move(heap);
  data_ = heap_.get();
  capacity_ = capacity;
}

void RenderedTags::appendRaw(const char* text, std::size_t length) {
  char* const out = reserve(length);
  // An empty view may carry no pointer at all.
  if (length != 0) std::memcpy(out, text, length);
  size_ += length;
}

void RenderedTags::appendString(const char* text, std::size_t length) {
  char* const out = reserve(length + 2);
  if (!copyPlainJsonText(out + 1, text, length)) return appendEscaped(text, length);
  out[0] = '"';
  out[length + 1] = '"';
  size_ += length + 2;
}

void RenderedTags::appendEscaped(const char* text, std::size_t length) {
  std::string escaped;
  appendJsonString(escaped, text, length);
  appendRaw(escaped.data(), escaped.size());
}

void RenderedTags::appendValue(const opentracing::Value& value) {
  const std::string_view text = textOf(value);
  if (text.data() != nullptr) return appendString(text.data(), text.size());
  if (value.is<int64_t>()) {
    size_ += writeDecimal(value.get<int64_t>(), reserve(maxDecimalLength));
    return;
  }
  if (value.is<bool>()) return value.get<bool>() ? appendRaw("true", 4) : appendRaw("false", 5);
  std::string rendered;
  appendJsonValue(rendered, value);
  appendRaw(rendered.data(), rendered.size());
}

inline std::size_t RenderedTags::appendPlainMember(opentracing::string_view key, const opentracing::Value& value) {
  const std::string_view text = textOf(value);
  if (text.data() == nullptr && !plainScalar(value)) return 0;
  // Longer texts go the general way, which checks their lengths: below this
  // bound no sum overflows a header.
  constexpr std::size_t plainLimit = std::size_t{1} << 30;
  if (key.size() >= plainLimit || text.size() >= plainLimit) return 0;
  const std::size_t room = sizeof(Header) + key.size() + 3 + std::max(text.size() + 2, maxDecimalLength);
  if (size_ + room > capacity_) grow(size_ + room);
  char* const begin = data_ + size_;
  char* out = begin + sizeof(Header);
  *out++ = '"';
  if (!PlainJsonText::check<true>(out, key.data(), key.size())) return 0;
  out += key.size();
  *out++ = '"';
  const std::size_t keyLength = key.size() + 2;
  *out++ = ':';
  uint32_t rawUrl = 0;
  if (text.data() == nullptr) {
    if (value.is<bool>()) {
      // Five bytes either way, in the room for a number, so the copy has a
      // fixed length: "true" is followed by a byte past the member.
      const bool flag = value.get<bool>();
      std::memcpy(out, flag ? "true " : "false", 5);
      out += flag ? 4 : 5;
    } else {
      const int64_t number =
          value.is<int64_t>() ? value.get<int64_t>() : static_cast<int64_t>(value.get<uint64_t>());
      out += writeDecimal(number, out);
    }
  } else if (std::string_view(key.data(), key.size()) == urlKey) {
    // An empty view may carry no pointer at all.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out += text.size();
    rawUrl = rawUrlFlag;
  } else {
    *out++ = '"';
    if (!PlainJsonText::check<true>(out, text.data(), text.size())) return 0;
    out += text.size();
    *out++ = '"';
  }
  const std::size_t length = static_cast<std::size_t>(out - begin);
  const Header header{static_cast<uint32_t>(length - sizeof(Header)), static_cast<uint32_t>(keyLength) | rawUrl};
  std::memcpy(begin, &header, sizeof header);
  size_ += length;
  return keyLength;
}

std::size_t RenderedTags::appendMember(opentracing::string_view key, const opentracing::Value& value) {
  const std::size_t start = size_;
  try {
    reserve(sizeof(Header));
    size_ += sizeof(Header);
    appendString(key.data(), key.size());
    const std::size_t keyLength = size_ - start - sizeof(Header);
    appendRaw(":", 1);
    const std::string_view url =
        std::string_view(key.data(), key.size()) == urlKey ? textOf(value) : std::string_view();
    if (url.data() != nullptr) {
      appendRaw(url.data(), url.size());
    } else {
      appendValue(value);
    }
    const std::size_t member = size_ - start - sizeof(Header);
    if (member > std::numeric_limits<uint32_t>::max() || keyLength >= rawUrlFlag) {
      throw std::length_error("tag too long");
    }
    const Header header{static_cast<uint32_t>(member),
                        static_cast<uint32_t>(keyLength) | (url.data() != nullptr ? rawUrlFlag : 0)};
    std::memcpy(data_ + start, &header, sizeof header);
    return keyLength;
  } catch (...) {
    size_ = start;
    throw;
  }
}

void RenderedTags::set(opentracing::string_view key, const opentracing::Value& value) {
  const std::size_t start = size_;
  std::size_t keyLength = appendPlainMember(key, value);
  if (keyLength == 0) keyLength = appendMember(key, value);
  const uint64_t keyLengthBit = uint64_t{1} << (keyLength % 64);
  const bool lengthSeen = (keyLengths_ & keyLengthBit) != 0;
  keyLengths_ |= keyLengthBit;
  if (lengthSeen) removeEarlier(start, keyLength);
}

void RenderedTags::removeEarlier(std::size_t start, std::size_t keyLength) noexcept {
  // Escaping is one-to-one, so equal rendered keys are equal keys; there is
  // at most one earlier member of this key.
  const char* const newKey = data_ + start + sizeof(Header);
  for (std::size_t at = 0; at < start;) {
    const Header header = headerAt(at);
    const std::size_t next = at + sizeof(Header) + header.member;
    if ((header.key & ~rawUrlFlag) == keyLength && std::memcmp(data_ + at + sizeof(Header), newKey, keyLength) == 0) {
      std::memmove(data_ + at, data_ + next, size_ - next);
      size_ -= next - at;
      return;
    }
    at = next;
  }
}

}  // namespace vostrel
