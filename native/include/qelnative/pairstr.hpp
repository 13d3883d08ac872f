// Header and cookie option strings ("name=value; name=value") and the maps
// they fill, as the kernel-side connectors keep them.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::pairstr {

using Pair = std::pair<std::string, std::string>;

// A small map that keeps the order in which names were first inserted:
// setting a present name replaces its value in place, a removed name that
// comes back goes last.
class OrderedPairs {
 public:
  OrderedPairs() = default;
  OrderedPairs(std::initializer_list<Pair> pairs);

  void set(std::string_view name, std::string_view value);
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void erase(std::string_view name);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Pair>& items() const { return items_; }
  bool operator==(const OrderedPairs&) const = default;

 private:
  std::vector<Pair> items_;
};

// A non-empty item without "=" in a header or cookie string.
class InvalidItem : public std::invalid_argument {
 public:
  explicit InvalidItem(const std::string& item);
};

// Parses a pair string into `into`: items split at ";", blanks (only the
// space character) trimmed at both ends, empty items skipped, name and value
// split at the first "=", a value holding "=" wrapped in double quotes.
// Throws InvalidItem at the first item without "="; the pairs before it stay.
void parse_into(std::string_view text, OrderedPairs& into);

// "name=value" items in map order joined by "; "; empty for an empty map.
std::string pair_text(const OrderedPairs& pairs);

}  // namespace qel::pairstr
