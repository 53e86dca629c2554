#include "velkor/models/cobrevin.h"

namespace velkor {

}  // namespace velkor
