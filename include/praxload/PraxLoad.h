// PraxLoad: firmware download over a serial line. Include this one header.
#ifndef PRAXLOAD_PRAXLOAD_H
#define PRAXLOAD_PRAXLOAD_H

#include "praxload/Version.h"
#include "praxload/Export.h"
#include "praxload/Result.h"
#include "praxload/Clock.h"
#include "praxload/ServiceFile.h"
#include "praxload/PraxDownload.h"

#endif
