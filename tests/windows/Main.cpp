// The test program, which is also the other process of the tests that need
// one:
//   windows_tests --save-repeatedly PATH TAG ROUNDS   saves PATH (which is
//     there already) in place ROUNDS times; exit status 0 when every save
//     was right;
//   windows_tests --save-over SOURCE TARGET   saves SOURCE under TARGET with
//     the comments K0, K1, ... until it is killed;
//   windows_tests --make-file PATH [7]   writes a service file to PATH and
//     its data area to PATH.data, with seven-bit bytes only if 7 is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Fixture.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--save-repeatedly") {
    return SaveRepeatedly(argv[2], argv[3][0], std::atoi(argv[4]), true) == 0 ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "--save-over") {
    for (int i = 0;; ++i) {
      CServiceFile file(argv[2]);
      file.SetComment("K" + std::to_string(i));
      if (!file.Save(argv[3])) return 1;
    }
  }
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--make-file") {
    // Lengths whose bytes are all below 0x80, so that seven bits keep them.
    std::string data = testfiles::DataArea({0x400, 0x7000, 0x3F00, 1});
    if (argc == 4) {
      for (char& c : data) c = static_cast<char>(c & 0x7F);
    }
    testfiles::WriteFile(argv[2], "e2e:[DL(4)]:0-1FFFF:1:V1:T:S:" + data);
    testfiles::WriteFile(std::string(argv[2]) + ".data", data);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
