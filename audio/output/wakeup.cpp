// Wakeup is posix::Event; this unit only checks that its header stands alone.
#include "audio/output/wakeup.h"
