// The user defaults' and the key store's lock files as a start of another
// user's meets them (a child acting as another user when the test runs as
// root, whom no mode stops): a lock file of its own in mode 000, and a key
// store it may not write.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/data_signer.h"
#include "platform/runtime/platform_environment.h"
#include "tests/support/child_process.h"
#include "tests/support/held_lock_child.h"
#include "tests/support/temp_dir.h"

namespace tembrolexinplatform {
namespace {

constexpr const char* kPairLock = "/com.tembrolexin.keys.signing.lock";

struct LockFileCase {
  std::string name;
  bool readOnlyFolder;  // mode 0500
  bool lockFileOfMode000;
  bool keys;  // the key store's set-up, else a change of the defaults
  std::string logged;  // "<folder>" and "<lock>" stand for the paths
};
void PrintTo(const LockFileCase& c, std::ostream* os) { *os << c.name; }

class LockFileModeTest : public testing::TestWithParam<LockFileCase> {};

// Catches a lock file's mode given back silently, and a key store that can
// hold no pair told of only by its lock's Warning.
TEST_P(LockFileModeTest, EachStartSaysWhatItFoundAndWhatItCosts) {
  const LockFileCase& c = GetParam();
  tltest::TempDir dir;
  const std::string folder = dir.file("store");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string lock = c.keys ? folder + kPairLock : folder + "/defaults.json.lock";
  if (c.lockFileOfMode000) {
    tltest::writeFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
    tltest::giveToChildUser(lock);
  }
  if (c.readOnlyFolder) {
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  }
  tltest::giveToChildUser(dir.path());
  tltest::giveToChildUser(folder);
  const std::string seen = tltest::inChild([&] {
    const tltest::LoggedLines log;
    if (std::string failed = tltest::actAsOtherUser(); !failed.empty()) return failed;
    if (c.keys) {
      DataSigner::getKeys(folder);
    } else {
      UserDefaults(folder + "/defaults.json").setString("a", "1");
    }
    return log.text();
  });
  std::string expected = c.logged;
  for (std::size_t at; (at = expected.find('<')) != std::string::npos;) {
    const bool isLock = expected.compare(at, 6, "<lock>") == 0;
    expected.replace(at, isLock ? 6 : 8, isLock ? lock : folder);
  }
  EXPECT_EQ(seen, expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Starts, LockFileModeTest, testing::Values(
    LockFileCase{"DefaultsLockOfMode000", false, true, false,
        "W: User defaults file <folder>/defaults.json: <lock> could not be opened (Permission "
        "denied); its mode 0000 is now 0600\n"},
    LockFileCase{"KeyPairLockOfMode000", false, true, true,
        "W: Key store <folder>: <lock> could not be opened (Permission denied); its mode 0000 is "
        "now 0600\n"},
    LockFileCase{"ReadOnlyKeyStoreWithoutAPair", true, false, true,
        "W: Key store <folder>: locking <lock> failed: Permission denied; the key files are "
        "written without it\n"
        "E: Key store <folder>: no key pair could be stored (<folder>/"
        "com.tembrolexin.keys.signing.private.pem.tmp: Permission denied); nothing is signed "
        "(uploads go without signatures) until a later set-up has a pair\n"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace tembrolexinplatform
