#include "korvalith/util/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVALITH_AVX2_RUNS 1
#endif

#include "korvalith/util/text.hpp"

namespace korvalith {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

namespace {

// Builds the value as the parser reports it, like nlohmann's own DOM builder (a repeated key keeps
// its first place and takes the last value), and refuses the container that would open one level
// too many. Cheaper than the parser's callback interface, which is called for every event.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& root) : root_(root) { open_.reserve(32); }

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(Json::number_integer_t value) { return place(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
  bool string(Json::string_t& value) { return place(value); }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  // The parser's own exception, thrown with its concrete type as Json::parse throws it.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  Json& root_;
  std::vector<Json*> open_;  // the containers still open, outermost first
  Json* member_ = nullptr;   // the member of the innermost object that the next value fills

  // Puts a value where the text has it and returns where it now lives.
  template <class Value>
  Json* put(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<Json::array_t*>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  template <class Value>
  bool place(Value&& value) {
    put(std::forward<Value>(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    open_.push_back(put(type));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }
};

// Bytes a text keeps as they are: printable ASCII but the quotation mark and the reverse solidus.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The end of the run of plain bytes that starts at `p`: sixteen bytes are tested at once where
// SSE2 is there (a byte is plain when it is neither below 0x20, nor 0x7F or above, nor '"' or
// '\\'), the last few one by one.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* const end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed bytes: those of 0x80 and above are negative, so below the space too.
    const __m128i other =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(block, space), _mm_cmpeq_epi8(block, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    const int mask = _mm_movemask_epi8(other);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlain[*p]) ++p;
  return p;
}

#if defined(KORVALITH_AVX2_RUNS)
// The same test 32 bytes at a time, for processors that have AVX2; long texts are scanned at
// about twice the speed.
__attribute__((target("avx2"))) const unsigned char* plain_run_end_avx2(const unsigned char* p,
                                                                        const unsigned char* const end) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  while (end - p >= 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i other = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(space, block), _mm256_cmpeq_epi8(block, del)),
        _mm256_or_si256(_mm256_cmpeq_epi8(block, quote), _mm256_cmpeq_epi8(block, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(other));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  // The tail one by one: a call to the 16-byte test here would keep it from being inlined.
  while (p < end && kPlain[*p]) ++p;
  return p;
}
#endif

bool have_avx2() {
#if defined(KORVALITH_AVX2_RUNS)
  __builtin_cpu_init();  // this runs among the static initialisers, maybe before the compiler's own
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool kAvx2 = have_avx2();

// Short runs, the most, stay with the inlined test; the call pays off on long ones.
const unsigned char* run_end(const unsigned char* p, const unsigned char* const end) {
#if defined(KORVALITH_AVX2_RUNS)
  if (kAvx2 && end - p >= 128) return plain_run_end_avx2(p, end);
#endif
  return plain_run_end(p, end);
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\',
                          'u',
                          kHex[(unit >> 12) & 0xF],
                          kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The code point of the strict UTF-8 sequence at `p` (no overlong forms, no surrogates, nothing
// above U+10FFFF) and its length; 0 as length when the bytes are no such sequence.
std::pair<std::uint32_t, std::size_t> decode_utf8(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  std::size_t length = 0;
  std::uint32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (static_cast<std::size_t>(end - p) < length) return {0, 0};
  if (p[1] < low || p[1] > high) return {0, 0};
  code = (code << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (p[i] & 0x3F);
  }
  return {code, length};
}

// Runs of plain bytes are copied at once; only what JSON or pure ASCII needs is escaped.
void append_escaped(std::string& out, const std::string& text) {
  const std::size_t start = out.size();
  // The text's own length and some room for escapes and what follows it: a long text grows the
  // buffer once, and the closing quote does not double it again.
  if (out.capacity() - start < text.size()) out.reserve(start + text.size() + text.size() / 8 + 64);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // A long run is copied a few kilobytes at a time, while the bytes just tested are in the cache.
    const unsigned char* piece_end;
    do {
      piece_end = end - p > 4096 ? p + 4096 : end;
      const auto* run = p;
      p = run_end(p, piece_end);
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    } while (p == piece_end && p != end);
    if (p == end) break;
    switch (*p) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default:
        if (*p < 0x80) {  // another control character or DEL
          append_u_escape(out, *p);
          break;
        }
        const auto [code, length] = decode_utf8(p, end);
        if (length == 0) {
          // nlohmann's writer names the bad byte; its exception is the one callers expect.
          const std::string dumped = Json(text).dump(-1, ' ', true, Json::error_handler_t::strict);
          out.resize(start);  // not reached while the two checks agree
          out.append(dumped, 1, dumped.size() - 2);
          return;
        }
        if (code <= 0xFFFF) {
          append_u_escape(out, code);
        } else {
          append_u_escape(out, 0xD7C0 + (code >> 10));
          append_u_escape(out, 0xDC00 + (code & 0x3FF));
        }
        p += length - 1;
    }
    ++p;
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // nlohmann's own shortest round-trip digits, so numbers read exactly as dump writes them.
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

Json parse_json(std::string_view text) {
  Json value;
  DepthLimitedBuilder builder(value);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return value;
}

void append_ascii_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_escaped(out, name);
        out.append("\":", 2);
        append_ascii_json(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_ascii_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      out.push_back('"');
      append_escaped(out, value.get_ref<const Json::string_t&>());
      out.push_back('"');
      return;
    case Json::value_t::boolean: value.get<bool>() ? out.append("true", 4) : out.append("false", 5); return;
    case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); return;
    case Json::value_t::number_float: append_float(out, value.get<Json::number_float_t>()); return;
    case Json::value_t::null: out.append("null", 4); return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
    default:
      // Never in a message read from JSON text; nlohmann's own form keeps them as dump has them.
      out += value.dump(-1, ' ', true, Json::error_handler_t::strict);
      return;
  }
}

std::string json_text(const Json& value, FlagSpelling flags) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return NONE_TEXT;
  if (value.is_boolean() && flags == FlagSpelling::words) return bool_text(value.get<bool>());
  return value.dump();
}

}  // namespace korvalith
