#include "velkor/preprocessing/ostravel.h"

namespace velkor {

}  // namespace velkor
