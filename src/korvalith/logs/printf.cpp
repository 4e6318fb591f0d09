#include "korvalith/logs/printf.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/printf.h>

#include "korvalith/util/text.hpp"

namespace korvalith::logs {

namespace {

// Widths and precisions above this are refused: no log line pads a value further, and a width
// builds a string of that many characters.
constexpr std::size_t kMaxWidth = 4096;

// A width or precision as written; empty gives 0.
std::size_t bounded_number(const std::string& digits, const char* what) {
  std::size_t value = 0;
  for (char d : digits) {
    value = value * 10 + static_cast<std::size_t>(d - '0');
    if (value > kMaxWidth) throw std::runtime_error(std::string(what) + " too big");
  }
  return value;
}

// Python's str() of a value.
std::string as_text(const FormatArg& arg) {
  struct {
    std::string operator()(NoneArg) const { return NONE_TEXT; }
    std::string operator()(bool v) const { return bool_text(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      std::string text = fmt::format("{}", v);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    std::string operator()(const std::string& v) const { return v; }
  } visitor;
  return std::visit(visitor, arg);
}

std::int64_t as_integer(const FormatArg& arg) {
  if (auto* v = std::get_if<std::int64_t>(&arg)) return *v;
  if (auto* v = std::get_if<std::uint64_t>(&arg)) return static_cast<std::int64_t>(*v);
  if (auto* v = std::get_if<bool>(&arg)) return *v ? 1 : 0;
  if (auto* v = std::get_if<double>(&arg)) {
    if (!std::isfinite(*v)) throw std::runtime_error("cannot convert " + as_text(arg) + " to integer");
    // Outside [-2^63, 2^63) the conversion is undefined.
    if (*v < -0x1p63 || *v >= 0x1p63)
      throw std::runtime_error("cannot convert " + as_text(arg) + " to integer: out of range");
    return static_cast<std::int64_t>(*v);
  }
  throw std::runtime_error("a number is required, not " + as_text(arg));
}

double as_real(const FormatArg& arg) {
  if (auto* v = std::get_if<double>(&arg)) return *v;
  return static_cast<double>(as_integer(arg));
}

}  // namespace

std::string printf_format(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::string flags;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      flags.push_back(format[i++]);
    std::string width;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width.push_back(format[i++]);
    const std::size_t w = bounded_number(width, "width");
    std::string precision;
    bool has_precision = false;
    if (i < format.size() && format[i] == '.') {
      has_precision = true;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision.push_back(format[i++]);
    }
    const std::size_t p = bounded_number(precision, "precision");
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) ++i;
    if (i >= format.size()) throw std::runtime_error("incomplete format at " + std::to_string(start));
    char type = format[i++];
    if (next >= args.size()) throw std::runtime_error("not enough arguments for format string");
    const FormatArg& arg = args[next++];
    std::string spec = "%" + flags + width + (has_precision ? "." + precision : "");
    switch (type) {
      case 's':
      case 'r':
      case 'a': {
        std::string text = as_text(arg);
        if (has_precision) text = text.substr(0, p);
        if (text.size() < w) {
          std::string pad(w - text.size(), ' ');
          text = flags.find('-') != std::string::npos ? text + pad : pad + text;
        }
        out += text;
        break;
      }
      case 'd':
      case 'i':
      case 'u': out += fmt::sprintf(spec + "lld", static_cast<long long>(as_integer(arg))); break;
      case 'x':
      case 'X':
      case 'o': out += fmt::sprintf(spec + "ll" + type, static_cast<long long>(as_integer(arg))); break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': out += fmt::sprintf(spec + type, as_real(arg)); break;
      case 'c': {
        if (auto* text = std::get_if<std::string>(&arg); text && text->size() == 1) {
          out += *text;
        } else {
          out.push_back(static_cast<char>(as_integer(arg)));
        }
        break;
      }
      default: throw std::runtime_error(std::string("unsupported format character '") + type + "'");
    }
  }
  if (next != args.size()) throw std::runtime_error("not all arguments converted during string formatting");
  return out;
}

}  // namespace korvalith::logs
