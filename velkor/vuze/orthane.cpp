#include "velkor/vuze/orthane.h"

namespace velkor {

}  // namespace velkor
