-- The authentication server's database: one row a user. The server makes
-- the embedded SQLite database from this file on its first start and gives
-- each example user below a random password, told once on the console and
-- in Log/AuthInfoLog.txt. The same file sets up a PostgreSQL database:
--   psql -d torvane -f torvaneauth_schema.sql
-- (then set the passwords: password_md5 is the MD5 of the password in
-- lower-case hex; password_salted the MD5 of password_md5 followed by salt).
CREATE TABLE auth_users (
  userid BIGINT PRIMARY KEY,
  username VARCHAR(64) NOT NULL UNIQUE,
  password_md5 VARCHAR(32) NOT NULL DEFAULT '',
  salt VARCHAR(32) NOT NULL DEFAULT '',
  password_salted VARCHAR(32) NOT NULL DEFAULT '',
  attribute BIGINT NOT NULL DEFAULT 0,
  credit BIGINT NOT NULL DEFAULT 0,
  groupid INTEGER NOT NULL DEFAULT 0,
  download BIGINT NOT NULL DEFAULT 0,
  upload BIGINT NOT NULL DEFAULT 0,
  jfile BIGINT NOT NULL DEFAULT 0,
  logouts BIGINT NOT NULL DEFAULT 0,
  online_seconds BIGINT NOT NULL DEFAULT 0,
  last_ip VARCHAR(48) NOT NULL DEFAULT ''
);

-- Example users; an empty digest matches no password until one is set.
INSERT INTO auth_users (userid, username, groupid, credit) VALUES (1, 'alice', 1, 100);
INSERT INTO auth_users (userid, username, groupid, credit) VALUES (2, 'bob', 1, 100);
INSERT INTO auth_users (userid, username, groupid, credit) VALUES (3, 'carol', 2, 50);
