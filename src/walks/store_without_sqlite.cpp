// The store where the build has no SQLite (the Windows cross build): it cannot be opened, and the
// walk keeper then keeps walks in memory and says so, as it does for a folder it cannot write.
#include "walks/store.hpp"

namespace ambla::walks {

WalkStore::WalkStore(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
WalkStore::~WalkStore() = default;

Expected<WalkStore::Opening> WalkStore::open(const std::filesystem::path&) {
    return Error{"cette version n'a pas de base de séances"};
}

Expected<WalkStore::Added> WalkStore::add(const std::vector<WalkRecord>&) {
    return Error{"pas de base de séances"};
}
Expected<std::vector<WalkRecord>> WalkStore::list(std::optional<std::int64_t>) {
    return Error{"pas de base de séances"};
}
Expected<bool> WalkStore::remove(const std::string&) {
    return Error{"pas de base de séances"};
}
Status WalkStore::checkpoint(const WalkRecord&) {
    return failure("pas de base de séances");
}
Status WalkStore::finish(const WalkRecord&, bool) {
    return failure("pas de base de séances");
}

}  // namespace ambla::walks
