#include "velkor/utils/lr_scheduler.h"

namespace velkor {

}  // namespace velkor
