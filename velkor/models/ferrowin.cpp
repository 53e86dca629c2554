#include "velkor/models/ferrowin.h"

namespace velkor {

}  // namespace velkor
