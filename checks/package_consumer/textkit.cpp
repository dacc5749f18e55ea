// textkit's one function.
#include "textkit.hpp"

namespace textkit {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos;
       comma = text.find(',', start)) {
    fields.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  fields.emplace_back(text.substr(start));
  return fields;
}

}  // namespace textkit
