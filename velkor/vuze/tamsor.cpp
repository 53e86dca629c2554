#include "velkor/vuze/tamsor.h"

namespace velkor {

}  // namespace velkor
