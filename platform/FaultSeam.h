// The fault seam's side that the OS implementations of FileSystem.h call.
// Portable: no OS header.
#ifndef PRAXLOAD_PLATFORM_FAULTSEAM_H
#define PRAXLOAD_PLATFORM_FAULTSEAM_H

#include "platform/FileSystem.h"

namespace praxload {
namespace platform {
namespace seam {

// Counts one operation of kind op; true, with errno set to the chosen
// error, when the seam fails it. Every file operation calls this before it
// reaches the system.
bool Faulted(testing::FileOp op);

}  // namespace seam
}  // namespace platform
}  // namespace praxload

#endif
