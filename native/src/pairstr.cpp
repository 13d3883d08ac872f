/*
 * Keeps name=value pairs in insertion order and converts them to and from text joined by
 * semicolons. parse_into adds a text's items to an OrderedPairs, replacing the values of names
 * already there. pair_text writes them back separated by "; ".
 */
#include "qelnative/pairstr.hpp"

#include <algorithm>

namespace qel::pairstr {

OrderedPairs::OrderedPairs(std::initializer_list<Pair> pairs) {
  for (const auto& [name, value] : pairs) set(name, value);
}

// Lookup is linear. An existing name keeps its position and only its value changes, so names stay
// unique.
void OrderedPairs::set(std::string_view name, std::string_view value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(name, value);
}

const std::string* OrderedPairs::find(std::string_view name) const {
  for (const auto& item : items_)
    if (item.first == name) return &item.second;
  return nullptr;
}

void OrderedPairs::erase(std::string_view name) {
  std::erase_if(items_, [&](const Pair& item) { return item.first == name; });
}

InvalidItem::InvalidItem(const std::string& item)
    : std::invalid_argument("Item \"" + item +
                            "\" has no \"=\": header and cookie items are name=value "
                            "separated by \";\".") {}

// Splits on every semicolon with no quoting, trims spaces (not tabs) and skips empty items, as in
// "a=1;;b=2;". The name is whatever precedes the first '=' and is not trimmed. A value holding '='
// is wrapped in double quotes, so "t=a=b" stores t with the value "a=b" in quotes.
void parse_into(std::string_view text, OrderedPairs& into) {
  for (;;) {
    const auto semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) throw InvalidItem(std::string(item));
      std::string_view value = item.substr(eq + 1);
      if (value.find('=') == std::string_view::npos) {
        into.set(item.substr(0, eq), value);
      } else {
        std::string quoted;
        quoted.reserve(value.size() + 2);
        quoted.append(1, '"').append(value).append(1, '"');
        into.set(item.substr(0, eq), quoted);
      }
    }
    if (semi == std::string_view::npos) return;
    text.remove_prefix(semi + 1);
  }
}

// Empty pairs give an empty string.
std::string pair_text(const OrderedPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs.items()) {
    if (!first) out += "; ";
    first = false;
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace qel::pairstr
