#include "settings_readers/sql_template.h"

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

namespace {

// Templates the server refuses, each with its reason: quoted or bare, an
// unknown placeholder is never sent to the database as plain text.
TEST(SqlTemplate, RefusedTemplatesSayWhy) {
  struct Case {
    const char* source;
    const char* why;
  };
  const Case cases[] = {
      {"WHERE name = '?_usrname?'", "unknown placeholder ?_usrname?"},
      {"WHERE name = '?_bogus?' AND p = ?_password?", "unknown placeholder ?_bogus?"},
      {"WHERE name = 'x?_bogus?y'", "unknown placeholder ?_bogus?"},
      {"WHERE name = ?_bogus?", "unknown placeholder ?_bogus?"},
      {"WHERE name = 'a?_username?'", "?_username? stands inside a longer quoted text"},
      {"WHERE id = ?", "a \"?\" outside a placeholder at offset 11"},
      {"WHERE g = ?_group?", "?_group? is not offered in this statement"},
      {"WHERE name = '?_username?", "a quote opened at offset 13 is not closed"},
  };
  for (const Case& c : cases) {
    SqlTemplate t;
    std::string why;
    EXPECT_FALSE(CompileSqlTemplate(c.source, {SqlValue::kUserName, SqlValue::kPassword}, &t, &why)) << c.source;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.source << ": " << why;
    EXPECT_FALSE(t.Usable()) << c.source;
  }
}

}  // namespace
