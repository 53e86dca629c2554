#include "velkor/vuze/kestrune.h"

namespace velkor {

}  // namespace velkor
