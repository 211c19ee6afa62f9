// The parameters of a native function, read at compile time from the text signature that starts
// its docstring, so that the docstring is the one place where a signature is written: the
// interpreter shows it (inspect.signature, help()), and the argument matching uses the names,
// the positional count and the required count derived from it.
//
// Accepted form: `name(params)\n--\n\n` followed by the help text. The parameters are separated
// by ", "; a method's list starts with "$self", which is not a parameter of the call; "*" makes
// the parameters after it keyword-only; "p=default" gives p a default, and once one parameter
// has a default every later one has one too. A default may not contain ',' or ')'. A docstring
// that does not follow this form fails to compile.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vesk::py {

// The parameters of one function: its name, the parameter names in order, how many of them may
// be passed by position (the rest are keyword-only) and how many leading ones are required.
template <size_t N>
struct Signature {
  std::string_view function;
  std::array<std::string_view, N> names;
  size_t positional;
  size_t required;
};

namespace text_signature {

// A violated requirement throws during constant evaluation, which stops the compilation with
// `what` in the compiler's message.
constexpr void require(bool condition, const char* what) {
  if (!condition) throw what;
}

constexpr std::string_view function_name(std::string_view doc) {
  const size_t open = doc.find('(');
  require(open != 0 && open != std::string_view::npos, "a name followed by '('");
  return doc.substr(0, open);
}

// The text between the parentheses.
constexpr std::string_view parameter_list(std::string_view doc) {
  const size_t open = doc.find('(');
  const size_t close = doc.find(')');
  require(close != std::string_view::npos && close > open, "a closing ')'");
  require(doc.substr(close + 1).starts_with("\n--\n\n"), "the end marker after ')'");
  return doc.substr(open + 1, close - open - 1);
}

// Calls `visit` with every item of the list in order (the items are separated by ", ").
template <class Visit>
constexpr void for_each_item(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const size_t comma = list.find(", ");
    visit(list.substr(0, comma));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 2);
  }
}

constexpr bool is_marker(std::string_view item) { return item == "$self" || item == "*"; }

constexpr size_t parameter_count(std::string_view doc) {
  size_t count = 0;
  for_each_item(parameter_list(doc), [&](std::string_view item) { count += !is_marker(item); });
  return count;
}

template <size_t N>
constexpr Signature<N> parse(std::string_view doc) {
  Signature<N> signature{function_name(doc), {}, N, 0};
  size_t i = 0;
  bool seen_default = false;
  for_each_item(parameter_list(doc), [&](std::string_view item) {
    if (item == "$self") {
      require(i == 0, "$self first");
      return;
    }
    if (item == "*") {
      require(signature.positional == N, "one '*'");
      signature.positional = i;
      return;
    }
    const size_t equals = item.find('=');
    const bool has_default = equals != std::string_view::npos;
    require(has_default || !seen_default, "no required parameter after a default");
    seen_default = seen_default || has_default;
    signature.required += !has_default;
    signature.names[i++] = item.substr(0, equals);
    require(!signature.names[i - 1].empty(), "a parameter name");
  });
  return signature;
}

template <size_t N>
constexpr std::array<char, N + 1> null_terminated(std::string_view text) {
  std::array<char, N + 1> out{};
  for (size_t i = 0; i < N; ++i) out[i] = text[i];
  return out;
}

}  // namespace text_signature

// The signature declared by the docstring `Doc` (a constexpr character array).
template <const auto& Doc>
inline constexpr auto kSignatureOf =
    text_signature::parse<text_signature::parameter_count(Doc)>(Doc);

// The function's name as a C string, for the method table.
template <const auto& Doc>
inline constexpr auto kNameOf =
    text_signature::null_terminated<text_signature::function_name(Doc).size()>(
        text_signature::function_name(Doc));

}  // namespace vesk::py
