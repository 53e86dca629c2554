#pragma once

namespace velkor {

}  // namespace velkor
