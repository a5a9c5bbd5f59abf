-- The members database on PostgreSQL; bin/create-database.php applies it
-- once and then stamps the schema version.
CREATE TABLE schema_version (version integer NOT NULL);
-- Web heads register at the same time: a sequence, not max(seq) + 1.
CREATE SEQUENCE members_seq;
CREATE TABLE members (
    addr text NOT NULL,
    port integer NOT NULL,
    key bigint NOT NULL,           -- 32 bits unsigned
    registered bigint NOT NULL,    -- home-base time of the last registration
    pinged bigint NOT NULL,        -- last ping-back the member answered
    first_seen bigint NOT NULL,
    registrations bigint NOT NULL,
    seq bigint NOT NULL,           -- order of registrations, for equal times
    PRIMARY KEY (addr, port));
CREATE INDEX members_by_time ON members (registered, seq);
CREATE TABLE attempts (addr text NOT NULL, at bigint NOT NULL);
CREATE INDEX attempts_by_addr ON attempts (addr, at);
CREATE INDEX attempts_by_time ON attempts (at);
CREATE TABLE totals (name text PRIMARY KEY, value bigint NOT NULL);
