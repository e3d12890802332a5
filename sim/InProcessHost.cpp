#include "sim/InProcessHost.h"
