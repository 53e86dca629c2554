#include "velkor/models/marrowick.h"

namespace velkor {

}  // namespace velkor
