#include "velkor/models/palvane.h"

namespace velkor {

}  // namespace velkor
