#include "velkor/train.h"

namespace velkor {

int train_main(int, char**) { return 0; }

}  // namespace velkor
