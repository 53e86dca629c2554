#pragma once

// Tensor and array shapes as messages show them.

#include <string>

#include <c10/util/ArrayRef.h>

namespace velkor {

enum class ShapeBrackets {
  Tuple,  // as a Python tuple, NumPy's shapes: "(2, 3)", "(5,)", "()"
  List,   // as a list, torch.Size's inside: "[2, 3]", "[5]", "[]"
};

std::string shape_text(c10::IntArrayRef sizes, ShapeBrackets brackets = ShapeBrackets::Tuple);

}  // namespace velkor
