// Placeholder until the audit commands land.
#include "zentuctl.h"

int zentuctl_audit(int, char**) { return zentuctl_fail("audit commands are not available yet"); }
