#include "velkor/models/haldune.h"

namespace velkor {

}  // namespace velkor
