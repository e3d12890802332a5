// PraxLoad: firmware download over a serial line. C++ hosts include this
// one header; C hosts (and C++ hosts built with another compiler) include
// praxload/praxload_c.h, which this one brings along.
#ifndef PRAXLOAD_PRAXLOAD_H
#define PRAXLOAD_PRAXLOAD_H

#include "praxload/Version.h"
#include "praxload/Export.h"
#include "praxload/Result.h"
#include "praxload/Clock.h"
#include "praxload/ServiceFile.h"
#include "praxload/PraxDownload.h"
#include "praxload/praxload_c.h"

#endif
