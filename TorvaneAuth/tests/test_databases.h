// The two databases the server's tests run against: an SQLite file through
// the SQLite ODBC driver, and a PostgreSQL server that the tests start
// themselves (initdb in a temporary folder, run as an unprivileged user when
// the tests run as root, listening on 127.0.0.1 only) through PostgreSQL's
// ODBC driver. The server is started once per test process and stopped at
// its end.
#pragma once

#include <string>

namespace auth_test {

// The connection string of a running PostgreSQL server; "" with the reason
// in `why` when none can be started (no server package installed, or it
// failed to start).
std::string PostgresConnection(std::string* why);

// Whether the reason given above means the package is missing (the only
// case a test may be skipped for).
bool PostgresMissing(const std::string& why);

// The shipped schema, as a new home gets it.
std::string ShippedSchema();

}  // namespace auth_test
