// Saves among real users: links another user planted, the lock a user's
// saves wait for, and the owner, group and special bits of a replaced file.
// Run as root, the tests make their users; otherwise they skip.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "Fixture.h"
#include "platform/FileSystem.h"

namespace {

namespace seam = praxload::platform::testing;
using praxload::SaveFailure;

const char kGroup[] = "praxload-save-g";
const char kVictim[] = "praxload-save-a";
const char kOther[] = "praxload-save-b";

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool MakeUser(const char* name, User& user) {
  if (getpwnam(name) == nullptr) {
    std::string command = std::string("useradd -M -N -g ") + kGroup + " -s /usr/sbin/nologin " + name + " 2>/dev/null";
    if (std::system(command.c_str()) != 0 && getpwnam(name) == nullptr) return false;
  }
  const passwd* entry = getpwnam(name);
  if (entry == nullptr) return false;
  user.name = name;
  user.uid = entry->pw_uid;
  user.gid = entry->pw_gid;
  return true;
}

// Runs body in a child process as user (with the user's groups) and with
// TMPDIR at tmpdir; the child's exit status, 200 when it could not switch.
int AsUser(const User& user, const std::string& tmpdir, const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (initgroups(user.name.c_str(), user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
      _exit(200);
    }
    setenv("TMPDIR", tmpdir.c_str(), 1);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
}

// A save's outcome as an exit status: 0 saved, else 100 + its reason.
int SaveResult(CServiceFile& file, const std::string& target) {
  return file.Save(target) ? 0 : 100 + static_cast<int>(file.LastSaveFailure());
}
int Refused(SaveFailure failure) { return 100 + static_cast<int>(failure); }

class OtherUsersTest : public ServiceFileTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make and become other users";
    if (getgrnam(kGroup) == nullptr && std::system((std::string("groupadd ") + kGroup + " 2>/dev/null").c_str()) != 0 &&
        getgrnam(kGroup) == nullptr) {
      GTEST_SKIP() << "cannot add a group";
    }
    if (!MakeUser(kVictim, victim_) || !MakeUser(kOther, other_)) GTEST_SKIP() << "cannot add users";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string top = dir_.path();
    if (AsUser(other_, "/", [&] { return access(top.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
      GTEST_SKIP() << "other users cannot reach " << top << "; point TMPDIR at a folder they can enter";
    }
    victimTmp_ = Folder("tmp-a", victim_.uid, 0700);
    otherTmp_ = Folder("tmp-b", other_.uid, 0700);
    home_ = Folder("home-a", victim_.uid, 0700);
    shared_ = Folder("shared", 0, 01777);
    secret_ = home_ + "/private.prg";
    Own(File("home-a/private.prg", kHeader + "precious"), victim_.uid, victim_.gid, 0600);
    source_ = Own(File("home-a/src.prg", kHeader + Data()), victim_.uid, victim_.gid, 0600);
  }

  std::string Folder(const std::string& name, uid_t owner, mode_t mode) {
    std::string path = Path(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    // The group is the test group, which both users are in.
    EXPECT_EQ(chown(path.c_str(), owner, victim_.gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  static std::string Own(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    EXPECT_EQ(lchown(path.c_str(), owner, group), 0);
    if (mode != 0) {
      EXPECT_EQ(chmod(path.c_str(), mode), 0);
    }
    return path;
  }
  // A symbolic link made by user (root when null).
  void LinkAs(const User* user, const std::string& to, const std::string& at) {
    if (user == nullptr) {
      ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
      return;
    }
    ASSERT_EQ(AsUser(*user, "/", [&] { return symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1; }), 0);
  }
  int VictimSaves(const std::string& target) {
    return AsUser(victim_, victimTmp_, [&] {
      CServiceFile file(source_);
      file.SetComment("new");
      return SaveResult(file, target);
    });
  }

  User victim_;
  User other_;
  std::string victimTmp_;
  std::string otherTmp_;
  std::string home_;
  std::string shared_;
  std::string secret_;
  std::string source_;
};

// A link at the target: who made it and where, and whether it is followed.
struct LinkCase {
  const char* name;
  enum Maker { Victim, Other, FolderOwner } maker;
  mode_t folderMode;
  bool followed;
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class PlantedLinkTest : public OtherUsersTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  const User* Maker() const {
    switch (GetParam().maker) {
      case LinkCase::Victim: return &victim_;
      case LinkCase::Other: return &other_;
      default: return nullptr;
    }
  }
};

TEST_P(PlantedLinkTest, FollowedOnlyWhereTheRuleAllows) {
  ASSERT_EQ(chmod(shared_.c_str(), GetParam().folderMode), 0);
  const std::string link = shared_ + "/out.prg";
  LinkAs(Maker(), secret_, link);
  const int result = VictimSaves(link);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself was replaced";
  if (GetParam().followed) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(testfiles::ReadFile(secret_), "new:cmd:0-1:o:s:d:sp:" + Data());
  } else {
    EXPECT_EQ(result, Refused(SaveFailure::UnsafeTargetLink));
    EXPECT_EQ(testfiles::ReadFile(secret_), kHeader + "precious");
    EXPECT_FALSE(testfiles::FileExists(victimTmp_ + "/~dsttmp.prg")) << "the refused save copied its data area";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLinkTest,
    ::testing::Values(LinkCase{"OtherUsersLinkInStickySharedFolder", LinkCase::Other, 01777, false},
                      LinkCase{"OwnLinkInStickySharedFolder", LinkCase::Victim, 01777, true},
                      LinkCase{"FolderOwnersLinkInStickySharedFolder", LinkCase::FolderOwner, 01777, true},
                      LinkCase{"OtherUsersLinkInStickyFolderOthersCannotWrite", LinkCase::Other, 01775, true},
                      LinkCase{"OtherUsersLinkInSharedFolderWithoutStickyBit", LinkCase::Other, 0777, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The rule holds for every link of a chain and for links that stand for a
// folder on the way.
TEST_F(OtherUsersTest, PlantedLinkInsideAChainOrPathIsRefused) {
  LinkAs(&other_, secret_, shared_ + "/hop");
  LinkAs(&victim_, shared_ + "/hop", shared_ + "/chain.prg");
  EXPECT_EQ(VictimSaves(shared_ + "/chain.prg"), Refused(SaveFailure::UnsafeTargetLink));
  LinkAs(&other_, home_, shared_ + "/folder");
  EXPECT_EQ(VictimSaves(shared_ + "/folder/private.prg"), Refused(SaveFailure::UnsafeTargetLink));
  EXPECT_EQ(testfiles::ReadFile(secret_), kHeader + "precious");
  // The victim's own links are followed.
  LinkAs(&victim_, home_, shared_ + "/mine");
  EXPECT_EQ(VictimSaves(shared_ + "/mine/private.prg"), 0);
}

// With TMPDIR a folder that everyone may write to, another user can neither
// open the lock the saves wait for nor block them with a file of their own.
TEST_F(OtherUsersTest, OtherUserCannotTakeOrHoldTheLock) {
  const std::string lock = shared_ + "/~dsttmp.prg.lock";
  const std::string temp = shared_ + "/~dsttmp.prg";
  auto save = [&] {
    return AsUser(victim_, shared_, [&] {
      praxload::platform::testing::SetLockWaitLimit(2000);
      CServiceFile file(source_);
      return SaveResult(file, source_);
    });
  };
  // A stale temporary file others may read, held open by another user.
  testfiles::WriteFile(temp, "stale");
  Own(temp, victim_.uid, victim_.gid, 0644);
  int stale = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(stale, LOCK_SH), 0);
  EXPECT_EQ(save(), 0);
  close(stale);
  EXPECT_EQ(AsUser(other_, otherTmp_, [&] { return open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);

  // A lock file planted by another user is refused at once, not waited on.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  testfiles::WriteFile(lock, "");
  Own(lock, other_.uid, other_.gid, 0666);
  int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(save(), Refused(SaveFailure::TempFolderUnusable));
  close(held);
}

// A clock that moves only when the library sleeps, for a lock wait that
// gives up at once.
uint32_t g_now = 0;
void VirtualSleep(uint32_t ms) { g_now += ms; }
uint32_t VirtualTick() { return g_now; }

// Root saves a shared file in place, and another user with a temporary
// folder of their own saves it in place exactly between root's last check
// and its rename. Both take the lock on the file itself, so the other
// user's save waits (and here gives up, busy) instead of being undone by
// root's rename; saved again, it finds root's file and builds on it.
TEST_F(OtherUsersTest, AnotherUsersSaveInPlaceWaitsForTheSameLock) {
  Folder("open", 0, 0777);
  const std::string path = Own(File("open/f.prg", kHeader + Data()), victim_.uid, victim_.gid, 0666);
  auto otherSaves = [&](const char* comment) {
    return AsUser(other_, otherTmp_, [&] {
      seam::SetLockClock(&VirtualSleep, &VirtualTick);
      CServiceFile file(path);
      file.SetComment(comment);
      return SaveResult(file, path);
    });
  };
  CServiceFile root(path);
  root.SetComment("root");
  int other = -1;
  seam::RunBeforeFileOp(seam::FileOp::Rename, 1, [&] { other = otherSaves("other"); });
  const bool saved = root.Save(path);
  seam::ResetFileOps();
  ASSERT_TRUE(saved) << praxload::SaveFailureText(root.LastSaveFailure());
  EXPECT_EQ(other, Refused(SaveFailure::Busy));
  EXPECT_EQ(testfiles::ReadFile(path), "root:cmd:0-1:o:s:d:sp:" + Data());
  EXPECT_EQ(otherSaves("other"), 0);
  EXPECT_EQ(testfiles::ReadFile(path), "other:cmd:0-1:o:s:d:sp:" + Data());
}

struct OwnerCase {
  const char* name;
  bool byRoot;
  mode_t mode;
  bool groupShared;  // the file's group is one the saving user is in
  mode_t expectedMode;
  bool ownerKept;
  bool groupKept;
};

void PrintTo(const OwnerCase& owner, std::ostream* out) { *out << owner.name; }

class OwnerTest : public OtherUsersTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, OwnerGroupAndSpecialBitsOfAReplacedFile) {
  const OwnerCase& c = GetParam();
  std::string folder = Folder("open", 0, 0777);
  gid_t group = c.groupShared ? getgrnam(kGroup)->gr_gid : 0;
  std::string path = Own(File("open/f.prg", kHeader + Data()), victim_.uid, group, c.mode);
  auto save = [&] {
    CServiceFile file(path);
    file.SetComment("new");
    return SaveResult(file, path);
  };
  ASSERT_EQ(c.byRoot ? save() : AsUser(other_, otherTmp_, save), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
  EXPECT_EQ(st.st_uid == victim_.uid, c.ownerKept);
  EXPECT_EQ(st.st_gid == group, c.groupKept);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, OwnerTest,
    ::testing::Values(OwnerCase{"RootKeepsUsersSetuidFile", true, 04755, true, 04755, true, true},
                      OwnerCase{"UserInTheGroupKeepsOnlySetgid", false, 06775, true, 02775, false, true},
                      OwnerCase{"UserOutsideTheGroupDropsBoth", false, 06777, false, 0777, false, false}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace
