#include "support/mat_fixture.h"
