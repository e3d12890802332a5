#include "sim/Device.h"
