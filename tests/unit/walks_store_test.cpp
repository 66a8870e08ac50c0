// The SQLite store on real files: what it keeps, the schema of its first version brought up to
// date, a walk cut short by a killed process, a damaged file set aside, a place it cannot write.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "walks/store.hpp"

namespace ambla::walks {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder in the system's temporary directory, made empty before the test
// and deleted after it. The tests therefore work on a real database file and cannot see one
// another's walks.
class StoreFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test binaries running at the same time apart. A
        // folder left by a process that died with the same id is emptied just below.
        folder = fs::temp_directory_path() / ("ambla-store-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        file = folder / "walks.db";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Opens the store on the fixture's file. A failure is recorded with EXPECT, because ASSERT
    // cannot be used in a function that returns a value, and null comes back, so a caller checks
    // the pointer before using it.
    std::unique_ptr<WalkStore> openStore(std::vector<std::string>* notices = nullptr) {
        auto opened = WalkStore::open(file);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (!opened) return nullptr;
        if (notices) *notices = opened->notices;
        return std::move(opened->store);
    }

    fs::path folder;
    fs::path file;
};

// Builds a record whose end follows from its start and duration: walk("old", 1000) ends at 1000 +
// 600 * 1000 = 601000 ms. Two calls with the same arguments give equal records, so the tests can
// compare a listed walk with a freshly built one.
WalkRecord walk(std::string id, std::int64_t start, double durationS = 600, double distanceM = 500) {
    WalkRecord r;
    r.id = std::move(id);
    r.start = start;
    r.end = start + static_cast<std::int64_t>(durationS * 1000);
    r.durationS = durationS;
    r.distanceM = distanceM;
    r.steps = 700;
    r.kcal = 30.5;
    r.avgKmh = 3.1;
    r.profile = std::vector<std::int64_t>{0, 30, 600, 30};
    return r;
}

TEST_F(StoreFolder, KeepsWalksByIdNewestFirstAndSinceATime) {
    auto store = openStore();
    ASSERT_TRUE(store);
    // "a" stands twice in the same batch: its first copy and "b" are stored, its second copy
    // counts as known, hence 2 and 1.
    auto added = store->add({walk("a", 1000), walk("b", 5'000'000), walk("a", 1000)});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->stored, 2u);
    EXPECT_EQ(added->known, 1u);
    // Idempotent: the same walks again are all known.
    added = store->add({walk("b", 5'000'000)});
    EXPECT_EQ(added->stored, 0u);
    EXPECT_EQ(added->known, 1u);

    // The one record here with a program and without a profile, so that a set program and an
    // absent profile both have to survive the round trip.
    auto program = walk("c", 9'000'000);
    program.program = "Intervalles";
    program.profile.reset();
    ASSERT_TRUE(store->add({program}));

    auto all = store->list();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // Starts of 9000000, 5000000 and 1000 come back in that order, although the walks were added
    // oldest first.
    EXPECT_EQ((*all)[0], program);
    EXPECT_EQ((*all)[1], walk("b", 5'000'000));
    EXPECT_EQ((*all)[2], walk("a", 1000));

    // The bound is the end of "b" itself, 5600000. Getting two walks back shows that the
    // comparison is on the end and includes the bound: "c" ends at 9600000, "b" exactly on it, and
    // "a", at 601000, is left out.
    auto recent = store->list(walk("b", 5'000'000).end);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 2u);

    // The result tells whether a walk was deleted, so a second removal of the same id is a false
    // and not an error.
    EXPECT_TRUE(*store->remove("b"));
    EXPECT_FALSE(*store->remove("b"));
    EXPECT_EQ(store->list()->size(), 2u);
}

TEST_F(StoreFolder, TheWalkInProgressIsNotListedUntilItEnds) {
    auto store = openStore();
    auto live = walk("live", 1000, 30, 25);
    ASSERT_TRUE(store->checkpoint(live).ok());
    // The same id is checkpointed twice. After finish the list holds one walk, so the second
    // checkpoint must not leave a second row.
    live.durationS = 45;
    ASSERT_TRUE(store->checkpoint(live).ok());
    EXPECT_TRUE(store->list()->empty());
    // A page cannot delete it from under the recorder either.
    EXPECT_FALSE(*store->remove("live"));
    ASSERT_TRUE(store->finish(live, true).ok());
    ASSERT_EQ(store->list()->size(), 1u);
    EXPECT_EQ(store->list()->front().durationS, 45);

    // A walk too short to keep leaves nothing behind.
    ASSERT_TRUE(store->checkpoint(walk("short", 2000, 5, 3)).ok());
    ASSERT_TRUE(store->finish(walk("short", 2000, 5, 3), false).ok());
    EXPECT_EQ(store->list()->size(), 1u);
}

TEST_F(StoreFolder, AFileOfTheFirstVersionIsBroughtUpToDateWithItsWalks) {
    {
        // The old file is made through SQLite directly, because its schema has to be the earlier
        // one and not the one the store creates.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
        // This table has no program column. The inserted row spells out what walk("old", 1000)
        // builds, profile included as JSON text, so the record read after the upgrade can be
        // compared whole.
        const char* firstVersion =
            "CREATE TABLE walks (id TEXT PRIMARY KEY, start INTEGER NOT NULL, end INTEGER NOT NULL,"
            " duration_s REAL NOT NULL, distance_m REAL NOT NULL, steps REAL NOT NULL, kcal REAL NOT NULL,"
            " avg_kmh REAL NOT NULL, profile TEXT, in_progress INTEGER NOT NULL DEFAULT 0);"
            "CREATE INDEX walks_by_end ON walks(end);"
            "INSERT INTO walks VALUES ('old', 1000, 601000, 600, 500, 700, 30.5, 3.1, '[0,30,600,30]', 0);"
            "PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, firstVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed here so that the store is the only connection to the file when it changes the
        // schema.
        sqlite3_close(db);
    }
    auto store = openStore();
    ASSERT_TRUE(store);
    auto all = store->list();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0], walk("old", 1000));
    // Starts later than the old walk, so it is the one at the front of the list.
    auto withProgram = walk("new", 2'000'000);
    withProgram.program = "Pente douce";
    ASSERT_TRUE(store->add({withProgram}));
    EXPECT_EQ(store->list()->front().program, "Pente douce");
    // Lets go of the store before the file is read again through a plain connection.
    store.reset();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    // The new number has to be in the file itself, where the next opening will read it.
    EXPECT_EQ(sqlite3_column_int(version, 0), kSchemaVersion);
    sqlite3_finalize(version);
    sqlite3_close(db);
}

// A killed child process needs fork(); on Windows ambla.exe itself is killed (tests/windows).
#ifndef _WIN32
TEST_F(StoreFolder, AWalkCutShortByAKilledProcessIsClosedAtTheNextStart) {
    // The fork comes before any store is opened in this process, since an SQLite connection must
    // not be carried across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The bridge mid-walk: checkpoints as its walk goes on, until it is killed.
        auto opened = WalkStore::open(file);
        // Leaves at once, without running the test framework's exit code in the child. The parent
        // then sees a normal exit and fails on WIFSIGNALED.
        if (!opened) ::_exit(2);
        for (int second = 30;; ++second) {
            static_cast<void>(opened->store->checkpoint(walk("cut", 1000, second, second)));
            // Written once the first checkpoint has returned: from here on the parent may kill the
            // child at any moment.
            if (second == 30) std::ofstream(folder / "checkpointed").put('1');
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Bounds the wait, so a child that could not open the store fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(folder / "checkpointed") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    // Waiting for the child also makes sure it is gone, and its file locks with it, before the
    // store is opened here.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<std::string> notices;
    auto store = openStore(&notices);
    ASSERT_TRUE(store);
    auto all = store->list();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, "cut");
    // The kill lands at an unknown second, so only the duration of the first checkpoint can be
    // counted on.
    EXPECT_GE((*all)[0].durationS, 30);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("arrêt brutal"), std::string::npos);
}

#endif

TEST_F(StoreFolder, ADamagedFileIsSetAsideAndANewOneStarted) {
    // 8192 bytes of 'x' lack the header that SQLite expects at the start of a database.
    std::ofstream(file) << std::string(8192, 'x');
    std::vector<std::string> notices;
    auto store = openStore(&notices);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->list()->empty());
    ASSERT_TRUE(store->add({walk("a", 1000)}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("illisible"), std::string::npos) << notices[0];
    // The damaged bytes are kept, beside the new file.
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("walks.db.illisible-")) {
            ++aside;
            EXPECT_EQ(fs::file_size(entry.path()), 8192u);
        }
    }
    EXPECT_EQ(aside, 1);
}

TEST_F(StoreFolder, APlaceThatCannotHoldTheFileIsAnErrorInFrench) {
    // A file where the folder should be: nothing can be created there, whoever runs the test.
    std::ofstream(folder / "not-a-folder") << "x";
    // Opened directly and not through openStore, which would record the expected error as a
    // failure.
    auto opened = WalkStore::open(folder / "not-a-folder" / "walks.db");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("inutilisable"), std::string::npos) << opened.error().message;
}

TEST_F(StoreFolder, AFolderNamedBeyondAsciiHoldsTheFile) {
    // A Windows profile such as C:\Users\Amélie: SQLite must get the very same name, in UTF-8.
    const fs::path inside = folder / fs::path(u8"Amélie") / "walks.db";
    fs::create_directories(inside.parent_path());
    auto opened = WalkStore::open(inside);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->store->add({walk("a", 1000)}));
    // Releases the first store, so that the second one reads the walk back from the disk.
    opened->store.reset();
    EXPECT_TRUE(fs::exists(inside));
    auto again = WalkStore::open(inside);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->store->list()->size(), 1u);
}

}  // namespace
}  // namespace ambla::walks
