#include "velkor/models/losses.h"

namespace velkor {

}  // namespace velkor
