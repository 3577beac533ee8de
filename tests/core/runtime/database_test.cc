/*
 * Exercises the Database key-value store from outside. Each test opens stores on a file in a fresh
 * temporary folder, drives insert, select, exists, remove and listKeys, and checks the results
 * both through the store and by reading the SQLite file directly with rawValue. Parameterized
 * suites feed bool texts, byte-exact values, awkward table names and unusable files through the
 * same paths. The concurrency section registers a counting VFS as SQLite's default, so connections
 * opened while it lives are observed and tests can check that stores of one file never hold it at
 * the same time. Further tests run several processes and plain sqlite3 connections against a
 * store, checking that failures are thrown or logged rather than read as missing rows.
 */
#include "core/runtime/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/database_seams_private.h"
#include "core/runtime/store_files.h"
#include "tests/core/runtime/log_capture_util.h"
#include "tests/support/damaged_store.h"
#include "tests/support/temp_dir.h"

namespace {

using tembrolexinsdk::INamedObject;
using tembrolexinsdk::DB::Database;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Reads one row's Value bytes straight from the file, bypassing the store.
std::string rawValue(const std::string& path, const std::string& table, const std::string& key) {
  // Opened read-only so the check cannot create or change the file. If the open fails, the EXPECT
  // records it, prepare fails below, and the sentinel is returned.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string quoted;
  // Doubles each double quote so the name fits inside a double-quoted identifier; for example the
  // table "quoted" with its quotes becomes """quoted""". This quoting is independent of the
  // store's own, so names from the table-name suite reach the same table by a second route.
  for (char c : table) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
  const std::string sql = "SELECT Value FROM \"" + quoted + "\" WHERE Key=?";
  sqlite3_stmt* stmt = nullptr;
  // A sentinel that differs from every value the tests store, including the empty one, so a
  // missing row never compares equal to an expected empty value.
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    // Binds with an explicit length so keys containing zero bytes match whole. SQLITE_TRANSIENT
    // makes SQLite take its own copy of the bytes.
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // The Value column must hold a BLOB. A TEXT value with the same bytes would still fail here.
      EXPECT_EQ(sqlite3_column_type(stmt, 0), SQLITE_BLOB);
      const void* p = sqlite3_column_blob(stmt, 0);
      // A zero-length blob can come back as a null pointer. The empty literal keeps assign valid
      // with a length of 0.
      out.assign(p ? static_cast<const char*>(p) : "",
                 static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  }
  // Finalizing a null statement is a no-op in SQLite, so this cleanup runs whether or not prepare
  // succeeded.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Each test gets its own temporary folder. path_ names a file in it that the first test asserts
// does not yet exist.
class DatabaseTest : public ::testing::Test {
 protected:
  tltest::TempDir dir_;
  std::string path_ = dir_.file("audiodecoder.db");
};

TEST_F(DatabaseTest, CreatesTheFileAndReopeningKeepsTheRows) {
  ASSERT_FALSE(std::filesystem::exists(path_));
  {
    Database store(path_, "audiodecoder");
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_TRUE(store.insert<std::string>("deviceId", "abc-123"));
    EXPECT_TRUE(store.insert("optedIn", true));
  }
  // The first store was destroyed at the end of the block, so this reopen reads only what reached
  // the file.
  Database again(path_, "audiodecoder");
  EXPECT_EQ(again.select<std::string>("deviceId"), "abc-123");
  EXPECT_TRUE(again.select<bool>("optedIn"));
  EXPECT_THAT(again.listKeys(), UnorderedElementsAre("deviceId", "optedIn"));
  // Another table in the same file is separate.
  Database other(path_, "other");
  EXPECT_THAT(other.listKeys(), IsEmpty());
}

TEST_F(DatabaseTest, DuplicateInsertIsRefusedAndKeepsTheValue) {
  Database store(path_, "t");
  ASSERT_TRUE(store.insert<std::string>("k", "first"));
  // An existing key refuses a second insert whatever type is inserted, and the first value stays
  // as it was.
  EXPECT_FALSE(store.insert<std::string>("k", "second"));
  EXPECT_FALSE(store.insert("k", true));
  EXPECT_EQ(store.select<std::string>("k"), "first");
  // Replacing is remove, then insert.
  EXPECT_TRUE(store.remove("k"));
  EXPECT_TRUE(store.insert<std::string>("k", "second"));
  EXPECT_EQ(store.select<std::string>("k"), "second");
  EXPECT_THAT(store.listKeys(), ElementsAre("k"));
}

TEST_F(DatabaseTest, MissingKeysGiveDefaults) {
  Database store(path_, "t");
  EXPECT_EQ(store.select<std::string>("missing"), "");
  EXPECT_FALSE(store.select<bool>("missing"));
  EXPECT_FALSE(store.exists("missing"));
  EXPECT_THAT(store.listKeys(), IsEmpty());
}

TEST_F(DatabaseTest, RemoveAndExists) {
  Database store(path_, "t");
  // Removing an absent key reports success, so remove's result tells whether the statement ran,
  // not whether a row went away.
  EXPECT_TRUE(store.remove("never-there"));
  EXPECT_FALSE(store.exists("never-there"));
  ASSERT_TRUE(store.insert<std::string>("k", ""));
  EXPECT_TRUE(store.exists("k"));  // an empty value is still a row
  EXPECT_EQ(store.select<std::string>("k"), "");
  EXPECT_TRUE(store.remove("k"));
  EXPECT_FALSE(store.exists("k"));
  // A second remove of a key that is already gone is likewise true.
  EXPECT_TRUE(store.remove("k"));
}

// Booleans reach the file as the one-character texts "1" and "0". The last check shows that a bool
// row also reads back as that text.
TEST_F(DatabaseTest, BoolsAreStoredAsOneCharacter) {
  {
    Database store(path_, "flags");
    ASSERT_TRUE(store.insert("yes", true));
    ASSERT_TRUE(store.insert("no", false));
  }
  EXPECT_EQ(rawValue(path_, "flags", "yes"), "1");
  EXPECT_EQ(rawValue(path_, "flags", "no"), "0");
  Database store(path_, "flags");
  EXPECT_TRUE(store.select<bool>("yes"));
  EXPECT_FALSE(store.select<bool>("no"));
  EXPECT_EQ(store.select<std::string>("yes"), "1");
}

// A text stored with insert<std::string>, and the bool that select<bool> must give for it.
struct BoolReading {
  const char* stored;
  bool expected;
};

class DatabaseBoolReadingTest : public DatabaseTest,
                                public ::testing::WithParamInterface<BoolReading> {};

// A stored text reads as a bool by its integer value.
TEST_P(DatabaseBoolReadingTest, ReadsTheTextAsAnInteger) {
  Database store(path_, "t");
  ASSERT_TRUE(store.insert<std::string>("k", GetParam().stored));
  EXPECT_EQ(store.select<bool>("k"), GetParam().expected);
}

// Only a leading integer counts. "42", "-1" and "7up" (leading 7) are nonzero and read true. ""
// and "true" have no leading digits, so they read as 0 and give false.
INSTANTIATE_TEST_SUITE_P(Texts, DatabaseBoolReadingTest,
                         ::testing::Values(BoolReading{"1", true}, BoolReading{"0", false},
                                           BoolReading{"42", true}, BoolReading{"-1", true},
                                           BoolReading{"", false}, BoolReading{"true", false},
                                           BoolReading{"7up", true}));

// A value and what it is. GoogleTest prints each parameter of every case as
// each test process starts; the description stands in for the value, which
// printed whole (a megabyte, byte by byte) would cost every process of this
// executable far more than the test itself.
struct StoredValue {
  const char* what;
  std::string value;
};

// GoogleTest finds this overload by argument-dependent lookup and prints only the description,
// never the value.
void PrintTo(const StoredValue& v, std::ostream* os) { *os << v.what; }

class DatabaseValueTest : public DatabaseTest, public ::testing::WithParamInterface<StoredValue> {};

// Values come back whole: zero bytes, high bytes, empty, large.
TEST_P(DatabaseValueTest, ValueRoundTripsByteForByte) {
  // A reference into the suite's parameter, which outlives the test body.
  const std::string& value = GetParam().value;
  {
    Database store(path_, "t");
    ASSERT_TRUE(store.insert<std::string>("key", value));
    EXPECT_EQ(store.select<std::string>("key"), value);
  }
  // Checked after the store is destroyed, against the file's raw bytes, then once more through a
  // fresh store.
  EXPECT_EQ(rawValue(path_, "t", "key"), value);
  Database store(path_, "t");
  EXPECT_EQ(store.select<std::string>("key"), value);
}

// All 256 byte values in order, 0 through 255, so one value carries both zero and high bytes.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Each string is built with an explicit length. Without it, "a\0b" would stop at "a" and the
// trailing zero in "ends with zero\0" would be lost.
INSTANTIATE_TEST_SUITE_P(Values, DatabaseValueTest,
                         ::testing::Values(StoredValue{"empty", std::string()},
                                           StoredValue{"text", std::string("plain text")},
                                           StoredValue{"inner zero", std::string("a\0b", 3)},
                                           StoredValue{"one zero", std::string("\0", 1)},
                                           StoredValue{"trailing zero",
                                                       std::string("ends with zero\0", 15)},
                                           StoredValue{"every byte", allBytes()},
                                           StoredValue{"1 MiB", std::string(1 << 20, 'x')}));

// "a\0b" and "a" must be distinct keys. If the zero cut the key short, the second insert would be
// refused as a duplicate and the counts below would differ.
TEST_F(DatabaseTest, KeysWithZeroBytesAreKeptWhole) {
  Database store(path_, "t");
  const std::string key("a\0b", 3);
  ASSERT_TRUE(store.insert<std::string>(key, "v1"));
  ASSERT_TRUE(store.insert<std::string>("a", "v2"));
  EXPECT_EQ(store.select<std::string>(key), "v1");
  EXPECT_EQ(store.select<std::string>("a"), "v2");
  EXPECT_THAT(store.listKeys(), UnorderedElementsAre(key, "a"));
  EXPECT_TRUE(store.remove(key));
  EXPECT_THAT(store.listKeys(), ElementsAre("a"));
}

class DatabaseTableNameTest : public DatabaseTest,
                              public ::testing::WithParamInterface<std::string> {};

// Bundle ids become table names: quotes and backquotes must neither break
// the statements nor reach other tables.
TEST_P(DatabaseTableNameTest, EveryOperationWorks) {
  const std::string table = GetParam();
  // The victim table is created first in the same file. Any statement that escaped its quoting and
  // touched it would show in the final checks.
  Database victim(path_, "victim");
  ASSERT_TRUE(victim.insert<std::string>("keep", "me"));

  {
    Database store(path_, table);
    EXPECT_TRUE(store.insert<std::string>("k", "v"));
    EXPECT_TRUE(store.exists("k"));
    EXPECT_EQ(store.select<std::string>("k"), "v");
    EXPECT_THAT(store.listKeys(), ElementsAre("k"));
    EXPECT_TRUE(store.remove("k"));
    EXPECT_FALSE(store.exists("k"));
    EXPECT_TRUE(store.insert<std::string>("k2", "v2"));
  }
  Database reopened(path_, table);
  EXPECT_EQ(reopened.select<std::string>("k2"), "v2");
  EXPECT_EQ(victim.select<std::string>("keep"), "me");
  EXPECT_THAT(victim.listKeys(), ElementsAre("keep"));
  // rawValue reaches the table through its own quoting, so this confirms the table in the file
  // carries exactly the given name.
  EXPECT_EQ(rawValue(path_, table, "k2"), "v2");
}

// The names are: plain; with dot and dash; backquotes single, doubled and embedded; single and
// double quotes; a space; two names shaped like statements that would drop victim if spliced in
// unquoted; and a UTF-8 text.
INSTANTIATE_TEST_SUITE_P(Names, DatabaseTableNameTest,
                         ::testing::Values("audiodecoder", "com.example.bundle-1", "a`b", "`", "``",
                                           "it's", "\"quoted\"", "with space",
                                           "victim`;DROP TABLE `victim",
                                           "t` (`Key` TEXT);DROP TABLE `victim`;--",
                                           "\xc3\xa9t\xc3\xa9"));

// Identifiers are backquoted, and a backquote inside the name is doubled, so a`b becomes `a``b`.
TEST_F(DatabaseTest, CreationStatementText) {
  Database plain(path_, "audiodecoder");
  EXPECT_EQ(plain.generateTableCreationSQL(),
            "CREATE TABLE IF NOT EXISTS `audiodecoder` (`Key` TEXT NOT NULL UNIQUE,`Value` BLOB "
            "NOT NULL,PRIMARY KEY(`Key`));");
  Database quoted(path_, "a`b");
  EXPECT_EQ(quoted.generateTableCreationSQL(),
            "CREATE TABLE IF NOT EXISTS `a``b` (`Key` TEXT NOT NULL UNIQUE,`Value` BLOB NOT "
            "NULL,PRIMARY KEY(`Key`));");
}

// Code 14 is SQLite's SQLITE_CANTOPEN. The mutex lookup must also work for a path whose folder
// does not exist.
TEST_F(DatabaseTest, FolderThatDoesNotExistFailsWithCantOpen) {
  const std::string bad = dir_.file("no/such/folder/BundleData.db");
  try {
    Database store(bad, "t");
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Database did not open properly. ErrorCode: 14");
  }
  // The file's mutex was released.
  tembrolexin::Mutex* m = Database::getDatabaseFileMutex(bad);
  // try_lock succeeds only if the failed constructor released the file's mutex.
  ASSERT_TRUE(m->try_lock());
  m->unlock();
}

TEST_F(DatabaseTest, PathWithAZeroByteIsNotOpened) {
  try {
    // The C string of this path is exactly path_. If the zero byte were dropped, SQLite would
    // create path_ itself, which the last check forbids.
    Database store(path_ + std::string("\0.other", 7), "t");
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Database did not open properly. ErrorCode: 14");
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(DatabaseTest, FileThatIsNotADatabaseFailsTableCreation) {
  // 4096 non-database bytes. SQLite opens such a file without complaint and reports SQLITE_NOTADB
  // (26) only at the first statement, here table creation.
  std::ofstream(path_) << std::string(4096, 'z');
  try {
    Database store(path_, "t");
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Create table failed. Error code: 26");
  }
  // The mutex must be free again after a failure that came later than the open.
  tembrolexin::Mutex* m = Database::getDatabaseFileMutex(path_);
  ASSERT_TRUE(m->try_lock());
  m->unlock();
}

// SQLite's code 1 is damage only for "unsupported file format" (below).
TEST_F(DatabaseTest, TableNameWithZeroByteFailsTableCreation) {
  // The file itself is sound and only the name is refused, so this code 1 is not damage.
  try {
    Database store(path_, std::string("a\0b", 3));
    FAIL() << "constructed";
  } catch (const tembrolexinsdk::DB::OpenError& e) {
    EXPECT_STREQ(e.what(), "Create table failed. Error code: 1");
    EXPECT_FALSE(e.damaged());
  }
}

// What the opener of a store needs to decide: SQLite's code, its reason, and
// whether the file is damaged; the text stays the constructor's.
struct OpenFailure {
  const char* name;
  // Builds the unusable thing at the given path before the store tries to open it.
  void (*make)(const std::string& path);
  // The text the store's constructor gives through std::invalid_argument::what().
  const char* text;
  int code;
  const char* reason;
  bool damaged;
};

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class DatabaseOpenFailureTest : public DatabaseTest,
                                public ::testing::WithParamInterface<OpenFailure> {};

// The case runs in this order: build the file, record what lies at the path, then try to
// construct. It expects an OpenError and checks its code, reason and damage flag. Finally it
// confirms the path is unchanged.
TEST_P(DatabaseOpenFailureTest, ThrowsTheCodeAndSQLitesReason) {
  const OpenFailure& c = GetParam();
  c.make(path_);
  const std::string before = tltest::whatLiesAt(path_);
  try {
    Database store(path_, "audiodecoder");
    FAIL() << "constructed";
  } catch (const tembrolexinsdk::DB::OpenError& e) {
    // Binding to the base class checks that callers catching std::invalid_argument still see the
    // same text.
    const std::invalid_argument& asBefore = e;
    EXPECT_STREQ(asBefore.what(), c.text);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.reason(), c.reason);
    EXPECT_EQ(e.damaged(), c.damaged);
  }
  EXPECT_EQ(tltest::whatLiesAt(path_), before);  // read, never written
}

INSTANTIATE_TEST_SUITE_P(
    Files, DatabaseOpenFailureTest,
    ::testing::Values(
        OpenFailure{"Garbage", tltest::writeGarbageStore, "Create table failed. Error code: 26", 26,
                    "file is not a database", true},
        // A schema format number in the header that no SQLite writes.
        OpenFailure{"UnsupportedFileFormat",
                    [](const std::string& path) { tltest::writeSchemaFormatStore(path, 5); },
                    "Create table failed. Error code: 1", 1, "unsupported file format", true},
        // Opened for reading, a pipe without a writer would block for ever.
        OpenFailure{"NamedPipe",
                    [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0444), 0); },
                    "Database did not open properly. ErrorCode: 14", 14, "not a regular file",
                    false},
        OpenFailure{"LinkToAPipe",
                    [](const std::string& path) {
                      // The pipe sits beside path and the link points to it. The store must follow
                      // the link and check the kind of file at its target.
                      ASSERT_EQ(::mkfifo((path + ".pipe").c_str(), 0444), 0);
                      std::filesystem::create_symlink(path + ".pipe", path);
                    },
                    "Database did not open properly. ErrorCode: 14", 14, "not a regular file",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DatabaseStaticTest, ReturnCodeSuccess) {
  // Only SQLITE_OK and SQLITE_DONE count as success. SQLITE_ROW does not, so a step that yields a
  // row is not success by this check.
  const std::vector<std::pair<int, bool>> cases = {{SQLITE_OK, true},    {SQLITE_DONE, true},
                                                   {SQLITE_ROW, false},  {SQLITE_ERROR, false},
                                                   {SQLITE_BUSY, false}, {SQLITE_CONSTRAINT, false},
                                                   {SQLITE_FULL, false}, {SQLITE_LOCKED, false}};
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(Database::returnCodeSuccess(code), expected) << code;
  }
}

TEST_F(DatabaseTest, OneMutexPerFileWhateverItsSpelling) {
  std::filesystem::create_directory(dir_.file("sub"));
  std::filesystem::create_directory_symlink(dir_.path(), dir_.file("alias"));
  // Runs once before and once after the file exists, so the mapping must not depend on the file
  // being there.
  for (bool created : {false, true}) {
    // The store is created and destroyed within the statement; it only brings the file into being.
    if (created) Database store(path_, "t");
    tembrolexin::Mutex* m = Database::getDatabaseFileMutex(path_);
    EXPECT_EQ(Database::getDatabaseFileMutex(dir_.path() + "/./audiodecoder.db"), m) << created;
    EXPECT_EQ(Database::getDatabaseFileMutex(dir_.path() + "//audiodecoder.db"), m) << created;
    EXPECT_EQ(Database::getDatabaseFileMutex(dir_.file("sub/../audiodecoder.db")), m) << created;
    EXPECT_EQ(Database::getDatabaseFileMutex(dir_.file("alias/audiodecoder.db")), m) << created;
    // Differing only in letter case names a different file on a case-sensitive file system, so it
    // gets another mutex.
    EXPECT_NE(Database::getDatabaseFileMutex(dir_.file("Audiodecoder.db")), m) << created;
  }
}

TEST_F(DatabaseTest, NameIsDatabase) {
  Database store(path_, "t");
  const INamedObject& named = store;
  EXPECT_EQ(named.GetName(), "Database");
  EXPECT_EQ(Database::name, "Database");
}

TEST_F(DatabaseTest, HeldLockRunsSeveralOperationsAcrossStoresOfOnePath) {
  Database a(path_, "one");
  Database b(path_, "two");
  {
    // One lock, taken through store a, guards the file's mutex. Both stores, which use different
    // tables of that file, accept it for every operation below.
    Database::FileLock lock = a.lockFile();
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), Database::getDatabaseFileMutex(path_));
    EXPECT_FALSE(a.exists(lock, "k"));
    EXPECT_TRUE(a.insert<std::string>(lock, "k", "v"));
    EXPECT_FALSE(a.insert<std::string>(lock, "k", "w"));
    EXPECT_TRUE(b.insert(lock, "flag", true));
    EXPECT_EQ(a.select<std::string>(lock, "k"), "v");
    EXPECT_TRUE(b.select<bool>(lock, "flag"));
    EXPECT_THAT(b.listKeys(lock), ElementsAre("flag"));
    EXPECT_TRUE(b.remove(lock, "flag"));
    EXPECT_THAT(b.listKeys(lock), IsEmpty());
  }
  // Released: the self-locking operations run again.
  EXPECT_EQ(a.select<std::string>("k"), "v");
}

// A lock is accepted only if it is held and belongs to this store's file. Otherwise each locked
// operation throws std::logic_error before touching the file.
TEST_F(DatabaseTest, LockOfAnotherFileOrNotHeldIsRefused) {
  Database a(path_, "t");
  Database elsewhere(dir_.file("other.db"), "t");
  {
    Database::FileLock wrong = elsewhere.lockFile();
    EXPECT_THROW(a.insert<std::string>(wrong, "k", "v"), std::logic_error);
    EXPECT_THROW(a.select<std::string>(wrong, "k"), std::logic_error);
    EXPECT_THROW(a.remove(wrong, "k"), std::logic_error);
    EXPECT_THROW(a.exists(wrong, "k"), std::logic_error);
    EXPECT_THROW(a.listKeys(wrong), std::logic_error);
  }
  Database::FileLock released = a.lockFile();
  released.unlock();
  EXPECT_THROW(a.exists(released, "k"), std::logic_error);
  // The self-locking variant still works once the lock is released.
  EXPECT_FALSE(a.exists("k"));
}

// ---- concurrency, instrumented through an SQLite VFS shim ----------------------------------
//
// The shim forwards to the default VFS and counts, for main database files,
// how many connections hold a lock (SHARED or stronger) at once. SQLite holds
// such a lock for the whole of each statement, so two operations overlapping
// on one file show up as two holders. Reads yield to widen any window.

struct ShimFile {
  // A ShimFile header is followed, in the same allocation, by the default VFS's own file object.
  // real() points just past this header, and szOsFile is sized for both parts.
  sqlite3_file base;
  // Only main database files are counted. Journal and temporary files opened through the shim pass
  // straight through.
  bool mainDb;
  // The last lock level this file reached successfully. A fresh file starts at SQLITE_LOCK_NONE.
  int level;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// Shared by every shim file in the process. CountingVfs resets both counters to zero.
std::atomic<int> gHolders{0};
std::atomic<int> gMaxHolders{0};
sqlite3_vfs* gRealVfs = nullptr;

// Counts only the transitions between no lock and some lock; moving between held levels, such as
// SHARED to RESERVED, changes nothing. For example, connection a locks (holders 1, max 1) and then
// b locks (holders 2, max 2). When a unlocks, holders returns to 1 and max stays 2.
void noteLevel(ShimFile* f, int level) {
  if (!f->mainDb) return;
  const bool wasHeld = f->level > SQLITE_LOCK_NONE;
  const bool isHeld = level > SQLITE_LOCK_NONE;
  f->level = level;
  if (!wasHeld && isHeld) {
    const int now = ++gHolders;
    int seen = gMaxHolders.load();
    // On failure compare_exchange_weak reloads seen. The loop ends once the maximum is at least
    // now, whether this thread raised it or another did.
    while (now > seen && !gMaxHolders.compare_exchange_weak(seen, now)) {
    }
  } else if (wasHeld && !isHeld) {
    --gHolders;
  }
}

// The cast is valid because base is ShimFile's first member and SQLite passes back the pointer it
// was given.
ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int shimClose(sqlite3_file* f) {
  // Closing a file that still holds a lock counts it out, so the count cannot drift upward across
  // connections.
  noteLevel(shim(f), SQLITE_LOCK_NONE);
  return shim(f)->real()->pMethods->xClose(shim(f)->real());
}
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  // Yields before each read so another thread can run while a lock is held, widening any overlap
  // window.
  std::this_thread::yield();
  return shim(f)->real()->pMethods->xRead(shim(f)->real(), b, n, o);
}
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return shim(f)->real()->pMethods->xWrite(shim(f)->real(), b, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 s) {
  return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), s);
}
int shimSync(sqlite3_file* f, int flags) {
  return shim(f)->real()->pMethods->xSync(shim(f)->real(), flags);
}
int shimFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), s);
}
int shimLock(sqlite3_file* f, int level) {
  const int rc = shim(f)->real()->pMethods->xLock(shim(f)->real(), level);
  // Recorded only on success. A lock refused as busy leaves the count unchanged.
  if (rc == SQLITE_OK) noteLevel(shim(f), level);
  return rc;
}
int shimUnlock(sqlite3_file* f, int level) {
  const int rc = shim(f)->real()->pMethods->xUnlock(shim(f)->real(), level);
  // Unlocking down to SHARED keeps the file counted; only a move to NONE releases it.
  if (rc == SQLITE_OK) noteLevel(shim(f), level);
  return rc;
}
int shimCheckReserved(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int shimSectorSize(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xSectorSize(shim(f)->real());
}
int shimDeviceCharacteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}

// Version 1 tells SQLite that only the first twelve methods exist. The trailing nulls fill the
// version 2 and 3 slots, which it will not call.
const sqlite3_io_methods kShimMethods = {1,
                                         shimClose,
                                         shimRead,
                                         shimWrite,
                                         shimTruncate,
                                         shimSync,
                                         shimFileSize,
                                         shimLock,
                                         shimUnlock,
                                         shimCheckReserved,
                                         shimFileControl,
                                         shimSectorSize,
                                         shimDeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

// pMethods stays null unless the real open succeeds, since SQLite does not call xClose on a file
// whose open left pMethods null.
int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  ShimFile* f = shim(file);
  f->base.pMethods = nullptr;
  f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->level = SQLITE_LOCK_NONE;
  const int rc = gRealVfs->xOpen(gRealVfs, name, f->real(), flags, outFlags);
  if (rc == SQLITE_OK) f->base.pMethods = &kShimMethods;
  return rc;
}

// Copies the default VFS, renames it, widens szOsFile for the shim header and swaps in shimOpen.
// It then registers the copy as the new default, which the second argument of 1 selects. Every
// other VFS function stays the default's. The shared-file test expects at least one holder, which
// happens only if the stores' connections are opened through this default.
class CountingVfs {
 public:
  CountingVfs() {
    gRealVfs = sqlite3_vfs_find(nullptr);
    vfs_ = *gRealVfs;
    vfs_.zName = "tl-counting";
    vfs_.szOsFile = static_cast<int>(sizeof(ShimFile)) + gRealVfs->szOsFile;
    vfs_.xOpen = shimOpen;
    vfs_.pNext = nullptr;
    gHolders = 0;
    gMaxHolders = 0;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  // Unregistering restores the previous default for later tests.
  ~CountingVfs() { sqlite3_vfs_unregister(&vfs_); }

 private:
  sqlite3_vfs vfs_;
};

// The instrument itself: two plain connections with overlapping statements
// are seen as two holders.
TEST_F(DatabaseTest, InstrumentSeesOverlappingConnections) {
  {
    // Seeded before the instrument exists, so the counts below come only from connections a and b.
    Database seed(path_, "t");
    ASSERT_TRUE(seed.insert<std::string>("k", "v"));
  }
  CountingVfs vfs;
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &a), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path_.c_str(), &b), SQLITE_OK);
  sqlite3_stmt* sa = nullptr;
  sqlite3_stmt* sb = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(a, "SELECT * FROM t", -1, &sa, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(b, "SELECT * FROM t", -1, &sb, nullptr), SQLITE_OK);
  // A step that returns a row leaves the statement open, and its SHARED lock stays held until
  // finalize.
  EXPECT_EQ(sqlite3_step(sa), SQLITE_ROW);  // a holds its read lock mid-statement
  EXPECT_EQ(sqlite3_step(sb), SQLITE_ROW);
  EXPECT_EQ(gMaxHolders.load(), 2);
  sqlite3_finalize(sa);
  sqlite3_finalize(sb);
  sqlite3_close(a);
  sqlite3_close(b);
  // Finalize ends each statement and close releases both files, so the count is back to zero.
  EXPECT_EQ(gHolders.load(), 0);
}

// Two threads, each with its own store, on one file reached by one path or
// by two spellings of it.
class DatabaseSharedFileTest : public DatabaseTest,
                               public ::testing::WithParamInterface<const char*> {};

// Each thread runs kRounds rounds on its own store. A round inserts a key, reads it back, checks
// that it exists, lists the keys and removes the key on even rounds. Any mismatch is counted as a
// failure.
TEST_P(DatabaseSharedFileTest, TwoThreadsNeverOverlap) {
  CountingVfs vfs;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  auto worker = [&](const std::string& prefix, const std::string& path) {
    Database store(path, "shared");
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = prefix + std::to_string(i);
      if (!store.insert<std::string>(key, "value" + std::to_string(i))) ++failures;
      if (store.select<std::string>(key) != "value" + std::to_string(i)) ++failures;
      if (!store.exists(key)) ++failures;
      store.listKeys();
      if (i % 2 == 0 && !store.remove(key)) ++failures;
    }
  };
  std::thread t1(worker, "a", path_);
  // The second thread reaches the file through the parameter's spelling. "/./audiodecoder.db"
  // differs in text from path_ but must share its lock.
  std::thread t2(worker, "b", dir_.path() + GetParam());
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(gMaxHolders.load(), 1);
  // A maximum of 1 means no two operations of the stores ever held the file at once.
  EXPECT_EQ(gMaxHolders.load(), 1) << "two operations held the file at once";
  Database check(path_, "shared");
  // Each thread keeps its 30 odd-numbered keys, and 30 + 30 = 60 = kRounds.
  EXPECT_EQ(check.listKeys().size(), static_cast<size_t>(kRounds));  // odd rounds of both
}

INSTANTIATE_TEST_SUITE_P(Spellings, DatabaseSharedFileTest,
                         ::testing::Values("/audiodecoder.db", "/./audiodecoder.db"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? "SamePath" : "OtherSpelling";
                         });

// ---- other connections and processes ----------------------------------------------------

// Six processes insert 300 rows each into one file at the same time: every
// insert succeeds and every row is there afterwards.
TEST(DatabaseProcessTest, SixProcessesKeepEveryRow) {
  constexpr int kProcesses = 6;
  constexpr int kRows = 300;
  // In memory where possible: the test is about locking, not disk flushes.
  const tltest::TempDir dir("/dev/shm");
  // The file and table exist before any child starts, so the children contend only on inserts.
  const std::string path_ = dir.file("shared.db");
  { Database create(path_, "shared"); }
  // A start gate. Children block reading until every write end is closed, and read then returns 0
  // (end of file).
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: no test macros, no exit handlers; the exit code tells.
      ::close(go[1]);
      char byte;
      // The exit codes are 0 when all inserts succeeded, 1 when an insert was refused, 2 when the
      // store threw, and 3 when the gate read failed.
      if (::read(go[0], &byte, 1) < 0) ::_exit(3);
      int failed = 0;
      try {
        Database store(path_, "shared");
        for (int i = 0; i < kRows; ++i) {
          if (!store.insert<std::string>(std::to_string(p) + "-" + std::to_string(i), "v")) {
            ++failed;
          }
        }
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file: every child starts now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  Database check(path_, "shared");
  // Six processes times 300 rows make 1800 keys, all distinct because each key carries its process
  // number.
  EXPECT_EQ(check.listKeys().size(), static_cast<size_t>(kProcesses * kRows));
}

// Runs `sql` on a plain connection of its own; true on success.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// While another connection holds the file exclusively (as a writer does
// while it commits), readers wait for it instead of reporting a present key
// as missing.
TEST_F(DatabaseTest, ReadersWaitForAnotherWriterAndSeeTheOldValue) {
  Database store(path_, "t");
  ASSERT_TRUE(store.insert<std::string>("k", "old"));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  // The writer takes an exclusive lock and deletes every row without committing. Until it rolls
  // back, no other connection can read the file.
  ASSERT_TRUE(exec(writer, "BEGIN EXCLUSIVE; DELETE FROM t;"));
  std::atomic<bool> reading{false};
  // Waits until the main thread is about to read, then holds the lock briefly and rolls back, so
  // the reads below must wait rather than fail.
  std::thread release([&] {
    while (!reading.load()) std::this_thread::yield();
    // Long enough for the reads below to meet the lock; they wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    exec(writer, "ROLLBACK;");
  });
  reading = true;
  // "old" is expected because the delete was rolled back. A read that gave up early would throw or
  // return the empty default.
  EXPECT_EQ(store.select<std::string>("k"), "old");
  EXPECT_TRUE(store.exists("k"));
  EXPECT_THAT(store.listKeys(), ElementsAre("k"));
  release.join();
  sqlite3_close(writer);
}

// A failing statement is logged and reported, never taken for "not there".
TEST_F(DatabaseTest, FailuresAreLoggedAndReportedNotHidden) {
  Database store(path_, "t");
  ASSERT_TRUE(store.insert<std::string>("k", "v"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // Dropping the table from another connection makes every statement of the store fail.
  ASSERT_TRUE(exec(other, "DROP TABLE t;"));
  sqlite3_close(other);

  tltest::LogCapture log;
  EXPECT_THROW(store.select<std::string>("k"), std::runtime_error);
  EXPECT_THROW(store.select<bool>("k"), std::runtime_error);
  EXPECT_THROW(store.exists("k"), std::runtime_error);
  EXPECT_THROW(store.listKeys(), std::runtime_error);
  EXPECT_FALSE(store.insert<std::string>("k", "v"));
  EXPECT_FALSE(store.remove("k"));
  const auto lines = log.matching("Database:: ");
  // Six lines, one for each of the four throwing calls and the two writes that returned false.
  ASSERT_EQ(lines.size(), 6u);
  // The format is "Database:: <operation> failed in table <name> of <path>: <SQLite message>
  // (<code>)".
  EXPECT_EQ(lines[0].message,
            "Database:: select failed in table t of " + path_ + ": no such table: t (1)");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, 4) << line.message;
    EXPECT_EQ(line.sender, "Database");
  }
  // The exception's text is the same as the logged line for that operation.
  try {
    store.exists("k");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Database:: exists failed in table t of " + path_ + ": no such table: t (1)");
  }
}

// A write whose COMMIT another connection's read holds past the bound
// fails, and leaves nothing behind: once the read ends, the store's next
// write of either kind succeeds, another connection writes at once (no
// lock of the failed write is left), and no read sees the refused change.
struct RefusedWrite {
  const char* name;
  // True runs an insert of a new key; false removes the existing key "kept".
  bool insert;  // else a remove
};

void PrintTo(const RefusedWrite& c, std::ostream* os) { *os << c.name; }

class DatabaseRefusedWriteTest : public DatabaseTest,
                                 public ::testing::WithParamInterface<RefusedWrite> {
 protected:
  // Restores the lock wait to ten seconds when each case ends, so the short bound set below does
  // not carry into later tests.
  ~DatabaseRefusedWriteTest() override {
    tembrolexinsdk::DB::storefiles::setLockWait(std::chrono::seconds(10));
  }
};

TEST_P(DatabaseRefusedWriteTest, LeavesTheStoreUsable) {
  // A bound of 100 milliseconds makes the refused write fail quickly.
  tembrolexinsdk::DB::storefiles::setLockWait(std::chrono::milliseconds(100));
  Database store(path_, "t");
  ASSERT_TRUE(store.insert<std::string>("kept", "v"));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // The open read transaction keeps the reader's SHARED lock until COMMIT, so the store's write
  // cannot commit within the bound.
  ASSERT_TRUE(exec(reader, "BEGIN; SELECT count(*) FROM t;"));
  tltest::LogCapture log;
  if (GetParam().insert) {
    EXPECT_FALSE(store.insert<std::string>("refused", "v"));
  } else {
    EXPECT_FALSE(store.remove("kept"));
  }
  // Exactly one log line, for the refused write.
  EXPECT_THAT(log.matching("Database:: "), ::testing::SizeIs(1));
  ASSERT_TRUE(exec(reader, "COMMIT;"));

  EXPECT_EQ(store.select<std::string>("kept"), "v");
  EXPECT_FALSE(store.exists("refused"));
  EXPECT_TRUE(store.insert<std::string>("next", "w"));
  EXPECT_TRUE(store.remove("next"));
  // Another connection, which does not wait at all, writes at once.
  ASSERT_TRUE(exec(reader, "INSERT INTO t (Key, Value) VALUES ('other', x'31');"));
  sqlite3_close(reader);
  // "refused" never arrived and "next" was removed, so only the kept row and the other
  // connection's row remain.
  EXPECT_THAT(store.listKeys(), UnorderedElementsAre("kept", "other"));
}

INSTANTIATE_TEST_SUITE_P(Writes, DatabaseRefusedWriteTest,
                         ::testing::Values(RefusedWrite{"Insert", true},
                                           RefusedWrite{"Remove", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
