#include "velkor/utils/numpy_random.h"

namespace velkor {

}  // namespace velkor
