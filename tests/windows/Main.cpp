// The test program, which is also the other process of the tests that need
// one:
//   windows_tests --save-repeatedly PATH TAG ROUNDS   saves PATH (which is
//     there already) in place ROUNDS times; exit status 0 when every save
//     was right;
//   windows_tests --save-over SOURCE TARGET   saves SOURCE under TARGET with
//     the comments K0, K1, ... until it is killed.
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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
