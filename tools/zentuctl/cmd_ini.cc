// Placeholder until the ini commands land.
#include "zentuctl.h"

int zentuctl_ini(int, char**) { return zentuctl_fail("ini commands are not available yet"); }
