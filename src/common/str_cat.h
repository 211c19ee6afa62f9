// str_cat: concatenates strings and numbers into one std::string (for error messages).
// Integers print in decimal; floating-point numbers in their shortest round-trip form.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace vesk {

namespace str_cat_detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, char>) &&
          (!std::same_as<T, bool>)
void append(std::string& out, T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}
}  // namespace str_cat_detail

template <class... Parts>
std::string str_cat(const Parts&... parts) {
  std::string out;
  (str_cat_detail::append(out, parts), ...);
  return out;
}

}  // namespace vesk
