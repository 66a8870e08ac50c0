// The walks kept on this computer: one SQLite file (WAL) in the bridge's state folder, with a
// versioned schema. Finished walks, and the walk in progress as its latest checkpoint. Called by
// the walk keeper (checkpoints, ended walks) and the HTTP front (/api/walks); its own lock makes
// each call one step, and no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "walks/record.hpp"

struct sqlite3;

namespace ambla::walks {

inline constexpr int kSchemaVersion = 2;

class WalkStore {
public:
    struct Opening {
        std::unique_ptr<WalkStore> store;
        std::vector<std::string> notices;  // French lines for the console: a file set aside, a walk closed
    };
    // Opens (or creates) the file. A file SQLite cannot read as a database is renamed aside and a
    // new one started; an error only when no usable file can be had (read-only folder, full disk).
    static Expected<Opening> open(const std::filesystem::path& file);

    ~WalkStore();
    WalkStore(const WalkStore&) = delete;
    WalkStore& operator=(const WalkStore&) = delete;

    struct Added {
        std::size_t stored = 0;
        std::size_t known = 0;
    };
    // Stores every record whose id is not known yet, all or none.
    Expected<Added> add(const std::vector<WalkRecord>& records);
    // Finished walks, newest first; with `sinceMs` only those whose end is at or after it.
    Expected<std::vector<WalkRecord>> list(std::optional<std::int64_t> sinceMs = std::nullopt);
    // False when no finished walk has this id.
    Expected<bool> remove(const std::string& id);

    // The walk in progress, written over its previous checkpoint.
    Status checkpoint(const WalkRecord& inProgress);
    // The walk in progress ended: kept as a finished walk, or its checkpoint dropped.
    Status finish(const WalkRecord& record, bool kept);

    const std::filesystem::path& file() const { return file_; }

private:
    WalkStore(sqlite3* db, std::filesystem::path file);

    std::mutex mu_;
    sqlite3* db_;
    std::filesystem::path file_;
};

}  // namespace ambla::walks
