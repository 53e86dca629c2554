#include "velkor/datasets/lindquay.h"

namespace velkor {

}  // namespace velkor
