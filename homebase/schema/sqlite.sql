-- The members database on SQLite; bin/create-database.php applies it once
-- and then stamps the schema version.
CREATE TABLE members (
    addr TEXT NOT NULL,
    port INTEGER NOT NULL,
    key INTEGER NOT NULL,
    registered INTEGER NOT NULL,   -- home-base time of the last registration
    pinged INTEGER NOT NULL,       -- last ping-back the member answered
    first_seen INTEGER NOT NULL,
    registrations INTEGER NOT NULL,
    seq INTEGER NOT NULL,          -- order of registrations, for equal times
    PRIMARY KEY (addr, port));
CREATE INDEX members_by_time ON members (registered, seq);
CREATE TABLE attempts (addr TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX attempts_by_addr ON attempts (addr, at);
CREATE INDEX attempts_by_time ON attempts (at);
CREATE TABLE totals (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
