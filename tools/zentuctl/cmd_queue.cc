// Placeholder until the queue commands land.
#include "zentuctl.h"

int zentuctl_queue(int, char**) { return zentuctl_fail("queue commands are not available yet"); }
