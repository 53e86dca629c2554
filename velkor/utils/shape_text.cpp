#include "velkor/utils/shape_text.h"

namespace velkor {

std::string shape_text(c10::IntArrayRef sizes, ShapeBrackets brackets) {
  const bool tuple = brackets == ShapeBrackets::Tuple;
  std::string text = tuple ? "(" : "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(sizes[i]);
  }
  // A one-element tuple keeps its comma, as Python writes it.
  if (tuple && sizes.size() == 1) text += ",";
  return text + (tuple ? ")" : "]");
}

}  // namespace velkor
