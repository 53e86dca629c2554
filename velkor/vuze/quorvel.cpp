#include "velkor/vuze/quorvel.h"

namespace velkor {

}  // namespace velkor
