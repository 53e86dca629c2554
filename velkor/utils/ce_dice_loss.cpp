#include "velkor/utils/ce_dice_loss.h"

namespace velkor {

}  // namespace velkor
