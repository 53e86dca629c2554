#include "velkor/utils/weights_io.h"

namespace velkor {

}  // namespace velkor
