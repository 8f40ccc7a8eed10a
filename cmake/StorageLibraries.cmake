# SQLite and zstd: what reads or writes Quelmar projects needs, looked up by those targets only.
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
