// Builds against the installed package and checks that both classes link
// and behave on the simplest inputs.
#include <cstdio>
#include <cstring>

#include <praxload/PraxLoad.h>

namespace {
bool Send(const uint8_t*, uint32_t) { return true; }
int32_t Receive(uint8_t*, uint32_t, uint8_t) { return 0; }
void Progress(const char*, double) {}
void Error(int32_t) {}
void Mode(TyDriverMode) {}
}  // namespace

int main() {
  CServiceFile missing("no-such-file.prg", false);
  CPraxDownload downloader(Send, Receive, Progress, Error, Mode);
  if (missing.IsValid() || !CServiceFile::IsServiceFile("fw.prg")) return 1;
  if (std::strcmp(downloader.GetBootModePara(), "9600,8,N,1") != 0) return 2;
  std::printf("PraxLoad %s linked\n", PRAXLOAD_VERSION_STRING);
  return 0;
}
