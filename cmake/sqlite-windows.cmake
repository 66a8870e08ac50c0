# SQLite for the Windows cross build. Debian has no mingw SQLite; its source package sqlite3 (the
# version of libsqlite3-dev) is made into its single-file form once, into AMBLA_SQLITE_SOURCE, by
# scripts/sqlite-amalgamation, and compiled here as a static library linked into ambla.exe.
set(AMBLA_SQLITE_SOURCE ${CMAKE_BINARY_DIR}/sqlite CACHE PATH
    "Folder holding sqlite3.c and sqlite3.h made from Debian's source package sqlite3")
if(NOT EXISTS ${AMBLA_SQLITE_SOURCE}/sqlite3.c)
  message(STATUS "Making SQLite's single-file source from Debian's source package sqlite3")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/sqlite-amalgamation ${AMBLA_SQLITE_SOURCE}
                  RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "No SQLite source for the Windows build (scripts/sqlite-amalgamation failed; "
                        "scripts/setup --tests adds the deb-src entry and tclsh it needs)")
  endif()
endif()
enable_language(C)
add_library(ambla_sqlite STATIC ${AMBLA_SQLITE_SOURCE}/sqlite3.c)
target_include_directories(ambla_sqlite SYSTEM PUBLIC ${AMBLA_SQLITE_SOURCE})
# Threads: the keeper's thread and /api/walks share one connection under the store's lock, so
# serialized mode is more than needed but costs nothing here. No extensions are ever loaded; the
# store's SQL quotes its strings with single quotes only, so double-quoted strings are refused.
target_compile_definitions(ambla_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
# Its own warnings are SQLite's, not ours: -Werror must not stop the build on them.
target_compile_options(ambla_sqlite PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS ambla_sqlite)
