// The store's lock across processes as starts meet it: forks made while it
// is held, starts that check one store side by side, a lock file that this
// user may not open, and the starts that cannot have the lock at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime/database.h"
#include "core/runtime/database_recovery.h"
#include "core/runtime/database_seams_private.h"
#include "core/runtime/i_named_object.h"
#include "core/runtime/store_files.h"
#include "tests/core/runtime/log_capture_util.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_store.h"
#include "tests/support/hang_guard.h"
#include "tests/support/stopped_check.h"
#include "tests/support/temp_dir.h"

namespace {

using tembrolexinsdk::INamedObject;
using tembrolexinsdk::DB::Database;
using tembrolexinsdk::DB::OpenError;
using tembrolexinsdk::DB::OpeningStep;
using tembrolexinsdk::DB::openSettingDamageAside;
using tembrolexinsdk::DB::setOpeningSeam;
using tembrolexinsdk::DB::storefiles::CheckUnderWay;
using tembrolexinsdk::DB::storefiles::checkUnderWay;
using tembrolexinsdk::DB::storefiles::setLockWait;
using tembrolexinsdk::DB::storefiles::setStoreLockUnavailable;
using tembrolexinsdk::DB::storefiles::StartWaits;
using tembrolexinsdk::DB::storefiles::StoreLock;
using Mode = StoreLock::Mode;

struct Opener : INamedObject {
  const std::string& GetName() const override { return name; }
  const std::string name = "Opener";
};

// The number of rows a start's store of `path` holds, or why it failed.
std::string rowsOfAStart(const std::string& path) {
  Opener opener;
  try {
    return std::to_string(openSettingDamageAside(path, "audiodecoder", &opener)->listKeys().size());
  } catch (const OpenError& e) {
    return "code " + std::to_string(e.code()) + ": " + e.reason();
  }
}

// Whether another process gets the store's lock exclusively at once.
std::string lockOfAnotherProcess(const std::string& path) {
  return tltest::inChild([&] {
    setLockWait(std::chrono::milliseconds(0));
    const StoreLock held(path, Mode::kExclusive);
    return std::string(held.state() == StoreLock::State::kHeld ? "held" : "busy");
  });
}

// What `body` returns in a child that acts as another user when the test
// runs as root, whom no mode stops; with `warnings`, then the Warnings it
// logged.
std::string asChildUser(bool warnings, const std::function<std::string()>& body) {
  if (warnings && !tltest::ChildLog::beforeFork()) return "lines still on their way at the fork";
  const tltest::BusParkedForFork parked;
  return tltest::inChild([&] {
    std::optional<tltest::ChildLog> log;
    if (warnings) log.emplace();
    if (std::string failed = tltest::actAsOtherUser(); !failed.empty()) return failed;
    const std::string seen = body();
    return log ? seen + "\n" + log->warnings() : seen;
  });
}

// A folder of the test's own and the store's path in it; the folder's mode,
// the lock's wait and the opening seam are set back at the end.
class InFolder : public ::testing::Test {
 protected:
  ~InFolder() override {
    ::chmod(dir.path().c_str(), 0755);
    setLockWait(std::chrono::seconds(10));
    setOpeningSeam(nullptr);
    setStoreLockUnavailable(false);
  }
  tltest::TempDir dir;
  const std::string path = dir.file("audiodecoder.db");
};

template <typename Case>
class InFolderWith : public InFolder, public ::testing::WithParamInterface<Case> {};

constexpr auto kByName = [](const auto& info) { return std::string(info.param.name); };

struct ForkCase {
  const char* name;
  bool damaged;  // a store whose write version is 3, whose rows are carried
  OpeningStep step;
  Mode mode;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

// The case at whose step the test's seam forks, and the child it forked,
// which lives until it is killed.
const ForkCase* forkAt = nullptr;
pid_t forked = -1;

class StoreLockForkTest : public InFolderWith<ForkCase> {};

// A process forks a child (no exec) inside a start's held step; the child
// lives on. The hold ends with the step all the same: the parent's next
// opening, and another process's start, have the lock at once.
TEST_P(StoreLockForkTest, AChildForkedInsideTheHeldStepKeepsNoLock) {
  if (GetParam().damaged) {
    tltest::writeWriteVersion3Store(path, 3);
  } else {
    Database store(path, "audiodecoder");
    for (const char* key : {"a", "b", "c"}) store.insert<std::string>(key, "v");
  }
  forkAt = &GetParam();
  forked = -1;
  setOpeningSeam([](OpeningStep step, Mode mode) {
    if (forked >= 0 || step != forkAt->step || mode != forkAt->mode) return;
    if ((forked = ::fork()) == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  });
  EXPECT_EQ(rowsOfAStart(path), "3");
  ASSERT_GT(forked, 0);
  setLockWait(std::chrono::milliseconds(50));
  EXPECT_NO_THROW(EXPECT_EQ(Database(path, "audiodecoder").listKeys().size(), 3u));
  EXPECT_EQ(lockOfAnotherProcess(path), "held");
  ::kill(forked, SIGKILL);
  ASSERT_EQ(::waitpid(forked, nullptr, 0), forked);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StoreLockForkTest,
    ::testing::Values(ForkCase{"CheckOfASoundStore", false, OpeningStep::kCheck, Mode::kShared},
                      ForkCase{"CarryOfADamagedStore", true, OpeningStep::kMend, Mode::kExclusive}),
    kByName);

// A child that ends its copy of a hold (as it would leaving the held step
// on its way out) leaves the parent's hold as it is.
TEST_F(StoreLockForkTest, AChildThatEndsItsCopyOfTheHoldLeavesTheParentsHold) {
  std::optional<StoreLock> held(std::in_place, path, Mode::kExclusive);
  ASSERT_EQ(held->state(), StoreLock::State::kHeld);
  tltest::inChild([&] {
    held.reset();
    return std::string();
  });
  EXPECT_EQ(lockOfAnotherProcess(path), "busy");
  held.reset();
  EXPECT_EQ(lockOfAnotherProcess(path), "held");
}

// Whether a record lock is held on the first byte of the lock file of the
// store at `path`, asked from a description of its own.
std::string signOnTheLockFile(const std::string& path) {
  const int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &range);
  ::close(fd);
  if (rc != 0) return "not asked";
  return range.l_type == F_UNLCK ? "none" : "held";
}

using CheckSignTest = InFolder;

// A child forked during a check, which lives on, keeps no sign of it once
// the parent's check ends: another process's steps no longer wait for it.
TEST_F(CheckSignTest, AChildForkedDuringACheckKeepsNoSign) {
  { const StoreLock made(path, Mode::kShared); }
  std::optional<CheckUnderWay> check(std::in_place, path);
  ASSERT_EQ(signOnTheLockFile(path), "held");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  check.reset();
  EXPECT_EQ(signOnTheLockFile(path), "none");
  EXPECT_EQ(tltest::inChild([&] { return std::to_string(checkUnderWay(path)); }), "0");
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// Only other processes' checks lengthen a step's waits: the process's own
// checks (two threads' at once) are not seen here, and are seen by another
// process until the last of them ends.
TEST_F(CheckSignTest, OnlyAnotherProcesssCheckIsSeen) {
  { const StoreLock made(path, Mode::kShared); }
  const auto seenByAnother = [&] {
    return tltest::inChild([&] { return std::to_string(checkUnderWay(path)); });
  };
  std::optional<CheckUnderWay> first(std::in_place, path);
  std::optional<CheckUnderWay> second(std::in_place, path);
  EXPECT_FALSE(checkUnderWay(path));
  EXPECT_EQ(seenByAnother(), "1");
  first.reset();
  EXPECT_EQ(seenByAnother(), "1");
  second.reset();
  EXPECT_EQ(seenByAnother(), "0");
  // Another process's check is seen here.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const CheckUnderWay theirs(path);
    if (::write(ready[1], "c", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const CheckUnderWay mine(path);
  EXPECT_TRUE(checkUnderWay(path));
  ::kill(checker, SIGKILL);
  ASSERT_EQ(::waitpid(checker, nullptr, 0), checker);
  EXPECT_FALSE(checkUnderWay(path));
  ::close(ready[0]);
  ::close(ready[1]);
}

std::string stepsSeen;  // of the parent's start, as "<step> <mode>; "

using StoreLockSideBySideTest = InFolder;

// Two processes start on one sound store at once: while the first is held
// (stopped) inside its check, the second checks the store and opens it.
TEST_F(StoreLockSideBySideTest, ASecondStartChecksWhileTheFirstIsHeldInItsCheck) {
  {
    Database store(path, "audiodecoder");
    for (int i = 0; i < 50; ++i) store.insert<std::string>("flag" + std::to_string(i), "1");
  }
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    setOpeningSeam([](OpeningStep step, Mode) {
      if (step == OpeningStep::kCheck) ::raise(SIGSTOP);
    });
    tltest::writeFile(dir.file("first saw"), rowsOfAStart(path));
    ::_exit(0);
  }
  // Made after the fork, whose child has no thread but its own.
  const tltest::HangGuard guard("two starts checking one store", std::chrono::seconds(20));
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));
  setLockWait(std::chrono::milliseconds(100));
  stepsSeen.clear();
  setOpeningSeam([](OpeningStep step, Mode mode) {
    stepsSeen += step == OpeningStep::kCheck ? "check " : "mend ";
    stepsSeen += mode == Mode::kShared ? "shared; " : "exclusive; ";
  });
  EXPECT_EQ(rowsOfAStart(path), "50");
  ::kill(first, SIGCONT);  // the first goes on
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  EXPECT_EQ(stepsSeen, "check shared; ");
  EXPECT_EQ(tltest::readFile(dir.file("first saw")), "50");
}

// A lock file in a mode that does not let its user open it, taken by a
// child acting as another user when the test runs as root.
struct UnopenableCase {
  const char* name;
  mode_t mode;
  bool othersFile;   // the file is another user's than the start's
  const char* seen;  // "<state>; <mended()>; <failed()>", "<file>" for the file
  mode_t after;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class StoreLockUnopenableFileTest : public InFolderWith<UnopenableCase> {};

TEST_P(StoreLockUnopenableFileTest, OwnFileGetsItsModeBackAndAnothersStaysAsItIs) {
  const UnopenableCase& c = GetParam();
  if (c.othersFile && !tltest::runsAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const std::string file = path + ".lock";
  tltest::writeFile(file, "");
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  tltest::giveToChildUser(dir.path());
  if (!c.othersFile) tltest::giveToChildUser(file);
  struct stat before, after;
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);

  const std::string seen = asChildUser(false, [&] {
    const StoreLock held(path, Mode::kExclusive);
    const char* state = held.state() == StoreLock::State::kHeld          ? "held"
                        : held.state() == StoreLock::State::kUnavailable ? "unavailable"
                                                                         : "other";
    return std::string(state) + "; " + held.mended() + "; " + held.failed();
  });
  std::string expected = c.seen;
  if (const auto at = expected.find("<file>"); at != std::string::npos) {
    expected.replace(at, 6, file);
  }
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StoreLockUnopenableFileTest,
    ::testing::Values(
        UnopenableCase{"OwnFileOfModeZero", 0000, false,
                       "held; <file> could not be opened (Permission denied); its mode 0000 is "
                       "now 0600; ",
                       0600},
        UnopenableCase{"OwnFileOnlyOthersMayRead", 0044, false,
                       "held; <file> could not be opened (Permission denied); its mode 0044 is "
                       "now 0644; ",
                       0644},
        UnopenableCase{"AnotherUsersFileOfModeZero", 0000, true, "unavailable; ; Permission denied",
                       0000}),
    kByName);

// A start that cannot have the store's lock finds a carry record and no
// store: another process's start is carrying the rows right now (here the
// test holds the record's lock for it, its copy half written). The start
// leaves the carry alone and fails with code 5.
struct NoLockCase {
  const char* name;
  bool othersLockFile;  // else the folder is read-only
};

void PrintTo(const NoLockCase& c, std::ostream* os) { *os << c.name; }

class StoreLockUnavailableTest : public InFolderWith<NoLockCase> {};

TEST_P(StoreLockUnavailableTest, CarryUnderWayInAnotherProcessIsLeftAlone) {
  const bool othersLockFile = GetParam().othersLockFile;
  if (othersLockFile && !tltest::runsAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const std::string due = "audiodecoder.db.damaged\nheader: write version 3, read version 1\n";
  tltest::writeWriteVersion3Store(path + ".damaged", 3);
  tltest::writeFile(path + ".carry-due", due);
  tltest::writeFile(path + ".carry", "half a copy");
  for (const char* name : {"", ".damaged", ".carry-due", ".carry"}) {
    tltest::giveToChildUser(path + name);
  }
  tltest::giveToChildUser(dir.path());
  if (othersLockFile) tltest::writeFile(path + ".lock", "");
  const std::string unopenable = othersLockFile ? path + ".lock" : dir.path();
  ASSERT_EQ(::chmod(unopenable.c_str(), othersLockFile ? 0000 : 0555), 0);
  const std::string kept = tltest::readFile(path + ".damaged");
  const int record = ::open((path + ".carry-due").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(record, LOCK_EX), 0);

  setLockWait(std::chrono::milliseconds(50));
  const std::string seen = asChildUser(true, [&] { return rowsOfAStart(path); });
  ::close(record);

  EXPECT_EQ(seen, "code 5: another process is checking or mending the store; " + path +
                      ".carry-due was still locked after 50 ms\nOpener: Store " + path +
                      ": locking " + path +
                      ".lock failed: Permission denied; it is opened without it\n");
  EXPECT_EQ(tltest::whatLiesAt(path), "none");
  EXPECT_TRUE(tltest::readFile(path + ".damaged") == kept);
  EXPECT_EQ(tltest::whatLiesAt(path + ".carry"), "half a copy");
  EXPECT_EQ(tltest::whatLiesAt(path + ".carry-due"), due);
}

INSTANTIATE_TEST_SUITE_P(Starts, StoreLockUnavailableTest,
                         ::testing::Values(NoLockCase{"AnotherUsersLockFile", true},
                                           NoLockCase{"ReadOnlyFolder", false}),
                         kByName);

// A start in a read-only folder opens its store, and opens it again as the
// bundle stores do: the Warning that it goes on without the lock comes once.
TEST_F(StoreLockUnavailableTest, ReadOnlyFoldersWarningComesOnceInTheRun) {
  Database(path, "audiodecoder").insert<std::string>("flag1", "1");
  // The opening made it; a start in a read-only folder finds none.
  ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);
  tltest::giveToChildUser(path);
  tltest::giveToChildUser(dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

  const std::string seen = asChildUser(true, [&] {
    std::string rows = rowsOfAStart(path);
    rows += ", " + std::to_string(Database(path, "audiodecoder").listKeys().size());
    return rows + ", " + rowsOfAStart(path);
  });
  EXPECT_EQ(seen, "1, 1, 1\nOpener: Store " + path + ": locking " + path +
                      ".lock failed: Permission denied; it is opened without it\n");
}

// Starts without the store's lock meet a carry under way in another
// process, held between setting the store aside and moving its copy in:
// a second start by the same name, or by a link in another folder (whose
// lock is another file), makes no store where the copy goes and fails with
// code 5; a store made there all the same (by an earlier build) leaves the
// carry's record, and the next start carries the rows. No row is lost.
struct CarryCase {
  const char* name;
  const char* second;  // "" for a store made in the carry's way instead
  const char* byLink;  // the second start's path, a link to the store: "<link>"
  const char* first;   // what the carrying start saw
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

pid_t carrying = -1;  // the carrying start's process, stopped at each step

// Lets the carrying start go on until it stops at its next step; once.
bool resumed = false;
void resumeCarry() {
  if (std::exchange(resumed, true)) return;
  ::kill(carrying, SIGCONT);
  int status = 0;
  if (::waitpid(carrying, &status, WUNTRACED) != carrying || !WIFSTOPPED(status)) ::abort();
}

class StoreLockCarryTest : public InFolderWith<CarryCase> {};

TEST_P(StoreLockCarryTest, AStartDuringTheCarryLosesNoRow) {
  const CarryCase& c = GetParam();
  tltest::TempDir linking;
  const std::string link = linking.file("audiodecoder.db");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const auto filled = [&](std::string text) {
    for (const auto& [from, to] : {std::pair{"<db>", path}, {"<link>", link}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, std::string(from).size(), to);
      }
    }
    return text;
  };
  tltest::writeWriteVersion3Store(path, 3);
  resumed = false;
  setStoreLockUnavailable(true);
  setLockWait(std::chrono::milliseconds(50));
  carrying = ::fork();
  ASSERT_GE(carrying, 0);
  if (carrying == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    setOpeningSeam([](OpeningStep step, Mode) {
      if (step != OpeningStep::kCheck) ::raise(SIGSTOP);
    });
    tltest::writeFile(dir.file("first saw"), rowsOfAStart(path));
    ::_exit(0);
  }
  const tltest::HangGuard guard("a start during a carry", std::chrono::seconds(20));
  int status = 0;
  ASSERT_EQ(::waitpid(carrying, &status, WUNTRACED), carrying);
  ASSERT_TRUE(WIFSTOPPED(status));  // about to set the store aside
  if (*c.second != '\0') {
    // The second start has looked for a carry record and found none; the
    // first then sets the store aside before the second checks it.
    setOpeningSeam([](OpeningStep step, Mode) {
      if (step == OpeningStep::kCheck) resumeCarry();
    });
    EXPECT_EQ(rowsOfAStart(*c.byLink ? link : path), filled(c.second));
    setOpeningSeam(nullptr);
  } else {
    resumeCarry();
    tltest::writeFile(path, "");
  }
  ::kill(carrying, SIGCONT);
  ASSERT_EQ(::waitpid(carrying, nullptr, 0), carrying);
  EXPECT_EQ(tltest::readFile(dir.file("first saw")), filled(c.first));
  EXPECT_EQ(rowsOfAStart(path), "3");
  EXPECT_EQ(rowsOfAStart(link), "3");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StoreLockCarryTest,
    ::testing::Values(
        CarryCase{"SecondStartBySameName",
                  "code 5: another process is checking or mending the store; <db> is set aside "
                  "and <db>.carry-due records that its rows are to be carried back, so no new "
                  "store is made at its name",
                  "", "3"},
        CarryCase{"SecondStartByALinkInAnotherFolder",
                  "code 5: another process is checking or mending the store; <link> is a link "
                  "to <db>, which leads to no file, so no new store is made at its name",
                  "<link>", "3"},
        CarryCase{"StoreMadeInTheCarrysWay", "", "",
                  "code 5: another process is checking or mending the store; it is set aside as "
                  "<db>.damaged; carrying its rows over failed: output file already exists; its "
                  "carry record is kept, so the next start carries them"}),
    kByName);

// Runs `sql` on `db`; false when it failed.
bool run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Another process's check holds a read of the store (as quick_check does),
// and a third process's first write waits behind it to commit, which keeps
// every new read out meanwhile. A start waits for both rather than fail: it
// opens once the read ends, and the write commits. The read lasts longer
// than 5 s with the bound of 10 s, or past a bound of 300 ms while the
// check is marked as under way.
struct WaitCase {
  const char* name;
  int boundMs;
  int readMs;
  bool marked;  // the reader holds storefiles::CheckUnderWay
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class StoreWaitTest : public InFolderWith<WaitCase> {};

TEST_P(StoreWaitTest, AStartAndAWriteWaitOutALongCheck) {
  const WaitCase& c = GetParam();
  setLockWait(std::chrono::milliseconds(c.boundMs));
  Database(path, "audiodecoder").insert<std::string>("flag1", "1");
  int reading[2];
  ASSERT_EQ(::pipe(reading), 0);
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sqlite3* check = nullptr;
    std::optional<CheckUnderWay> underWay;
    if (c.marked) underWay.emplace(path);
    const bool held =
        sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        run(check, "BEGIN; SELECT count(*) FROM audiodecoder;");
    if (!held || ::write(reading[1], "r", 1) != 1) ::_exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.readMs));
    ::_exit(run(check, "COMMIT;") ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(::read(reading[0], &byte, 1), 1);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(Database(path, "audiodecoder").insert<std::string>("flag2", "2") ? 0 : 1);
  }
  const tltest::HangGuard guard("a start behind a long check", std::chrono::seconds(30));
  // The writer waits to commit once it holds SQLite's pending lock (a byte
  // of the file at 1 GiB).
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (struct flock pending{};;) {
    pending.l_type = F_WRLCK;
    pending.l_start = 0x40000000;
    pending.l_len = 1;
    ASSERT_EQ(::fcntl(file, F_GETLK, &pending), 0);
    if (pending.l_type != F_UNLCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(file);
  EXPECT_EQ(rowsOfAStart(path), "2");
  for (const pid_t child : {checker, writer}) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(reading[0]);
  ::close(reading[1]);
}

INSTANTIATE_TEST_SUITE_P(Reads, StoreWaitTest,
                         ::testing::Values(WaitCase{"LongerThanFiveSeconds", 10000, 5500, false},
                                           WaitCase{"PastTheBoundWhileMarked", 300, 1000, true}),
                         kByName);

// Another process stopped inside its check of the store (SIGSTOP, as a
// debugger would), holding SQLite's exclusive lock, meets the store's first
// write, or a read, once the start that opened the store is answered (that
// start spent all of its bound on the opening). The step waits as any step
// outside a start, past the bound while the check is under way, six bounds
// of its own, and fails with SQLite's reason.
using StepAfterTheStartTest = InFolderWith<bool>;

TEST_P(StepAfterTheStartTest, WaitsAsAStepOutsideAStart) {
  const bool write = GetParam();
  constexpr std::chrono::milliseconds kBound(200);
  setLockWait(kBound);
  Database(path, "audiodecoder").insert<std::string>("flag1", "1");
  std::unique_ptr<Database> store;
  {
    auto start = std::make_shared<StartWaits>();
    start->count(StartWaits::kCheckWaitBounds * kBound);
    const StartWaits::Scope inStart(start);
    Opener opener;
    ASSERT_NO_THROW(store = openSettingDamageAside(path, "audiodecoder", &opener));
  }
  const tltest::StoppedCheck checker(path, /*exclusive=*/true);
  ASSERT_TRUE(checker.stopped());
  const tltest::HangGuard guard("a step after the start", std::chrono::seconds(30));
  tltest::LogCapture log;
  if (write) {
    EXPECT_FALSE(store->insert<std::string>("flag2", "2"));
  } else {
    EXPECT_THROW(store->select<std::string>("flag1"), std::runtime_error);
  }
  const auto lines = log.matching("Database:: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, std::string("Database:: ") + (write ? "insert" : "select") +
                                  " failed in table audiodecoder of " + path +
                                  ": database is locked (5)");
}

INSTANTIATE_TEST_SUITE_P(Steps, StepAfterTheStartTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Write" : "Read");
});

// Another process stopped inside its check of the store (SIGSTOP, as a
// debugger would), holding the check's sign and a read of the whole file,
// for as long as the test runs.
class StoppedCheckTest : public InFolder {
 protected:
  void SetUp() override {
    setLockWait(std::chrono::milliseconds(kBoundMs));
    Database(path, "audiodecoder").insert<std::string>("flag1", "1");
    checker_.emplace(path, /*exclusive=*/false);
    ASSERT_TRUE(checker_->stopped());
  }
  static constexpr int kBoundMs = 200;
  std::optional<tltest::StoppedCheck> checker_;
};

// The library's shutdown ends a start's wait under way at once, well
// inside its bound of 10 s: the write fails, and the start is over.
TEST_F(StoppedCheckTest, TheShutdownEndsAStartsWaitAtOnce) {
  setLockWait(std::chrono::seconds(10));
  // Forked with no thread of the test's: the child starts its own.
  const std::string seen = tltest::inChild([&] {
    const tltest::HangGuard guard("a start's wait at the shutdown", std::chrono::seconds(8));
    Opener opener;
    std::unique_ptr<Database> store = openSettingDamageAside(path, "audiodecoder", &opener);
    bool written = true;
    std::thread writer([&] {
      const StartWaits::Scope inStart(std::make_shared<StartWaits>());  // a step of the start
      written = store->insert<std::string>("flag2", "2");
    });
    // The write waits to commit once it holds SQLite's pending lock (a byte
    // of the file at 1 GiB), a lock of this process: only a description's
    // own query (F_OFD_GETLK) sees it.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (struct flock pending{};;) {
      pending.l_type = F_WRLCK;
      pending.l_start = 0x40000000;
      pending.l_len = 1;
      if (::fcntl(file, F_OFD_GETLK, &pending) != 0 || pending.l_type != F_UNLCK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(file);
    tembrolexinsdk::DB::storefiles::stopStartWaits();
    writer.join();
    return std::string(written ? "written" : "refused");
  });
  EXPECT_EQ(seen, "refused");
}

using StoreLockShutdownTest = InFolder;

// The library's shutdown ends a start's wait for the store's lock file,
// which another process holds while it sets the store aside or carries its
// rows, as it ends its waits for the file: the start fails with code 5 at
// once, well inside its wait of 10 s.
TEST_F(StoreLockShutdownTest, TheShutdownEndsAStartsWaitForTheLockFileAtOnce) {
  setLockWait(std::chrono::seconds(10));
  const std::string seen = tltest::inChild([&] {
    const tltest::HangGuard guard("a start's wait for the lock file at the shutdown",
                                  std::chrono::seconds(8));
    // A second description of this process's conflicts as another
    // process's would.
    const StoreLock mending(path, Mode::kExclusive);
    std::string rows;
    std::thread start([&] { rows = rowsOfAStart(path); });
    tembrolexinsdk::DB::storefiles::stopStartWaits();
    start.join();
    return rows;
  });
  EXPECT_EQ(seen, "code 5: another process is checking or mending the store; " + path +
                      ".lock was still locked when the library shut down");
}

using StoreCheckTest = InFolder;

// A check that another connection's hold of the file refuses counts as not
// made: the next start of the run checks, and sets the damaged file aside.
TEST_F(StoreCheckTest, ACheckRefusedByAHoldIsMadeAtTheNextStart) {
  tltest::writeDamagedPageStore(path);
  setLockWait(std::chrono::milliseconds(50));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_TRUE(run(holder, "BEGIN EXCLUSIVE;"));
  EXPECT_EQ(rowsOfAStart(path), "code 5: database is locked");
  ASSERT_TRUE(run(holder, "COMMIT;"));
  sqlite3_close(holder);
  EXPECT_EQ(rowsOfAStart(path), "0");
  EXPECT_NE(tltest::whatLiesAt(path + ".damaged"), "none");
}

}  // namespace
