#include "velkor/utils/display.h"

namespace velkor {

}  // namespace velkor
