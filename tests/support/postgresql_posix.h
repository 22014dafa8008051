#pragma once
// The PostgreSQL server the test run starts (tests/support/postgresql.sh
// names it in VARNHOLT_TEST_POSTGRESQL). Each TestDatabase is a fresh,
// empty database on it, dropped again at the end.
#include <cstdint>
#include <string>

namespace varnholt::test {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  // False, with error() saying why, when there is no server to use: a test
  // that needs one fails on it (it is never skipped).
  bool ok() const { return !uri_.empty(); }
  const std::string& error() const { return error_; }
  // The connection URI of this database.
  const std::string& uri() const { return uri_; }
  const std::string& name() const { return name_; }
  // Runs `sql` in this database; the first column of the first row, or
  // "<error: …>" when it fails.
  std::string query(const std::string& sql) const;
  // Cuts every connection to this database and refuses new ones, as when
  // the database goes away; restore() lets connections in again.
  bool cut() const;
  bool restore() const;

 private:
  std::string admin(const std::string& sql) const;
  std::string server_;  // the URI of the server's maintenance database
  std::string name_, uri_, error_;
};

}  // namespace varnholt::test
