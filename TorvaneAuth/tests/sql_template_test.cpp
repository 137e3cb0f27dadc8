#include "TorvaneAuth/sql_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Markers with names between them: the statement holds each marker once
// and never a text that reads as a placeholder again.
TEST(SqlTemplate, MarkersNextToNamesStayMarkers) {
  struct Case {
    const char* source;
    const char* statement;
    std::vector<SqlValue> parameters;
  };
  const Case cases[] = {
      {"SELECT 1 WHERE a = ?_group?_userid?_group?", "SELECT 1 WHERE a = ? _userid?",
       {SqlValue::kGroup, SqlValue::kGroup}},
      {"X ?_group?/* note */_userid?_group?", "X ? _userid?", {SqlValue::kGroup, SqlValue::kGroup}},
      {"WHERE id = ?_userid? AND g = ?_group?", "WHERE id = ? AND g = ?", {SqlValue::kUserId, SqlValue::kGroup}},
      {"WHERE name = '?_username?'", "WHERE name = ?", {SqlValue::kUserName}},
  };
  for (const Case& c : cases) {
    SqlTemplate t;
    std::string why;
    ASSERT_TRUE(CompileSqlTemplate(c.source, {SqlValue::kUserName, SqlValue::kGroup, SqlValue::kUserId}, &t, &why))
        << c.source << ": " << why;
    EXPECT_EQ(t.statement, c.statement) << c.source;
    EXPECT_EQ(t.parameters, c.parameters) << c.source;
    for (SqlValue v : {SqlValue::kUserName, SqlValue::kGroup, SqlValue::kUserId})
      EXPECT_EQ(t.statement.find(SqlPlaceholderText(v)), std::string::npos) << c.source;
  }
}

}  // namespace
