#include "sim/Faults.h"
