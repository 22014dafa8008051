#include "support/postgresql_posix.h"

#include <libpq-fe.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace varnholt::test {

namespace {

std::string run(const std::string& uri, const std::string& sql) {
  PGconn* c = PQconnectdb(uri.c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    out = std::string("<error: ") + PQerrorMessage(c) + ">";
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    else if (st != PGRES_COMMAND_OK) out = std::string("<error: ") + PQerrorMessage(c) + ">";
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

bool failed(const std::string& result) { return result.rfind("<error:", 0) == 0; }

}  // namespace

TestDatabase::TestDatabase() {
  const char* server = std::getenv("VARNHOLT_TEST_POSTGRESQL");
  if (!server || !*server) {
    error_ =
        "VARNHOLT_TEST_POSTGRESQL is not set: these tests need the PostgreSQL server the test run starts "
        "(ctest starts it through the postgresql_start test, tests/support/postgresql.sh)";
    return;
  }
  server_ = server;
  const size_t slash = server_.rfind('/');
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  name_ = "t";
  for (unsigned char b : tag) name_ += "0123456789abcdef"[b >> 4], name_ += "0123456789abcdef"[b & 15];
  const std::string made = admin("CREATE DATABASE " + name_);
  if (slash == std::string::npos || failed(made)) {
    error_ = "cannot create a database on " + server_ + ": " + made;
    return;
  }
  uri_ = server_.substr(0, slash + 1) + name_;
}

TestDatabase::~TestDatabase() {
  if (uri_.empty()) return;
  admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string TestDatabase::admin(const std::string& sql) const { return run(server_, sql); }

std::string TestDatabase::query(const std::string& sql) const { return run(uri_, sql); }

bool TestDatabase::cut() const {
  return !failed(admin("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false")) &&
         !failed(admin("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name_ +
                       "' AND pid <> pg_backend_pid()"));
}

bool TestDatabase::restore() const { return !failed(admin("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true")); }

}  // namespace varnholt::test
