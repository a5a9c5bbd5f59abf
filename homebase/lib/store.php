<?php
// The members and the recent registration attempts, in one SQLite file.
// Every function throws on a database problem; the callers turn that into
// an error status and a log line.

declare(strict_types=1);

const HOMEBASE_SCHEMA_VERSION = 1;

// Makes the file with its tables; an existing one is left as it is.
function createStore(string $path): void
{
    $db = new SQLite3($path, SQLITE3_OPEN_READWRITE | SQLITE3_OPEN_CREATE);
    $db->enableExceptions(true);
    $db->busyTimeout(5000);
    $db->exec('PRAGMA journal_mode = WAL');
    $db->exec('BEGIN IMMEDIATE');
    if ((int)$db->querySingle('PRAGMA user_version') === 0) {
        $db->exec('CREATE TABLE members (
            addr TEXT NOT NULL,
            port INTEGER NOT NULL,
            key INTEGER NOT NULL,
            registered INTEGER NOT NULL,   -- home-base time of the last registration
            pinged INTEGER NOT NULL,       -- last ping-back the member answered
            first_seen INTEGER NOT NULL,
            registrations INTEGER NOT NULL,
            seq INTEGER NOT NULL,          -- order of registrations, for equal times
            PRIMARY KEY (addr, port))');
        $db->exec('CREATE TABLE attempts (addr TEXT NOT NULL, at INTEGER NOT NULL)');
        $db->exec('CREATE INDEX attempts_by_addr ON attempts (addr, at)');
        $db->exec('CREATE TABLE totals (name TEXT PRIMARY KEY, value INTEGER NOT NULL)');
        $db->exec('PRAGMA user_version = ' . HOMEBASE_SCHEMA_VERSION);
    }
    $db->exec('COMMIT');
    $db->close();
}

// Opens an existing store. A missing file is an error, not a new empty
// network: a wrong path must not go unnoticed.
function openStore(string $path, int $busyMs): SQLite3
{
    if (!is_file($path)) {
        throw new RuntimeException("database missing: $path");
    }
    $db = new SQLite3($path, SQLITE3_OPEN_READWRITE);
    $db->enableExceptions(true);
    $db->busyTimeout($busyMs);
    $version = (int)$db->querySingle('PRAGMA user_version');
    if ($version !== HOMEBASE_SCHEMA_VERSION) {
        $db->close();
        throw new RuntimeException("database not set up (version $version): $path");
    }
    return $db;
}

// Counts one attempt of the address in the last minute; false when it has
// used up its limit (the refused attempt is not counted).
function admitAttempt(SQLite3 $db, string $addr, int $now, int $limit): bool
{
    $db->exec('BEGIN IMMEDIATE');
    try {
        $old = $db->prepare('DELETE FROM attempts WHERE at <= :before');
        $old->bindValue(':before', $now - 60, SQLITE3_INTEGER);
        $old->execute();
        $count = $db->prepare('SELECT count(*) FROM attempts WHERE addr = :addr');
        $count->bindValue(':addr', $addr, SQLITE3_TEXT);
        $admitted = (int)$count->execute()->fetchArray(SQLITE3_NUM)[0] < $limit;
        if ($admitted) {
            $add = $db->prepare('INSERT INTO attempts (addr, at) VALUES (:addr, :at)');
            $add->bindValue(':addr', $addr, SQLITE3_TEXT);
            $add->bindValue(':at', $now, SQLITE3_INTEGER);
            $add->execute();
        } else {
            addToTotal($db, 'refused');
        }
        $db->exec('COMMIT');
        return $admitted;
    } catch (Throwable $e) {
        $db->exec('ROLLBACK');
        throw $e;
    }
}

function addToTotal(SQLite3 $db, string $name): void
{
    $s = $db->prepare('INSERT INTO totals (name, value) VALUES (:name, 1)
                       ON CONFLICT (name) DO UPDATE SET value = value + 1');
    $s->bindValue(':name', $name, SQLITE3_TEXT);
    $s->execute();
}

function countOnce(SQLite3 $db, string $name): void
{
    $db->exec('BEGIN IMMEDIATE');
    addToTotal($db, $name);
    $db->exec('COMMIT');
}

function readTotals(SQLite3 $db): array
{
    $totals = ['registrations' => 0, 'pingFailures' => 0, 'refused' => 0];
    $rows = $db->query('SELECT name, value FROM totals');
    while (($row = $rows->fetchArray(SQLITE3_ASSOC)) !== false) {
        $totals[$row['name']] = (int)$row['value'];
    }
    return $totals;
}

// The member listed at this address and port, or null.
function findMember(SQLite3 $db, string $addr, int $port): ?array
{
    $s = $db->prepare('SELECT * FROM members WHERE addr = :addr AND port = :port');
    $s->bindValue(':addr', $addr, SQLITE3_TEXT);
    $s->bindValue(':port', $port, SQLITE3_INTEGER);
    $row = $s->execute()->fetchArray(SQLITE3_ASSOC);
    return $row === false ? null : $row;
}

// Records a registration (replacing the member's older one), drops the
// members that went stale, and answers the freshest members, oldest first.
function recordRegistration(SQLite3 $db, string $addr, int $port, int $key, int $now, bool $pinged): array
{
    $db->exec('BEGIN IMMEDIATE');
    try {
        $stale = $db->prepare('DELETE FROM members WHERE registered < :limit');
        $stale->bindValue(':limit', $now - HOMEBASE_FRESHNESS_SECONDS, SQLITE3_INTEGER);
        $stale->execute();
        $s = $db->prepare('INSERT INTO members (addr, port, key, registered, pinged, first_seen, registrations, seq)
            VALUES (:addr, :port, :key, :now, :now, :now, 1, (SELECT coalesce(max(seq), 0) + 1 FROM members))
            ON CONFLICT (addr, port) DO UPDATE SET
                key = excluded.key, registered = excluded.registered,
                pinged = CASE WHEN :pinged THEN excluded.registered ELSE pinged END,
                registrations = registrations + 1, seq = excluded.seq');
        $s->bindValue(':addr', $addr, SQLITE3_TEXT);
        $s->bindValue(':port', $port, SQLITE3_INTEGER);
        $s->bindValue(':key', $key, SQLITE3_INTEGER);
        $s->bindValue(':now', $now, SQLITE3_INTEGER);
        $s->bindValue(':pinged', $pinged ? 1 : 0, SQLITE3_INTEGER);
        $s->execute();
        addToTotal($db, 'registrations');
        $listed = listMembers($db, $now, HOMEBASE_MAX_LISTED);
        $db->exec('COMMIT');
        return $listed;
    } catch (Throwable $e) {
        $db->exec('ROLLBACK');
        throw $e;
    }
}

// The newest fresh members, at most $limit, oldest registration first.
function listMembers(SQLite3 $db, int $now, int $limit): array
{
    $s = $db->prepare('SELECT * FROM (
            SELECT addr, port, key, registered, pinged, first_seen, registrations, seq FROM members
            WHERE registered >= :limit ORDER BY registered DESC, seq DESC LIMIT :count)
        ORDER BY registered, seq');
    $s->bindValue(':limit', $now - HOMEBASE_FRESHNESS_SECONDS, SQLITE3_INTEGER);
    $s->bindValue(':count', $limit, SQLITE3_INTEGER);
    $rows = $s->execute();
    $members = [];
    while (($row = $rows->fetchArray(SQLITE3_ASSOC)) !== false) {
        foreach (['port', 'key', 'registered', 'pinged', 'first_seen', 'registrations', 'seq'] as $n) {
            $row[$n] = (int)$row[$n];
        }
        $members[] = $row;
    }
    return $members;
}
