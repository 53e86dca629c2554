#include "velkor/models/brisane.h"

namespace velkor {

}  // namespace velkor
