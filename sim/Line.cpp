#include "sim/Line.h"
